import { expect, test } from '@playwright/test'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startTallwick, type TallwickServer } from './server'

let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ '方案/预算说明.txt': '项目预算 第一版', 'notes.md': '会议纪要' })
})

test.afterAll(async () => {
  await server.stop()
})

test('without the bootstrap cookie the page and the API refuse', async ({ request }) => {
  const page = await request.get(`${server.origin}/`)
  expect(page.status()).toBe(403)
  const runs = await request.get(`${server.origin}/api/automation/runs`)
  expect(await runs.json()).toEqual({ status: 'error', code: 'desktop_session_required' })
  expect((await request.get(`${server.origin}/health`)).status()).toBe(200)
})

test('a person starts a run, watches it finish and opens the report', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await expect(page).toHaveURL(`${server.origin}/`)
  await expect(page.getByRole('heading', { name: '运行记录', exact: true })).toBeVisible()
  await expect(page.getByText('还没有运行记录').first()).toBeVisible()
  await page.screenshot({ path: 'test-results/runs-empty.png', fullPage: true })

  await page.getByRole('button', { name: '立即生成' }).click()
  const latest = page.getByRole('region', { name: '最近一次运行' })
  await expect(latest.getByRole('heading', { name: '日报已完成' })).toBeVisible()
  await expect(latest.getByTestId('diagnostic-message')).toHaveText('扫描、生成和本地保存步骤均已完成。')
  await expect(page.getByRole('region', { name: '最近的运行' }).getByRole('cell', { name: '成功' })).toBeVisible()
  await page.screenshot({ path: 'test-results/runs-finished.png', fullPage: true })

  const today = await page.locator('meta[name="report-date"]').getAttribute('content')
  await latest.getByRole('button', { name: '打开日报' }).click()
  await expect(page.getByRole('alert')).toHaveText('已打开日报。')
  await expect.poll(() => server.opened()).toHaveLength(1)
  const opened = server.opened()[0]
  expect(opened.endsWith('.md')).toBe(true)
  expect(readFileSync(opened, 'utf8')).toContain('工作日报')
  expect(opened).toBe(join(server.root, '.daily-report', 'reports', opened.split('/').pop()!))
  expect(today).toMatch(/^\d{4}-\d{2}-\d{2}$/)
  await page.screenshot({ path: 'test-results/runs-opened.png', fullPage: true })
})

test('tallwick-web --open opens the running server through a private redirect page', async () => {
  const { execFileSync } = await import('node:child_process')
  const { statSync } = await import('node:fs')
  const before = server.opened().length
  execFileSync(join(process.env.TALLWICK_BUILD_DIR ?? join(__dirname, '..', '..', 'build'), 'bin', 'tallwick-web'), ['--root', server.root, '--open'], {
    env: { ...process.env, PATH: `${server.bin}:${process.env.PATH}` },
  })
  const opened = server.opened()
  expect(opened).toHaveLength(before + 1)
  const redirect = opened[opened.length - 1]
  // The token is in a file only this user can read, never on a command line.
  expect(redirect.endsWith('.html')).toBe(true)
  expect(statSync(redirect).mode & 0o777).toBe(0o600)
  expect(readFileSync(redirect, 'utf8')).toContain(server.bootstrapUrl)
})

test('closing the service stops the server', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  page.once('dialog', (dialog) => dialog.accept())
  await page.getByTestId('shutdown').click()
  await expect(page.getByRole('heading', { name: '服务已停止' })).toBeVisible()
  await page.screenshot({ path: 'test-results/service-stopped.png' })
  await expect.poll(async () => {
    try {
      await fetch(`${server.origin}/health`)
      return 'running'
    } catch {
      return 'stopped'
    }
  }).toBe('stopped')
})
