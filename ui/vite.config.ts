import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server serves the assets under /static/ and renders index.html from its templates folder;
// CMake passes where both go (TALLWICK_UI_OUT), and moves index.html into templates after the build.
export default defineConfig({
  plugins: [vue()],
  base: '/static/',
  build: {
    outDir: process.env.TALLWICK_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Nothing inline: the page's Content-Security-Policy allows only files of its own origin.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 600,
  },
})
