import { expect, test } from '@playwright/test'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createWeeklyBrief, saveWeekOfReports } from './briefFixture'
import { startTallwick, type TallwickServer } from './server'

// Two saved reports of one week, then a person's weekly brief: create, edit, save, a conflict
// with another save, preview, and both exports as downloads.
let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({}, saveWeekOfReports)
})

test.afterAll(async () => {
  await server.stop()
})

test('a person creates, edits and exports a weekly brief', async ({ page }) => {
  const editor = await createWeeklyBrief(page, server.bootstrapUrl)
  await expect(editor).toContainText('2025-03-03 至 2025-03-09 · 2 份日报')
  // No chat service is configured here: the polish is not offered.
  await expect(editor.getByRole('button', { name: 'AI 润色' })).toBeDisabled()
  await expect(editor).toContainText('AI 润色需要先在“设置”中配置 AI 服务。')
  await expect(editor.getByLabel('关键成果 第 1 项')).toHaveValue('整理需求文档')
  await editor.getByLabel('标题').fill('支付平台周报 <第10周>')
  await editor.getByRole('button', { name: '上移关键成果第 3 项' }).click()
  await expect(editor.getByLabel('关键成果 第 2 项')).toHaveValue('修复对账脚本')
  await editor.getByRole('button', { name: '删除关键成果第 3 项' }).click()
  await editor.locator('.brief-section', { hasText: '关键成果' }).first().getByRole('button', { name: '添加一项' }).click()
  await editor.getByLabel('关键成果 第 3 项').fill('评审结论已同步团队')
  await expect(editor).toContainText('有未保存的修改')
  await editor.getByRole('button', { name: '保存' }).click()
  await expect(page.getByRole('alert')).toHaveText('已保存。')
  await expect(editor).toContainText('第 1 版')

  const preview = page.getByRole('region', { name: '预览与导出' }).getByLabel('文档预览')
  await expect(preview.getByRole('heading', { level: 1 })).toHaveText('支付平台周报 <第10周>')
  await expect(preview).toContainText('2025年3月3日 — 2025年3月9日')
  await expect(preview.getByRole('listitem').filter({ hasText: '评审结论已同步团队' })).toBeVisible()
  await expect(page.getByRole('region', { name: '已保存的汇报' })).toContainText('支付平台周报 <第10周>')
  await page.screenshot({ path: 'test-results/briefs-editor.png', fullPage: true })

  // Someone else saves first: this page's save is refused and offers the newer version.
  const otherSave = await page.evaluate(async () => {
    const id = (await (await fetch('/api/briefs')).json()).drafts[0].draft_id
    const body = JSON.stringify({ revision: 1, summary: '另一处保存的摘要' })
    const headers = { 'Content-Type': 'application/json' }
    return (await fetch(`/api/briefs/${id}`, { method: 'PATCH', headers, body })).status
  })
  expect(otherSave).toBe(200)
  await editor.getByLabel('总体摘要').fill('我的摘要')
  await editor.getByRole('button', { name: '保存' }).click()
  await expect(page.getByRole('alert')).toHaveText('草稿已在其他位置更新，请重新载入')
  await expect(editor).toContainText('这份汇报已在其他位置保存过新的版本，你的修改没有保存。')
  await editor.getByRole('button', { name: '载入最新版本' }).click()
  await expect(editor.getByLabel('总体摘要')).toHaveValue('另一处保存的摘要')
  await expect(editor).toContainText('第 2 版')

  const exports = page.getByRole('region', { name: '预览与导出' })
  const wordDownload = page.waitForEvent('download')
  await exports.getByRole('button', { name: '导出 Word' }).click()
  const word = await wordDownload
  expect(word.suggestedFilename()).toBe('支付平台周报_第10周.docx')
  await expect(exports).toContainText('已导出：支付平台周报_第10周.docx')
  const listing = execFileSync('unzip', ['-l', await word.path()]).toString()
  expect(listing).toContain('word/numbering.xml')
  const documentXml = execFileSync('unzip', ['-p', await word.path(), 'word/document.xml']).toString()
  expect(documentXml).toContain('评审结论已同步团队')

  const pdfDownload = page.waitForEvent('download')
  await exports.getByRole('button', { name: '导出 PDF' }).click()
  const pdf = await pdfDownload
  expect(pdf.suggestedFilename()).toBe('支付平台周报_第10周.pdf')
  expect(readFileSync(await pdf.path()).subarray(0, 5).toString()).toBe('%PDF-')
  await exports.getByRole('button', { name: '打开所在文件夹' }).click()
  await expect.poll(() => server.opened()).toContain(join(server.root, '.daily-report', 'briefs', 'exports'))
  await page.screenshot({ path: 'test-results/briefs-exported.png', fullPage: true })
})
