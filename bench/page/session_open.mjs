// Opening a long stored session, run by hand (not by CI), on a Release build:
//
//   cmake --build build-rel --target sorvanti bench_generate
//   SORVANTI_PROGRAM=build-rel/sorvanti node bench/page/session_open.mjs [messages] [rounds]
//
// bench_generate writes a store whose newest session holds `messages` messages (default 5,000:
// prompts and Markdown answers) beside 1,999 short ones, in the starter workspace. Subject: the
// session screen opening it from the sessions tab, timed from the click to the last answer's
// last words on screen, then the number of message rows in the page (the list is virtual) and
// frame times while the wheel scrolls up through it. Floor: a page of the same origin that asks
// the program for the same messages through the same bridge, puts their text into one element
// per message and shows the end; the same wheel scroll on it. Rounds alternate floor and
// subject; medians and ratios are printed with the load average.
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { launchBrowser, load, median, openDashboard, openFloor, pairedRounds, pct, profiled, traced } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const MESSAGES = Number(process.argv[2] ?? 5000);
const ROUNDS = Number(process.argv[3] ?? 3);
const SESSIONS = 2000;
const generator = process.env.BENCH_GENERATE ?? join(dirname(appProgram), 'bench', 'bench_generate');
const lastWords = `End of answer ${MESSAGES % 2 === 0 ? MESSAGES - 1 : MESSAGES - 2}.`;

const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const appData = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');
execFileSync(generator, ['sessions', appData, String(SESSIONS), String(MESSAGES), join(appData, 'workspaces', 'starter')]);
const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

// Scrolls `selector` up with the wheel for `steps` frames and answers the frame times (ms).
async function wheelFrames(page, selector, steps = 120) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frames.length < 100000 && !window.__stopFrames) requestAnimationFrame(tick);
    };
    window.__stopFrames = false;
    requestAnimationFrame(tick);
  });
  for (let i = 0; i < steps; i++) {
    await page.mouse.wheel(0, -400);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  return page.evaluate(() => {
    window.__stopFrames = true;
    return window.__frames.slice(1);
  });
}

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<div id="area" style="height:100vh;overflow-y:auto"><div id="out" style="max-width:800px;margin:0 auto;font:14px/1.5 sans-serif"></div></div><script>
window.runFloor = async (token, sessionId, lastWords) => {
  const started = performance.now();
  const res = await fetch('/__invoke/velka_session_messages', { method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body: JSON.stringify({ sessionId }) });
  const a = await res.json();
  if (!a.ok) return { error: String(a.error) };
  const out = document.getElementById('out');
  const frag = document.createDocumentFragment();
  for (const m of a.value) {
    const div = document.createElement('div');
    div.style.whiteSpace = 'pre-wrap';
    div.style.margin = '12px 0';
    div.textContent = m.parts.map((p) => p.text ?? '').join('\\n');
    frag.appendChild(div);
  }
  out.appendChild(frag);
  const area = document.getElementById('area');
  area.scrollTop = area.scrollHeight;
  if (!out.lastChild.textContent.includes(lastWords)) return { error: 'last words missing' };
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return { ms: performance.now() - started, count: a.value.length };
};
</script>`;

async function floorRound() {
  const page = await openFloor(browser, origin, FLOOR_PAGE);
  const r = await page.evaluate(([t, s, w]) => window.runFloor(t, s, w), [host.token, 'session-0', lastWords]);
  if (r.error) throw new Error(`floor: ${r.error}`);
  r.frames = await wheelFrames(page, '#area');
  await page.close();
  return r;
}

async function subjectRound() {
  const page = await openDashboard(browser, host, origin);
  page.on('crash', () => console.error('the page crashed'));
  if (process.env.BENCH_DEBUG) page.on('console', (m) => console.error('page:', m.text()));
  await page.click('[data-tab="sessions"]');
  await page.waitForSelector('[data-session-row="session-0"]', { timeout: 90000 });
  // Timed in the page: from the click to the frame after the last words are inside the message area.
  await page.evaluate((words) => {
    window.__opened = new Promise((resolve) => {
      document.addEventListener(
        'click',
        () => {
          const started = performance.now();
          const poll = () => {
            const area = document.querySelector('[data-message-area]');
            const rows = area ? [...area.querySelectorAll('[data-message-id]')] : [];
            const last = rows.find((r) => (r.textContent ?? '').includes(words));
            if (area && last) {
              const a = area.getBoundingClientRect();
              const b = last.getBoundingClientRect();
              if (b.bottom > a.top && b.top < a.bottom && !last.querySelector('[data-pending-block]')) {
                setTimeout(() => resolve({ ms: performance.now() - started, rows: rows.length }), 0);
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
  }, lastWords);
  await page.click('[data-session-row="session-0"]');
  const r = await traced(page, 'open', () => profiled(page, 'open', () => page.evaluate(() => window.__opened)));
  await page.waitForTimeout(300);
  r.frames = await traced(page, 'scroll', () => profiled(page, 'scroll', () => wheelFrames(page, '[data-message-area]')));
  r.rowsAfter = await page.locator('[data-message-area] [data-message-id]').count();
  await page.close();
  return r;
}

const { subject, floor } = await pairedRounds(ROUNDS, subjectRound, floorRound, (s, f) =>
  `subject ${Math.round(s.ms)} ms (${s.rows} rows in the page, ${s.rowsAfter} after scrolling; frames p95 ${pct(s.frames, 0.95).toFixed(1)} max ${Math.max(...s.frames).toFixed(1)} ms), floor ${Math.round(f.ms)} ms (frames p95 ${pct(f.frames, 0.95).toFixed(1)} max ${Math.max(...f.frames).toFixed(1)} ms)`,
);
const sOpen = median(subject.map((s) => s.ms));
const fOpen = median(floor.map((f) => f.ms));
const sFrames = subject.flatMap((s) => s.frames);
const fFrames = floor.flatMap((f) => f.frames);
console.log(`messages ${MESSAGES} (sessions ${SESSIONS}), rounds ${ROUNDS}, load average ${load()}`);
console.log(`open: subject ${Math.round(sOpen)} ms, floor ${Math.round(fOpen)} ms, ratio subject/floor ${(sOpen / fOpen).toFixed(2)} (bound: at most 2)`);
console.log(`rows in the page: ${Math.max(...subject.map((s) => Math.max(s.rows, s.rowsAfter)))} of ${MESSAGES}`);
console.log(
  `scroll frames: subject p95 ${pct(sFrames, 0.95).toFixed(1)} ms, max ${Math.max(...sFrames).toFixed(1)} ms; floor p95 ${pct(fFrames, 0.95).toFixed(1)} ms, max ${Math.max(...fFrames).toFixed(1)} ms; ratio of p95 ${(pct(sFrames, 0.95) / pct(fFrames, 0.95)).toFixed(2)}`,
);
await browser.close();
await host.stop();
