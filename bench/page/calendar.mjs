// The calendar over a heavy user's year, run by hand (not by CI), on a Release build:
//
//   cmake --build build-rel --target sorvanti bench_generate
//   SORVANTI_PROGRAM=build-rel/sorvanti node bench/page/calendar.mjs [rows] [rounds]
//
// bench_generate calendar writes `rows` finished turns (default 100,000) spread over the year
// before 2025-12-13 in 20 workspaces; the registry gets those 20 workspaces, and the page's clock
// is set to 2025-12-10 (its timers keep running). Subject: the calendar tab opened from the
// dashboard (the week around today), the month view chosen, then six moves to the previous month
// and six back, each timed from the click to the paint after the new month's events are in the
// grid (the program's answer counted in), with the page's longest task. Floor: a page of the same
// origin that asks the program for the same month through the same bridge and builds a plain
// 42-day grid with the first five events of each day and a "+N" line, on the same clicks. Rounds
// alternate floor and subject; medians, the worst move, ratios and the load average are printed.
import { execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launchBrowser, load, median, openFloor, pairedRounds, profiled, servePageDir, takeLongTasks, traced, watchLongTasks } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const ROWS = Number(process.argv[2] ?? 100000);
const ROUNDS = Number(process.argv[3] ?? 3);
const MOVES = 6;
const TODAY = new Date('2025-12-10T12:00:00');
const generator = process.env.BENCH_GENERATE ?? join(dirname(appProgram), 'bench', 'bench_generate');

const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const appData = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');
mkdirSync(appData, { recursive: true });
execFileSync(generator, ['calendar', appData, String(ROWS)]);
// The generator's rows name these workspaces; the calendar asks for the registry's paths.
const workspaces = Array.from({ length: 20 }, (_, i) => ({
  id: `workspace-${i}`,
  name: `workspace-${i}`,
  path: `/home/user/projects/workspace-${i}`,
  preset: 'minimal',
  workspaceType: 'local',
}));
writeFileSync(join(appData, 'velka-workspaces.json'), JSON.stringify({ version: 2, activeId: '', workspaces }));

const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body style="font:12px sans-serif">
<button id="prev">prev</button><button id="next">next</button><span id="label"></span>
<div id="grid" style="display:grid;grid-template-columns:repeat(7,1fr)"></div><script>
let shown = null;
const key = (t) => { const d = new Date(t); return d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate(); };
async function showMonth(date) {
  const first = new Date(date.getFullYear(), date.getMonth(), 1);
  const last = new Date(date.getFullYear(), date.getMonth() + 1, 0, 23, 59, 59, 999);
  const res = await fetch('/__invoke/calendar_query_events', { method: 'POST',
    headers: { Authorization: 'Bearer ' + window.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ startTimestamp: first.getTime(), endTimestamp: last.getTime(), workspacePaths: window.paths }) });
  const a = await res.json();
  if (!a.ok) throw new Error(String(a.error));
  const byDay = new Map();
  for (const r of a.value) {
    const k = key(r.timestamp);
    if (!byDay.has(k)) byDay.set(k, []);
    byDay.get(k).push(r);
  }
  const lead = (first.getDay() + 6) % 7;
  const frag = document.createDocumentFragment();
  for (let i = 0; i < 42; i++) {
    const d = new Date(first.getFullYear(), first.getMonth(), 1 - lead + i);
    const cell = document.createElement('div');
    cell.style.cssText = 'border:1px solid #ccc;min-height:96px;overflow:hidden';
    cell.textContent = d.getDate();
    const list = byDay.get(key(d.getTime())) ?? [];
    for (const r of list.slice(0, 5)) {
      const chip = document.createElement('div');
      chip.style.cssText = 'white-space:nowrap;overflow:hidden;text-overflow:ellipsis';
      chip.textContent = new Date(r.timestamp).toTimeString().slice(0, 5) + ' ' + (r.session_title ?? r.sessionTitle ?? r.task_name ?? r.taskName ?? '');
      cell.appendChild(chip);
    }
    if (list.length > 5) cell.appendChild(document.createTextNode('+' + (list.length - 5)));
    frag.appendChild(cell);
  }
  document.getElementById('grid').replaceChildren(frag);
  document.getElementById('label').textContent = first.getFullYear() + '-' + (first.getMonth() + 1);
  shown = first;
  return a.value.length;
}
window.moveTimed = (dir) => new Promise((resolve) => {
  document.getElementById(dir).addEventListener('click', async () => {
    const started = performance.now();
    const rows = await showMonth(new Date(shown.getFullYear(), shown.getMonth() + (dir === 'next' ? 1 : -1), 1));
    requestAnimationFrame(() => setTimeout(() => resolve({ ms: performance.now() - started, rows }), 0));
  }, { once: true });
});
window.start = (date) => showMonth(new Date(date));
</script>`;

async function floorRound() {
  const page = await openFloor(browser, origin, FLOOR_PAGE);
  await page.evaluate(([t, p]) => { window.token = t; window.paths = p; }, [host.token, workspaces.map((w) => w.path)]);
  await page.evaluate((d) => window.start(d), TODAY.getTime());
  const moves = [];
  for (const dir of [...Array(MOVES).fill('prev'), ...Array(MOVES).fill('next')]) {
    const moved = page.evaluate((d) => window.moveTimed(d), dir);
    await page.click(`#${dir}`);
    const m = await moved;
    if (m.rows === 0) throw new Error('floor: an empty month');
    moves.push(m.ms);
  }
  await page.close();
  return { moves };
}

// In the page: from the next click to the paint after the calendar's load count has passed its
// present value and `ready()` holds.
function armLoad(page, selector) {
  return page.evaluate((sel) => {
    const before = Number(document.querySelector('[data-tab-view="calendar"]')?.dataset.loads ?? -1);
    window.__moved = new Promise((resolve) => {
      document.addEventListener(
        'click',
        () => {
          const started = performance.now();
          const poll = () => {
            const view = document.querySelector('[data-tab-view="calendar"]');
            const events = document.querySelectorAll(sel).length;
            if (view && Number(view.dataset.loads) > before && events > 0) {
              setTimeout(() => resolve({ ms: performance.now() - started, events }), 0);
              return;
            }
            requestAnimationFrame(poll);
          };
          requestAnimationFrame(poll);
        },
        { capture: true, once: true },
      );
    });
  }, selector);
}

async function subjectRound() {
  const page = await browser.context.newPage();
  await page.clock.setFixedTime(TODAY);
  await servePageDir(page, origin);
  await page.setViewportSize({ width: 1180, height: 820 });
  await page.goto(host.url);
  await page.waitForSelector('[data-view]');
  await page.evaluate(() => localStorage.setItem('velka.onboardingComplete', '1'));
  await page.reload();
  await page.waitForSelector('[data-view="dashboard"]', { timeout: 90000 });
  page.on('crash', () => console.error('the page crashed'));
  await page.waitForSelector('[data-action="open-calendar"]');
  await watchLongTasks(page);
  await armLoad(page, '[data-event]');
  await page.click('[data-action="open-calendar"]');
  const opened = await traced(page, 'open', () => profiled(page, 'open', () => page.evaluate(() => window.__moved)));
  const openLong = Math.max(0, ...(await takeLongTasks(page)));
  await armLoad(page, '[data-month-grid] [data-event]');
  await page.click('[data-view-choice="dayGridMonth"]');
  const month = await page.evaluate(() => window.__moved);
  const moves = [];
  let events = 0;
  await profiled(page, 'months', async () => {
    for (const dir of [...Array(MOVES).fill('prev'), ...Array(MOVES).fill('next')]) {
      await armLoad(page, '[data-month-grid] [data-event]');
      await page.click(`[data-action="${dir}"]`);
      const m = await page.evaluate(() => window.__moved);
      moves.push(m.ms);
      events = m.events;
    }
  });
  const moveLong = Math.max(0, ...(await takeLongTasks(page)));
  await page.close();
  return { open: opened.ms, openEvents: opened.events, openLong, month: month.ms, moves, events, moveLong };
}

const { subject, floor } = await pairedRounds(ROUNDS, subjectRound, floorRound, (s, f) =>
  `open ${Math.round(s.open)} ms (${s.openEvents} events on screen, longest task ${Math.round(s.openLong)} ms), month view ${Math.round(s.month)} ms, ` +
      `moves median ${Math.round(median(s.moves))} max ${Math.round(Math.max(...s.moves))} ms (${s.events} chips; longest task ${Math.round(s.moveLong)} ms); ` +
      `floor moves median ${Math.round(median(f.moves))} max ${Math.round(Math.max(...f.moves))} ms`,
);
const sMoves = subject.flatMap((s) => s.moves);
const fMoves = floor.flatMap((f) => f.moves);
console.log(`rows ${ROWS}, rounds ${ROUNDS}, load average ${load()}`);
console.log(`open (click to the week's events painted): ${Math.round(median(subject.map((s) => s.open)))} ms, longest task ${Math.round(Math.max(...subject.map((s) => s.openLong)))} ms`);
console.log(`month move (click to paint): subject median ${Math.round(median(sMoves))} ms, worst ${Math.round(Math.max(...sMoves))} ms; floor median ${Math.round(median(fMoves))} ms, worst ${Math.round(Math.max(...fMoves))} ms; ratio of medians ${(median(sMoves) / median(fMoves)).toFixed(2)}`);
console.log(`longest task while moving: ${Math.round(Math.max(...subject.map((s) => s.moveLong)))} ms`);
await browser.close();
await host.stop();
dirs.remove();
