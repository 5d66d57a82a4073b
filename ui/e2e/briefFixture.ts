// What the brief tests share: two saved reports of the week of 2025-03-03, and the way to a new
// weekly brief over them.

import { expect, type Page } from '@playwright/test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export function saveWeekOfReports(root: string) {
  const reports = join(root, '.daily-report', 'reports')
  mkdirSync(reports, { recursive: true })
  writeFileSync(
    join(reports, '2025-03-04.md'),
    '# 2025-03-04 工作日报\n## 今日成果\n推进接口评审。\n### 支付平台\n- 完成接口评审\n- 修复对账脚本\n## 问题与风险\n- 第三方依赖延期\n## 明日计划\n- 联调支付回调\n',
  )
  writeFileSync(join(reports, '2025-03-06.md'), '# 2025-03-06 工作日报\n## 今日成果\n### 数据看板\n- 整理需求文档\n')
}

// Opens the briefs screen and creates the weekly brief of 2025-03-05; returns its editor.
export async function createWeeklyBrief(page: Page, bootstrapUrl: string) {
  await page.goto(bootstrapUrl)
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '汇报' }).click()
  const create = page.getByRole('region', { name: '新建汇报' })
  await create.getByLabel('汇报周期').selectOption('week')
  await create.getByLabel('日期').fill('2025-03-05')
  await create.getByRole('button', { name: '生成汇报草稿' }).click()
  await expect(page.getByRole('alert')).toHaveText('汇报草稿已生成，可以修改后导出。')
  return page.getByRole('region', { name: '编辑汇报' })
}
