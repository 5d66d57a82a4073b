import { expect, test } from '@playwright/test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startTallwick, type TallwickServer } from './server'

let server: TallwickServer

// A year of daily reports written in the report format, a few of them edited by hand.
function seedReports(root: string) {
  const dir = join(root, '.daily-report', 'reports')
  mkdirSync(dir, { recursive: true })
  const start = Date.UTC(2025, 0, 1)
  for (let day = 0; day < 365; day += 3) {
    const date = new Date(start + day * 86_400_000).toISOString().slice(0, 10)
    const outcome = day === 30 ? '完成了年度预算初稿' : `推进第 ${day} 天的方案`
    const handEdited = day % 30 === 0 ? '\n> 手工补充：和客户开会\n' : ''
    writeFileSync(
      join(dir, `${date}.md`),
      `# ${date} 工作日报\n\n## 今日成果\n\n### 方案\n${outcome}。\n${handEdited}\n## 明日计划\n继续\n\n## 文件变更\n新增 1 · 修改 0 · 删除 0\n\n- 新增｜方案/说明.txt｜仅记录变更\n`,
    )
  }
}

test.beforeAll(async () => {
  // Saved before the server starts: its start indexes them as the folder's history.
  server = await startTallwick({ 'a.txt': 'a' }, seedReports)
})

test.afterAll(async () => {
  await server.stop()
})

test('a year of reports is found by month and by search, and read', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '日报', exact: true }).click()
  const calendar = page.getByRole('region', { name: '日历' })
  // Go back to January 2025, whatever today is.
  const heading = calendar.getByRole('heading')
  for (let i = 0; i < 48 && (await heading.textContent()) !== '2025 年 01 月'; i++) {
    const text = (await heading.textContent()) ?? ''
    await calendar.getByRole('button', { name: text > '2025 年 01 月' ? '上个月' : '下个月' }).click()
  }
  await expect(heading).toHaveText('2025 年 01 月')
  // Every third day from 1 January: 1, 4, 7, ... 31.
  await expect(calendar.getByRole('button', { name: /的日报$/ })).toHaveCount(11)
  await calendar.getByRole('button', { name: '2025-01-31 的日报' }).click()
  const view = page.getByRole('region', { name: '2025-01-31 的日报' })
  await expect(view).toContainText('完成了年度预算初稿')
  await expect(view.getByRole('row')).toContainText(['新增方案/说明.txt仅记录变更'])
  await page.screenshot({ path: 'test-results/reports-calendar.png', fullPage: true })

  const finder = page.getByRole('region', { name: '查找日报' })
  await finder.getByLabel('关键词').fill('年度预算')
  await finder.getByRole('button', { name: '查找' }).click()
  await expect(finder.getByRole('listitem')).toHaveCount(1)
  await expect(finder.getByRole('listitem')).toContainText('2025-01-31')
  await finder.getByLabel('关键词').fill('')
  await finder.getByLabel('开始日期').fill('2025-02-01')
  await finder.getByLabel('结束日期').fill('2025-02-28')
  await finder.getByRole('button', { name: '查找' }).click()
  await expect(finder.getByRole('listitem')).toHaveCount(9)
  await page.screenshot({ path: 'test-results/reports-search.png', fullPage: true })
})

test('a project is renamed and archived, and memories are searched', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '项目与记忆' }).click()
  const projects = page.getByRole('region', { name: '项目' })
  const work = projects.getByRole('listitem').filter({ hasText: '工作' })
  await work.getByRole('button', { name: '档案' }).click()
  await expect(work.getByText('还没有档案。每日运行会为变更的文档留下摘要。')).toBeVisible()
  await work.getByRole('button', { name: '编辑' }).click()
  await projects.getByLabel('项目名称').fill('  年度方案  ')
  await projects.getByRole('button', { name: '保存' }).click()
  await expect(page.getByRole('alert')).toHaveText('项目已保存。')
  const renamed = projects.getByRole('listitem').filter({ hasText: '年度方案' })
  await renamed.getByRole('button', { name: '归档' }).click()
  await expect(renamed).toContainText('已归档')
  await page.screenshot({ path: 'test-results/projects.png', fullPage: true })

  const memories = page.getByRole('region', { name: '记忆' })
  await memories.getByLabel('记忆关键词').fill('工作日报')
  await memories.getByRole('button', { name: '搜索' }).click()
  await expect(memories.getByRole('listitem').first()).toContainText('工作日报')
})

test('the outcomes dashboard draws its charts for a week of reports', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '成果' }).click()
  await page.getByLabel('所在周').check()
  await page.getByLabel('参考日期').fill('2025-01-29')
  await page.getByRole('button', { name: '查看' }).click()
  const overview = page.getByRole('region', { name: '概况' })
  await expect(overview.getByRole('heading')).toHaveText('2025-01-27 至 2025-02-02')
  await expect(overview).toContainText('日报2 份')
  for (const chart of ['chart-daily', 'chart-projects', 'chart-shares']) {
    await expect(page.getByTestId(chart).locator('canvas')).toHaveCount(1)
  }
  await expect(page.getByRole('region', { name: '主要成果' })).toContainText('完成了年度预算初稿')
  await page.screenshot({ path: 'test-results/outcomes.png', fullPage: true })
})
