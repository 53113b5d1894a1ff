import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  clearScreen: false,
  server: { port: 1424, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2021', chunkSizeWarningLimit: 8000 },
  // A test that first imports a whole view can take seconds on a busy 2-core machine.
  test: { environment: 'happy-dom', include: ['src/**/*.test.ts'], testTimeout: 20000 },
})
