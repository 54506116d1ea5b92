import { defineConfig } from 'vitest/config';

// One page, one script bundle and one style sheet under assets/: the desktop shell embeds
// exactly these files, so nothing may be split into further chunks or inlined into the page. The
// page names them relative to itself, so in the browser mode they load under its guarded address
// like everything else the page asks for.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The waits in the tests are on conditions; a busy machine (CI on two cores) only makes them
    // longer, so the bound is far above any answer a test waits for.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
