// Produces dist/ from src/ (a plain copy until the interface gets its own build).
import { cpSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, 'dist');
rmSync(out, { recursive: true, force: true });
cpSync(join(here, 'src'), out, { recursive: true });
