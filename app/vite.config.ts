import { readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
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

// The PDF viewer's data files: the fourteen standard fonts (for documents that do not embed
// them) and the character maps (for Chinese, Japanese and Korean text), fetched by its worker
// from the page's own origin when a document needs them.
function pdfDataPlugin() {
  const root = join(here, 'node_modules/pdfjs-dist');
  return {
    name: 'sorvanti-pdf-data',
    apply: 'build' as const,
    generateBundle() {
      for (const folder of ['standard_fonts', 'cmaps']) {
        for (const name of readdirSync(join(root, folder))) {
          // @ts-expect-error the plugin context is `this`
          this.emitFile({ type: 'asset', fileName: `pdfjs/${folder}/${name}`, source: readFileSync(join(root, folder, name)) });
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [solid(), tailwindcss(), cspPlugin(), pdfDataPlugin()],
  build: {
    target: 'es2022',
    sourcemap: false,
    chunkSizeWarningLimit: 4000,
  },
  test: {
    environment: 'jsdom',
    // CTest runs these beside the C++ suite and the browser tests: a loaded machine, not a slow test.
    testTimeout: 20_000,
    // Each file runs in a process of its own, which spends most of its time waiting: for its
    // modules from the main process and for its simulated document. Vitest's default, one worker
    // fewer than the usable cores, is one worker on a two-core machine: it left the cores idle
    // half the time (Vitest 321 s on two pinned cores of a loaded machine, three workers 192 s,
    // four 195 s).
    maxWorkers: Math.max(availableParallelism() - 1, 3),
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx', 'src/**/*.test.ts', 'src/**/*.test.tsx'],
    server: { deps: { inline: [/solid-js/] } },
  },
});
