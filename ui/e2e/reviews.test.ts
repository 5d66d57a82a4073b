import { expect, test } from '@playwright/test'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { startTallwick, type TallwickServer } from './server'

// A week of saved reports, then a person's weekly review: prepare, answer, finalize, edit,
// confirm, and the file under reviews/.
let server: TallwickServer
const buildDir = resolve(process.env.TALLWICK_BUILD_DIR ?? join(__dirname, '..', '..', 'build'))

// The days of this week up to today on the runs' UTC+8 clock.
function daysOfThisWeek(): string[] {
  const today = new Date(Date.now() + 8 * 3600 * 1000)
  const monday = new Date(today.getTime() - ((today.getUTCDay() + 6) % 7) * 86400 * 1000)
  const days: string[] = []
  for (let d = monday; d.getTime() <= today.getTime(); d = new Date(d.getTime() + 86400 * 1000)) {
    days.push(d.toISOString().slice(0, 10))
  }
  return days
}

test.beforeAll(async () => {
  server = await startTallwick({ '方案/计划.txt': '本周计划' }, (root) => {
    for (const date of daysOfThisWeek()) {
      execFileSync(join(buildDir, 'bin', 'tallwick-agent'), ['--config', join(root, 'config.yaml'), 'run', '--date', date])
    }
  })
})

test.afterAll(async () => {
  await server.stop()
})

test('a person prepares, answers, edits and confirms the weekly review', async ({ page }) => {
  const days = daysOfThisWeek()
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '复盘' }).click()
  const weekly = page.getByRole('region', { name: '本期复盘' }).getByLabel('周复盘')
  await expect(weekly).toContainText(`${days[0]} 至`)
  await expect(weekly).toContainText(`已有 ${days.length} 天日报`)
  await expect(weekly).toContainText(days.length >= 3 ? '数据充足' : '数据不足，仅供预览')
  await expect(page.getByRole('region', { name: '历史复盘' })).toContainText('还没有复盘')

  await weekly.getByRole('button', { name: '开始周复盘' }).click()
  await expect(page.getByRole('alert')).toHaveText('草稿已生成，请回答下面的问题。')
  const review = page.getByRole('region', { name: '当前复盘' })
  await expect(review).toContainText('本地草稿')
  await review.getByLabel('这段时间最有价值的成果是什么？为什么？').fill('完成了方案计划')
  await review.getByLabel('哪些事情反复出现或消耗了不必要的时间？').fill('会议太多')
  await expect(review.getByRole('button', { name: '整理复盘' })).toBeDisabled()
  await review.getByLabel('下一阶段最应该坚持、停止和开始做什么？').fill('坚持每日记录')
  await page.screenshot({ path: 'test-results/reviews-questions.png', fullPage: true })
  await review.getByRole('button', { name: '整理复盘' }).click()
  await expect(page.getByRole('alert')).toHaveText('复盘已整理好，请检查和修改后确认。')

  const editor = review.getByLabel('复盘内容')
  await expect(editor).toHaveValue(/## 关键决策\n- 完成了方案计划 （依据：用户回答）/)
  await expect(review.getByLabel('预览').getByRole('heading', { name: '关键决策' })).toBeVisible()
  await editor.fill((await editor.inputValue()).replace('## 复盘摘要\n', '## 复盘摘要\n本周重点是方案。\n'))
  await expect(review.getByLabel('预览')).toContainText('本周重点是方案。')
  await page.screenshot({ path: 'test-results/reviews-editor.png', fullPage: true })

  // A text without one of the five sections is refused with the API's message.
  const edited = await editor.inputValue()
  await editor.fill(edited.replace('## 反复问题', '## 其他'))
  await review.getByRole('button', { name: '确认并保存' }).click()
  await expect(page.getByRole('alert')).toHaveText('复盘内容无效，请检查内容后重试')
  await editor.fill(edited)
  await review.getByRole('button', { name: '确认并保存' }).click()
  await expect(page.getByRole('alert')).toHaveText(/^复盘已保存为 \d{4}-W\d{2}\.md。$/)
  const name = (await page.getByRole('alert').textContent())!.match(/(\d{4}-W\d{2}\.md)/)![1]
  const file = join(server.root, 'reviews', 'Reviews', 'Weekly', name)
  expect(existsSync(file)).toBe(true)
  expect(readFileSync(file, 'utf8')).toContain('本周重点是方案。')

  await review.getByRole('button', { name: '打开' }).click()
  await expect(page.getByRole('alert')).toHaveText('已打开复盘文件。')
  await expect.poll(() => server.opened()).toContain(file)
  await expect(page.getByRole('region', { name: '历史复盘' }).getByRole('cell', { name: '已完成' })).toBeVisible()
  await page.screenshot({ path: 'test-results/reviews-finalized.png', fullPage: true })
})
