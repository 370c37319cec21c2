import { defineConfig } from 'vite';

export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The first script holds what the first frame needs; the rest are chunks loaded on demand, which the
    // shells serve like any other file (every file of the build is embedded).
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    // Named after their content, so browsers may keep them for good; index.html is the one fixed name.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].[hash:12].js',
        chunkFileNames: 'assets/[name].[hash:12].js',
        assetFileNames: 'assets/[name].[hash:12][extname]',
        hashCharacters: 'hex',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
