import { expect, test } from '@playwright/test'
import { startTallwick, type TallwickServer } from './server'

let server: TallwickServer

test.beforeAll(async () => {
  server = await startTallwick({ 'a.txt': 'a' })
})

test.afterAll(async () => {
  await server.stop()
})

test('the provider form is prefilled from the preset and refuses what it cannot use', async ({ page }) => {
  await page.goto(server.bootstrapUrl)
  await page.getByRole('button', { name: '设置' }).click()
  const provider = page.getByRole('region', { name: 'AI 服务' })
  await expect(provider).toContainText('未配置：日报使用本地汇总')
  await expect(provider.getByLabel('接口地址')).toHaveValue('https://api.deepseek.com/v1')
  await expect(provider.getByLabel('模型')).toHaveValue('deepseek-chat')
  await provider.getByLabel('服务商').selectOption('mimo')
  await expect(provider.getByLabel('模型')).toHaveValue('mimo-v2.5')
  await provider.getByLabel('密钥').fill('short')
  await provider.getByRole('button', { name: '测试连接' }).click()
  await expect(page.getByRole('alert')).toHaveText('设置无效：请检查服务商、模型和密钥（密钥 8 到 1024 个字符）。')
  await expect(page.getByRole('region', { name: '通知' })).toContainText('当前渠道：未配置')
  // Outside the desktop program there is no daily timer to register.
  await expect(page.getByRole('region', { name: '每日自动运行' })).toContainText(
    '当前环境无法读取自动化设置；请在桌面版 Tallwick 中配置。',
  )
  await page.screenshot({ path: 'test-results/settings.png', fullPage: true })
})
