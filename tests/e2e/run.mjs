// Runs one browser or window test file with node's test runner, as CTest starts them:
//   node run.mjs <file.test.mjs>
// The runner exits 0 when a test or a whole describe was skipped, so a file whose cases need
// something this machine lacks (user namespaces, an X display) would read "Passed" without having
// run them. Here a file that failed exits 1; one that passed with cases skipped prints which, and
// why, in a line starting "missing prerequisite:", and exits 77, which CTest reports as skipped
// (SKIP_RETURN_CODE in CMakeLists.txt). Every skip in these files is for a missing prerequisite.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SKIPPED = 77;

const file = process.argv[2];
if (!file) {
  console.error('usage: node run.mjs <file.test.mjs>');
  process.exit(2);
}
const dir = mkdtempSync(join(tmpdir(), 'sorvanti-e2e-run-'));
const tap = join(dir, 'report.tap');
const run = spawnSync(
  process.execPath,
  ['--test', '--test-reporter=spec', '--test-reporter-destination=stdout',
   '--test-reporter=tap', `--test-reporter-destination=${tap}`, file],
  { stdio: 'inherit' },
);
let report = '';
try {
  report = readFileSync(tap, 'utf8');
} catch {
  // no report: the runner did not start; its status says so
}
rmSync(dir, { recursive: true, force: true });
if (run.status !== 0) {
  if (run.error) console.error(`run.mjs: ${run.error.message}`);
  process.exit(run.status || 1);
}
// TAP marks a skipped test or describe "ok N - <name> # SKIP <reason>".
const skipped = new Map();
for (const line of report.split('\n')) {
  const m = /^\s*ok \d+ - (.*) # SKIP ?(.*)$/.exec(line);
  if (!m) continue;
  const reason = m[2] || 'no reason given';
  skipped.set(reason, [...(skipped.get(reason) ?? []), m[1]]);
}
if (skipped.size === 0) process.exit(0);
for (const [reason, names] of skipped) {
  console.log(`missing prerequisite: ${reason} (not run: ${names.map((n) => `"${n}"`).join(', ')})`);
}
process.exit(SKIPPED);
