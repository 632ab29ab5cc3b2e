// The logs tab with a large log file, run by hand (not by CI), on a Release build:
//
//   cmake --build build-rel --target sorvanti
//   SORVANTI_PROGRAM=build-rel/sorvanti node bench/page/logs.mjs [MB] [rounds]
//
// A scratch data folder gets one log file of `MB` megabytes (default 50) beside the program's
// own: lines of the program's shape, mostly INFO with some DEBUG, WARN and ERROR. Subject: the
// dashboard's logs tab, the program's files chosen, the large file clicked, timed from the click
// to the paint after its newest line is on screen; then a session id typed into the filter, each
// keystroke timed to the next paint, and the last one to the paint after only matching lines are
// shown; the page's longest task over each part. Floor: a page of the same origin that reads the
// same file through the same bridge, splits it into lines and shows the newest forty, and on each
// keystroke filters every line at once and shows the newest forty matches. Rounds alternate floor
// and subject; medians, the longest tasks, ratios and the load average are printed.
import { mkdirSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, load, median, openDashboard, openFloor, pairedRounds, profiled, takeLongTasks, traced, typeTimed, watchLongTasks } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const MB = Number(process.argv[2] ?? 50);
const ROUNDS = Number(process.argv[3] ?? 3);
const FILE = 'sorvanti-large.log';
const TYPED = 'ses_104321';

const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const appData = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');
mkdirSync(join(appData, 'logs'), { recursive: true });

// The file: lines until MB megabytes; the last line is told apart so its arrival can be seen.
const LEVELS = ['INFO', 'INFO', 'INFO', 'DEBUG', 'INFO', 'WARN', 'INFO', 'DEBUG', 'INFO', 'ERROR'];
const TARGETS = ['sorvanti::engine', 'sorvanti::commands::logs', 'acp_client::dispatch', 'sorvanti::scheduler', 'sorvanti::workspace'];
let lineCount = 0;
{
  const fd = openSync(join(appData, 'logs', FILE), 'w');
  const limit = MB * 1024 * 1024;
  let written = 0;
  let batch = [];
  const t0 = Date.UTC(2025, 11, 10, 0, 0, 0);
  while (written < limit) {
    const i = lineCount++;
    const ts = new Date(t0 + i * 37).toISOString();
    const line = `${ts} ${LEVELS[i % LEVELS.length].padStart(5)} ${TARGETS[i % TARGETS.length]}: update handled session=ses_${100000 + (i % 9973)} part=${i} workspace=/home/user/projects/workspace-${i % 20} bytes=${(i * 7919) % 65536}`;
    batch.push(line);
    written += line.length + 1;
    if (batch.length === 10000) {
      writeSync(fd, batch.join('\n') + '\n');
      batch = [];
    }
  }
  batch.push(`${new Date(t0 + lineCount * 37).toISOString()}  INFO sorvanti::engine: the newest line of the file`);
  lineCount++;
  writeSync(fd, batch.join('\n') + '\n');
  closeSync(fd);
}
const NEWEST = 'the newest line of the file';

const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body style="font:12px monospace">
<button id="open">open</button><input id="filter"><pre id="out" style="height:480px;overflow:auto"></pre><script>
let lines = [];
const out = document.getElementById('out');
const show = (list) => { out.textContent = list.slice(-40).join('\\n'); out.scrollTop = out.scrollHeight; };
document.getElementById('filter').addEventListener('input', (e) => {
  const q = e.target.value.trim().toLowerCase();
  show(q === '' ? lines : lines.filter((l) => l.toLowerCase().includes(q)));
});
window.openTimed = (file) => new Promise((resolve) => {
  document.getElementById('open').addEventListener('click', async () => {
    const started = performance.now();
    const res = await fetch('/__invoke/log_read_file', { method: 'POST',
      headers: { Authorization: 'Bearer ' + window.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ request: { filename: file, offset: null, limit: null } }) });
    const a = await res.json();
    if (!a.ok) return resolve({ error: String(a.error) });
    lines = a.value.split('\\n');
    if (lines[lines.length - 1] === '') lines.pop();
    show(lines);
    requestAnimationFrame(() => setTimeout(() => resolve({ ms: performance.now() - started, lines: lines.length }), 0));
  }, { once: true });
});
</script>`;

async function floorRound() {
  const page = await openFloor(browser, origin, FLOOR_PAGE);
  await page.evaluate((t) => (window.token = t), host.token);
  await watchLongTasks(page);
  const opened = page.evaluate((f) => window.openTimed(f), FILE);
  await page.click('#open');
  const o = await opened;
  if (o.error) throw new Error(`floor: ${o.error}`);
  if (o.lines !== lineCount) throw new Error(`floor: ${o.lines} lines of ${lineCount}`);
  const openLong = Math.max(0, ...(await takeLongTasks(page)));
  const keys = await typeTimed(page, '#filter', TYPED);
  const typeLong = Math.max(0, ...(await takeLongTasks(page)));
  await page.close();
  return { open: o.ms, openLong, keys, typeLong };
}

async function subjectRound() {
  const page = await openDashboard(browser, host, origin);
  page.on('crash', () => console.error('the page crashed'));
  await page.click('[data-tab="logs"]');
  await page.click('[data-source="backend"]');
  await page.waitForSelector(`[data-log-file="${FILE}"]`, { timeout: 90000 });
  await watchLongTasks(page);
  // From the click to the paint after the newest line is inside the list's box.
  await page.evaluate((newest) => {
    window.__opened = new Promise((resolve) => {
      document.addEventListener(
        'click',
        () => {
          const started = performance.now();
          const poll = () => {
            const list = document.querySelector('[data-line-list]');
            const last = [...document.querySelectorAll('[data-log-line]')].find((l) => l.textContent.includes(newest));
            if (list && last) {
              const a = list.getBoundingClientRect();
              const b = last.getBoundingClientRect();
              if (b.bottom > a.top && b.top < a.bottom + 1) {
                setTimeout(() => resolve({ ms: performance.now() - started, rows: document.querySelectorAll('[data-log-line]').length }), 0);
                return;
              }
            }
            requestAnimationFrame(poll);
          };
          requestAnimationFrame(poll);
        },
        { capture: true, once: true },
      );
    });
  }, NEWEST);
  await page.click(`[data-log-file="${FILE}"]`);
  const o = await traced(page, 'open', () => profiled(page, 'open', () => page.evaluate(() => window.__opened)));
  const openLong = Math.max(0, ...(await takeLongTasks(page)));
  const keys = await profiled(page, 'filter', () => typeTimed(page, '[data-log-search]', TYPED));
  // From the last keystroke's answer on: until only matching lines are shown, then a paint.
  const settled = await page.evaluate((q) => new Promise((resolve) => {
    const started = window.__keyDown;
    const poll = () => {
      const rows = [...document.querySelectorAll('[data-log-line]')];
      if (rows.length > 0 && rows.every((r) => r.textContent.toLowerCase().includes(q))) {
        setTimeout(() => resolve({ ms: performance.now() - started, rows: rows.length, count: document.querySelector('[data-line-count]')?.textContent }), 0);
        return;
      }
      requestAnimationFrame(poll);
    };
    poll();
  }), TYPED);
  const typeLong = Math.max(0, ...(await takeLongTasks(page)));
  await page.close();
  return { open: o.ms, rows: o.rows, openLong, keys, typeLong, settled };
}

const { subject, floor } = await pairedRounds(ROUNDS, subjectRound, floorRound, (s, f) =>
  `open ${Math.round(s.open)} ms (${s.rows} rows in the page; longest task ${Math.round(s.openLong)} ms), keys median ${Math.round(median(s.keys))} max ${Math.round(Math.max(...s.keys))} ms, ` +
      `filtered list ${Math.round(s.settled.ms)} ms after the last key ("${s.settled.count}"), longest task while typing ${Math.round(s.typeLong)} ms; ` +
      `floor: open ${Math.round(f.open)} ms (longest task ${Math.round(f.openLong)} ms), keys median ${Math.round(median(f.keys))} max ${Math.round(Math.max(...f.keys))} ms, longest task ${Math.round(f.typeLong)} ms`,
);
const med = (xs, k) => median(xs.map((x) => x[k]));
const sKeys = subject.flatMap((s) => s.keys);
const fKeys = floor.flatMap((f) => f.keys);
console.log(`file ${MB} MB, ${lineCount} lines; rounds ${ROUNDS}; load average ${load()}`);
console.log(`open (click to the newest line painted): subject ${Math.round(med(subject, 'open'))} ms, floor ${Math.round(med(floor, 'open'))} ms, ratio ${(med(subject, 'open') / med(floor, 'open')).toFixed(2)}`);
console.log(`longest task opening: subject ${Math.round(Math.max(...subject.map((s) => s.openLong)))} ms, floor ${Math.round(Math.max(...floor.map((f) => f.openLong)))} ms`);
console.log(`keystroke to paint: subject median ${Math.round(median(sKeys))} ms, worst ${Math.round(Math.max(...sKeys))} ms; floor median ${Math.round(median(fKeys))} ms, worst ${Math.round(Math.max(...fKeys))} ms; ratio of medians ${(median(sKeys) / median(fKeys)).toFixed(2)}`);
console.log(`filtered list after the last key: subject ${Math.round(median(subject.map((s) => s.settled.ms)))} ms (the floor's keystroke answer holds its whole filter)`);
console.log(`longest task typing: subject ${Math.round(Math.max(...subject.map((s) => s.typeLong)))} ms, floor ${Math.round(Math.max(...floor.map((f) => f.typeLong)))} ms`);
await browser.close();
await host.stop();
dirs.remove();
