import { expect, test } from '@playwright/test'
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { docx } from './docx'
import { startTallwick, type TallwickServer } from './server'

let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ 'a.txt': 'a', '旧笔记.txt': '将被删除', '方案/说明.txt': '第一版' })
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

test('inside the window the folder comes from the native dialog', async ({ page }) => {
  // The window's bridge as the program injects it: a promise per dialog.
  const chosen = join(server.root, '..', '窗口里选的目录')
  mkdirSync(chosen)
  await page.addInitScript((folder) => {
    Object.defineProperty(window, 'tallwick', {
      value: { choose_folder: async () => folder, choose_export_folder: async () => ({}) },
    })
  }, chosen)
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '今日' }).click()
  const folders = page.getByRole('region', { name: '已登记的目录' })
  await expect(folders.getByLabel('路径')).toHaveAttribute('readonly', '')
  await folders.getByRole('button', { name: '选择文件夹…' }).click()
  await expect(folders.getByLabel('路径')).toHaveValue(chosen)
  await expect(folders.getByLabel('名称')).toHaveValue('窗口里选的目录')
  await folders.getByRole('button', { name: '添加目录' }).click()
  await expect(page.getByRole('alert')).toHaveText('已登记目录“窗口里选的目录”。')
  await page.screenshot({ path: 'test-results/today-window-dialog.png', fullPage: true })

  page.once('dialog', (dialog) => dialog.accept())
  await folders.getByRole('listitem').filter({ hasText: '窗口里选的目录' }).getByRole('button', { name: '移除' }).click()
  await expect(page.getByRole('alert')).toHaveText('已移除目录“窗口里选的目录”。')
})

test('the evening routine: scan, review, note, ignore, preview and confirm', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '今日' }).click()
  const folders = page.getByRole('region', { name: '已登记的目录' })
  const work = folders.getByRole('listitem').filter({ hasText: '工作' })
  await work.getByRole('button', { name: '扫描' }).click()
  await expect(page.getByRole('alert')).toContainText('基线已建立（3 个文件）')

  // A day of work: a new Word document, an edited text, a deleted note.
  mkdirSync(join(server.folder, '报告'), { recursive: true })
  writeFileSync(join(server.folder, '报告', '季度预算.docx'), docx(['季度预算方案', '成本与进度说明']))
  writeFileSync(join(server.folder, '方案', '说明.txt'), '第二版：补充了交付范围')
  rmSync(join(server.folder, '旧笔记.txt'))
  await work.getByRole('button', { name: '扫描' }).click()
  const review = page.getByRole('region', { name: '工作 的变更' })
  await expect(review.getByRole('row')).toHaveCount(4)
  await expect(review.getByText('未配置 AI，将使用本地汇总生成日报。')).toBeVisible()
  await review.getByLabel('方案/说明.txt 的备注').fill('补充交付范围')
  await review.getByLabel('忽略 旧笔记.txt').check()
  await review.getByLabel('明日计划').fill('与客户确认预算')
  await page.screenshot({ path: 'test-results/today-review.png', fullPage: true })

  await review.getByRole('button', { name: '生成预览' }).click()
  const preview = review.getByRole('article', { name: '日报预览' })
  await expect(preview).toContainText('与客户确认预算')
  await expect(preview).toContainText('说明.txt')
  await expect(preview).not.toContainText('旧笔记')
  await page.screenshot({ path: 'test-results/today-preview.png', fullPage: true })

  await review.getByRole('button', { name: '确认写入' }).click()
  await expect(page.getByRole('alert')).toContainText('日报已写入')
  const today = await page.locator('meta[name="report-date"]').getAttribute('content')
  const report = readFileSync(join(server.root, '.daily-report', 'reports', `${today}.md`), 'utf8')
  expect(report).toContain('补充交付范围')
  expect(report).toContain('季度预算.docx')

  // The confirmed report is the day's report in the run list too.
  await page.getByRole('button', { name: '运行记录' }).click()
  await expect(page.getByRole('region', { name: '最近一次运行' }).getByRole('button', { name: '打开日报' })).toBeVisible()
})
