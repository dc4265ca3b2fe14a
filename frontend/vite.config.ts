import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The output is embedded into the desktop executable; the build tells where
// to put it and the application's version. Chromium 102 is the web view of
// Qt WebEngine 6.4.
const version = process.env.NIMBREL_VERSION
if (!version) throw new Error('NIMBREL_VERSION must name the project version (the CMake build sets it)')

export default defineConfig({
  plugins: [vue()],
  define: { __NIMBREL_VERSION__: JSON.stringify(version) },
  base: '/',
  build: {
    target: 'chrome102',
    outDir: process.env.NIMBREL_FRONTEND_OUT ?? 'dist',
    emptyOutDir: true,
    // Inline data URLs would need a looser Content-Security-Policy for scripts.
    // The formula fonts alone are inlined: the renderer page copies them into
    // each capture, which can load nothing.
    assetsInlineLimit: (file: string) => /KaTeX_[A-Za-z0-9]+-[A-Za-z]+\.woff2$/.test(file),
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The application's windows, and the formula renderer's page of its own
    // (KaTeX and html2canvas only, none of the application's styles).
    rollupOptions: {
      input: {
        main: fileURLToPath(new URL('./index.html', import.meta.url)),
        renderer: fileURLToPath(new URL('./formula-renderer.html', import.meta.url)),
      },
    },
  },
})
