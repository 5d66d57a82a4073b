import base from './playwright.config'
import { defineConfig } from '@playwright/test'

// The browser measurements of `make bench`: the same browser settings, their own folder.
export default defineConfig({ ...base, testDir: 'bench', reporter: [['line']] })
