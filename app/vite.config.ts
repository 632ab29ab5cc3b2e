import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';
import solid from 'vite-plugin-solid';
// @ts-expect-error plain build helpers
import { paletteCss } from './build/palette.mjs';
// @ts-expect-error plain build helpers
import { cspPlugin } from './build/csp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// The palette is generated from the installed colour package, so it follows the lock file.
const generated = join(here, 'src/ui/styles/generated');
mkdirSync(generated, { recursive: true });
writeFileSync(join(generated, 'palette.css'), paletteCss());

export default defineConfig({
  plugins: [solid(), tailwindcss(), cspPlugin()],
  build: {
    target: 'es2022',
    sourcemap: false,
    chunkSizeWarningLimit: 4000,
  },
  test: {
    environment: 'jsdom',
    // CTest runs these beside the C++ suite and the browser tests: a loaded machine, not a slow test.
    testTimeout: 20_000,
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx', 'src/**/*.test.ts', 'src/**/*.test.tsx'],
    server: { deps: { inline: [/solid-js/] } },
  },
});
