// @vitest-environment node
// Icons are imported one module each ('lucide-solid/icons/<name>'). The package's index pulls in
// all of its five thousand icons: Vite transforms every one of them in each build, and each test
// file that reaches a view loads them all again, which doubles the time of both.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

test('no source imports the icon package\'s index', () => {
  const root = join(__dirname, '../src');
  const offenders = sources(root).filter((f) => /from ['"]lucide-solid(\/icons)?['"]/.test(readFileSync(f, 'utf8')));
  expect(offenders).toEqual([]);
});
