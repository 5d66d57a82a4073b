import { expect, test } from '@playwright/test'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startTallwick, type TallwickServer } from './server'

let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ 'a.txt': 'a' })
})

test.afterAll(async () => {
  await server.stop()
})

test('a person registers a folder in the page and removes it again', async ({ page }) => {
  const second = join(server.root, '..', '第二个目录')
  mkdirSync(second)
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '今日' }).click()
  const folders = page.getByRole('region', { name: '已登记的目录' })
  await expect(folders.getByText('工作', { exact: true })).toBeVisible()

  await folders.getByLabel('名称').fill('方案')
  await folders.getByLabel('路径').fill(join(server.root, 'nowhere'))
  await folders.getByRole('button', { name: '添加目录' }).click()
  await expect(page.getByRole('alert')).toHaveText('路径不存在或不是文件夹')

  await folders.getByLabel('路径').fill(second)
  await folders.getByRole('button', { name: '添加目录' }).click()
  await expect(page.getByRole('alert')).toHaveText('已登记目录“方案”。')
  await expect(folders.getByText(second)).toBeVisible()
  await page.screenshot({ path: 'test-results/today-folders.png', fullPage: true })

  page.once('dialog', (dialog) => dialog.accept())
  await folders.getByRole('listitem').filter({ hasText: '方案' }).getByRole('button', { name: '移除' }).click()
  await expect(page.getByRole('alert')).toHaveText('已移除目录“方案”。')
  await expect(folders.getByText(second)).toHaveCount(0)
})
