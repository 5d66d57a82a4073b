import { defineConfig } from '@playwright/test'

// Debian's Chromium, never a downloaded browser. The machine has no network but the package
// registries, so everything Chromium would fetch by itself is switched off.
export default defineConfig({
  testDir: 'e2e',
  testMatch: '**/*.test.ts',
  timeout: 90_000,
  expect: { timeout: 30_000 },
  workers: 1,
  reporter: [['list']],
  outputDir: 'test-results',
  use: {
    headless: true,
    locale: 'zh-CN',
    viewport: { width: 1280, height: 820 },
    launchOptions: {
      executablePath: process.env.TALLWICK_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-dev-shm-usage',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
})
