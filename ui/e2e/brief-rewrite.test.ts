import { expect, test } from '@playwright/test'
import { createWeeklyBrief, saveWeekOfReports } from './briefFixture'
import { startFakeChat, type FakeChat } from './fakeChat'
import { startTallwick, type TallwickServer } from './server'

// A weekly brief polished by the chat service: the proposal beside the current text, with the
// fields that fell back to the sources and the item it would drop; apply, then undo.
let server: TallwickServer
let chat: FakeChat

type Item = { item_id: string; text: string }
const rows = (items: Item[]) => items.map((i) => ({ text: i.text, source_item_ids: [i.item_id] }))

test.beforeAll(async () => {
  chat = await startFakeChat((body) => {
    const sent = JSON.parse(body.messages[1].content)
    const outcomes: Item[] = sent.key_outcomes
    const byText = (text: string) => outcomes.find((i) => i.text === text)!.item_id
    const optimized = {
      summary: sent.summary,
      key_outcomes: [
        { text: '整理需求文档，修复对账脚本', source_item_ids: [byText('整理需求文档'), byText('修复对账脚本')] },
        // A percentage the sources do not hold: this row falls back to its source.
        { text: '完成接口评审，通过率 95%', source_item_ids: [byText('完成接口评审')] },
      ],
      // The second item of the payments project is not cited: applying would drop it.
      project_outcomes: sent.project_outcomes.map((g: { project: string; items: Item[] }) => ({
        project: g.project,
        items: rows(g.items.slice(0, 1)),
      })),
      progress: rows(sent.progress),
      decisions: rows(sent.decisions),
      risks: rows(sent.risks),
      next_steps: rows(sent.next_steps),
    }
    const feedback = { focus: ['先写接口评审的结论'], completeness: [], clarity: [] }
    return '```json\n' + JSON.stringify({ feedback, optimized }) + '\n```'
  })
  const config = `ai:\n  enabled: true\n  base_url: ${chat.baseUrl}\n  model: chat-model\n`
  server = await startTallwick({}, saveWeekOfReports, { config, env: { AI_API_KEY: 'sk-e2e-0123456789' } })
})

test.afterAll(async () => {
  await server.stop()
  await chat.stop()
})

test('a person polishes a brief, applies the proposal and undoes it', async ({ page }) => {
  const editor = await createWeeklyBrief(page, server.bootstrapUrl)
  await expect(editor.getByLabel('关键成果 第 3 项')).toHaveValue('修复对账脚本')

  await editor.getByRole('button', { name: 'AI 润色' }).click()
  const proposal = page.getByRole('region', { name: 'AI 润色建议' })
  await expect(proposal).toBeVisible()
  expect(chat.requests).toHaveLength(1)
  const outcomes = proposal.getByLabel('关键成果')
  await expect(outcomes).toContainText('已改写')
  await expect(outcomes).toContainText('部分保留原文')
  await expect(outcomes).toContainText('整理需求文档，修复对账脚本')
  await expect(outcomes).not.toContainText('95%')
  await expect(proposal.getByLabel('将被移除的条目')).toContainText('分项目成果 · 支付平台：修复对账脚本')
  await expect(proposal).toContainText('先写接口评审的结论')
  await page.screenshot({ path: 'test-results/briefs-proposal.png', fullPage: true })

  page.once('dialog', (dialog) => dialog.accept())
  await proposal.getByRole('button', { name: '应用建议' }).click()
  await expect(page.getByRole('alert')).toHaveText('已应用 AI 润色。')
  await expect(proposal).toHaveCount(0)
  await expect(editor.getByLabel('关键成果 第 1 项')).toHaveValue('整理需求文档，修复对账脚本')
  await expect(editor.getByLabel('关键成果 第 2 项')).toHaveValue('完成接口评审')
  await expect(editor).toContainText('第 1 版')

  await editor.getByRole('button', { name: '撤销' }).click()
  await expect(page.getByRole('alert')).toHaveText('已撤销 AI 润色。')
  await expect(editor.getByLabel('关键成果 第 3 项')).toHaveValue('修复对账脚本')
  await expect(editor).toContainText('第 2 版')
})
