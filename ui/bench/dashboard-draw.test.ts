// The outcomes screen's first draw over a year of reports: from the click on "成果" to its three
// charts drawn, in Chromium, the best of five.

import { expect, test } from '@playwright/test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startTallwick, type TallwickServer } from '../e2e/server'

let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ 'a.txt': 'a' }, (root) => {
    const dir = join(root, '.daily-report', 'reports')
    mkdirSync(dir, { recursive: true })
    const today = Date.now()
    for (let day = 0; day < 365; day++) {
      const date = new Date(today - day * 86_400_000).toISOString().slice(0, 10)
      writeFileSync(join(dir, `${date}.md`), `# ${date} 工作日报\n\n## 今日成果\n\n### 方案\n推进第 ${day} 天的方案。\n\n### 预算\n整理预算。\n`)
    }
  })
})

test.afterAll(async () => {
  await server.stop()
})

test('dashboard first draw', async ({ page }) => {
  let best = Number.POSITIVE_INFINITY
  for (let round = 0; round < 5; round++) {
    await page.goto(server.bootstrapUrl)
    await expect(page.getByRole('heading', { name: '运行记录', exact: true })).toBeVisible()
    // Measured inside the page, frame by frame, so that no polling of the test adds to it.
    const elapsed = await page.evaluate(
      () =>
        new Promise<number>((done) => {
          const button = [...document.querySelectorAll('nav button')].find((b) => b.textContent?.trim() === '成果')
          const start = performance.now()
          ;(button as HTMLButtonElement).click()
          const check = () =>
            document.querySelectorAll('.chart canvas').length === 3
              ? requestAnimationFrame(() => done(performance.now() - start))
              : requestAnimationFrame(check)
          requestAnimationFrame(check)
        }),
    )
    await expect(page.locator('.chart canvas')).toHaveCount(3)
    best = Math.min(best, elapsed)
  }
  const timings = await page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .filter((e) => e.name.includes('/api/outcomes') || e.name.includes('charts'))
      .map((e) => `${new URL(e.name).pathname.replace(/-[A-Za-z0-9_]+\.js$/, '.js')} ${e.duration.toFixed(0)} ms`),
  )
  console.log(`dashboard first draw (click to three charts painted, best of 5): ${best.toFixed(0)} ms`)
  console.log(`  of which, in the last round: ${timings.join(', ')}`)
})
