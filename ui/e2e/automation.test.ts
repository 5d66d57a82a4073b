import { expect, test } from '@playwright/test'
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { startTallwick, type TallwickServer } from './server'

// The desktop program with its own data root: the person chooses where reports go and when they
// are written, then sees the next run's report land in the chosen folder.
let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ '方案/评审意见.txt': '评审意见 第二版' }, undefined, { desktop: true })
})

test.afterAll(async () => {
  await server.stop()
})

test('a person chooses the report folder and the daily time, and the next report lands there', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '设置' }).click()
  await expect(page.getByTestId('shutdown')).toHaveCount(0)  // the desktop program is stopped as a program

  const output = page.getByRole('region', { name: '日报保存位置' })
  await expect(output).toContainText(`当前：${join(server.root, '.daily-report', 'reports')}`)
  const chosen = join(server.base, '我的日报')
  await output.getByLabel('本地目录').fill(chosen)
  await output.getByRole('button', { name: '保存位置' }).click()
  await expect(page.getByRole('alert')).toHaveText('本地输出目录必须是存在的绝对目录')
  mkdirSync(chosen)
  await output.getByRole('button', { name: '保存位置' }).click()
  await expect(page.getByRole('alert')).toHaveText(`已保存：之后的日报保存到 ${chosen}`)

  const automation = page.getByRole('region', { name: '每日自动运行' })
  await expect(automation.getByTestId('registration')).toHaveText('未开启：日报只在手动运行时生成。')
  await automation.getByLabel('每天运行时间').fill('07:30')
  await automation.getByLabel('工作').check()
  await automation.getByRole('button', { name: '保存' }).click()
  await expect(page.getByRole('alert')).toHaveText('已保存：每天 07:30 自动生成所选文件夹的日报，登录时补上错过的一次。')
  await expect(automation.getByTestId('registration')).toHaveText('已开启：每天 07:30 自动生成日报，下次 2026-12-16 07:30。')
  const units = readdirSync(join(server.base, 'xdg', 'systemd', 'user'))
  expect(units.filter((name) => name.startsWith('TallwickDailyReport-')).sort().map((name) => name.split('.').pop())).toEqual([
    'service',
    'timer',
  ])
  expect(readFileSync(join(server.base, 'xdg', 'autostart', 'TallwickLoginCatchup.desktop'), 'utf8')).toContain(
    '"--scheduled-run" "login"',
  )
  await page.screenshot({ path: 'test-results/settings-automation.png', fullPage: true })

  // The test run writes today's report into the chosen folder.
  await automation.getByRole('button', { name: '测试运行' }).click()
  await expect(page.getByRole('alert')).toHaveText('测试运行已开始，可在“运行记录”中查看进度。')
  await expect.poll(() => readdirSync(chosen).filter((name) => name.endsWith('.md')), { timeout: 30_000 }).toHaveLength(1)
  const report = readdirSync(chosen)[0]
  expect(readFileSync(join(chosen, report), 'utf8')).toContain('工作日报')
  expect(existsSync(join(server.root, '.daily-report', 'reports', report))).toBe(false)
  await page.getByRole('button', { name: '运行记录' }).click()
  await expect(page.getByRole('region', { name: '最近的运行' }).getByRole('cell', { name: '成功' })).toBeVisible()

  await page.getByRole('button', { name: '设置' }).click()
  await automation.getByRole('button', { name: '关闭自动运行' }).click()
  await expect(automation.getByTestId('registration')).toHaveText('未开启：日报只在手动运行时生成。')
  expect(existsSync(join(server.base, 'xdg', 'autostart', 'TallwickLoginCatchup.desktop'))).toBe(false)
})
