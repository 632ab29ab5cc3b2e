// The fake agent's flood as the page takes it, run by hand (not by CI), on a Release build:
//
//   SORVANTI_PROGRAM=build/sorvanti node bench/page/flood.mjs [chunks] [size]
//
// One turn of `chunks` chunks of `size` bytes (default 300,000 x 64: one endless line of about
// 19 MB) streamed into the session screen over `--serve`. Subject: the session screen, timed
// from the prompt to the whole text on screen (its length checked, the page still in the
// session, how often its event stream was closed), with the page's longest task. Floor, in the
// same run and the same session: a page of the program's own origin that appends each event's
// text as it arrives through the same event stream into boxes of 16 KiB (a full one skipped by
// layout off screen), sharing no code with the session screen. Beside each: the resident memory
// of the browser's renderer processes and of the program (from /proc) at the start, at the peak
// and a few seconds after the turn. BENCH_PROFILE and BENCH_TRACE (lib.mjs) cover the subject's
// stream.
import { readdirSync, readFileSync } from 'node:fs';
import { launchBrowser, load, openDashboard, openFloor, profiled, traced } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const CHUNKS = Number(process.argv[2] ?? 300000);
const SIZE = Number(process.argv[3] ?? 64);
const LENGTH = CHUNKS * SIZE;
const PROMPT = `scenario:flood count=${CHUNKS} size=${SIZE}`;
const MiB = (b) => (b / 1048576).toFixed(0);

const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

function rss(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

/** The renderer processes of this run's browser: the processes below the one started with its profile folder. */
function renderers() {
  const procs = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      const ppid = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${d}/status`, 'utf8'))[1]);
      procs.push({ pid: Number(d), ppid, cmd });
    } catch {}
  }
  const root = procs.find((p) => p.cmd.includes(browser.userDataDir) && !p.cmd.includes('--type='));
  if (!root) return [];
  const below = new Set([root.pid]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const p of procs) if (!below.has(p.pid) && below.has(p.ppid)) below.add(p.pid), (grown = true);
  }
  return procs.filter((p) => below.has(p.pid) && p.cmd.includes('--type=renderer')).map((p) => p.pid);
}

/** Samples both memories every 200 ms until stopped: start, peak, last. */
function sampler() {
  const take = () => ({ web: renderers().reduce((s, p) => s + rss(p), 0), program: rss(host.child.pid) });
  const start = take();
  const peak = { ...start };
  let last = start;
  const timer = setInterval(() => {
    last = take();
    peak.web = Math.max(peak.web, last.web);
    peak.program = Math.max(peak.program, last.program);
  }, 200);
  return {
    start,
    peak,
    stop() {
      clearInterval(timer);
      return take();
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 3000));

/** Polls until the answer's Markdown holds the whole text (only x's, whatever the pieces). */
async function waitWhole(page, crashed, until) {
  for (let seen = -1; ; ) {
    if (crashed()) throw new Error('the page crashed before the whole text was on screen');
    // The lengths of the text nodes summed, not the text itself: reading megabytes of text once a
    // second would take the page's time from what is measured.
    const now = await page.evaluate(() => {
      const all = document.querySelectorAll('[data-markdown]');
      return [...all].map((m) => {
        let n = 0;
        for (const w = document.createTreeWalker(m, NodeFilter.SHOW_TEXT); w.nextNode(); ) n += w.currentNode.length;
        return n;
      });
    });
    if (now.includes(LENGTH)) break;
    if (process.env.BENCH_DEBUG && String(now) !== String(seen)) console.error('on screen', JSON.stringify(now));
    seen = now;
    if (Date.now() > until) throw new Error(`the whole text never came on screen: ${JSON.stringify(now)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

async function subjectRound() {
  const page = await openDashboard(browser, host, origin);
  let crashed = false;
  page.on('crash', () => {
    crashed = true;
    console.error('the page crashed');
  });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  let cuts = 0;
  page.on('console', (m) => {
    if (m.text().includes('Event stream resumed')) cuts++;
    if (process.env.BENCH_DEBUG || m.type() === 'error') console.error('page:', m.text());
  });
  await page.click('[data-tab="sessions"]');
  await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: 90000 });
  await page.click('[data-dashboard-header] [data-new-task]');
  await page.waitForSelector('[data-prompt]', { timeout: 90000 });
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
  });
  await settle();
  const mem = sampler();
  const started = Date.now();
  await page.fill('[data-prompt]', PROMPT);
  await page.press('[data-prompt]', 'Enter');
  // The whole text on screen: the answer's Markdown holds every byte (only x's, whatever the pieces).
  const until = Date.now() + 900000;
  await profiled(page, 'subject', () => traced(page, 'subject', () => waitWhole(page, () => crashed, until)));
  const ms = Date.now() - started;
  const check = await page.evaluate((n) => {
    const text = [...document.querySelectorAll('[data-markdown]')].map((m) => m.textContent).find((t) => t.length === n);
    const area = document.querySelector('[data-message-area]');
    return {
      whole: text.length === n && /^x*$/.test(text),
      inSession: document.querySelector('[data-prompt]') !== null,
      gap: area ? Math.round(area.scrollHeight - area.scrollTop - area.clientHeight) : -1,
      long: window.__long.length,
      longest: Math.round(Math.max(0, ...window.__long)),
    };
  }, LENGTH);
  await settle();
  const after = mem.stop();
  const sessions = await (await fetch(`${origin}/__invoke/velka_session_list`, {
    method: 'POST', headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' }, body: '{}',
  })).json();
  await page.close();
  return { ms, check, cuts, mem: { start: mem.start, peak: mem.peak, after }, sessionId: sessions.value[0].id };
}

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body><div id="out" style="white-space:pre-wrap;overflow-wrap:anywhere"></div><script>
window.runFloor = (token, sessionId, length) => new Promise((resolve) => {
  const out = document.getElementById('out');
  // The text goes into boxes of at most 16 KiB, each a text node of its own, so that a chunk
  // lays out its own box, not one box of megabytes; a full box is laid out only near the screen.
  let box = null, inBox = 0;
  let got = 0, started = 0, longest = 0, done = false;
  new PerformanceObserver((l) => { for (const e of l.getEntries()) longest = Math.max(longest, e.duration); }).observe({ type: 'longtask', buffered: false });
  const ws = new WebSocket('ws://' + location.host + '/__events?token=' + token);
  ws.onmessage = (m) => {
    const f = JSON.parse(m.data);
    if (f.event !== 'message:part:updated') return;
    const d = f.payload && f.payload.properties && f.payload.properties.delta;
    if (typeof d !== 'string' || d === '' || f.payload.properties.part.type !== 'text') return;
    for (let at = 0; at < d.length; ) {
      if (box === null || inBox >= 16384) {
        // A full box off screen is skipped by the browser's layout.
        if (box) box.parentNode.style.cssText = 'content-visibility:auto;contain-intrinsic-size:auto 3000px';
        box = out.appendChild(document.createElement('div')).appendChild(document.createTextNode(''));
        inBox = 0;
      }
      const piece = d.slice(at, at + 16384 - inBox);
      box.appendData(piece);
      inBox += piece.length;
      at += piece.length;
    }
    got += d.length;
    if (got >= length && !done) {
      done = true;
      requestAnimationFrame(() => { ws.close(); resolve({ ms: performance.now() - started, length: out.textContent.length, longest: Math.round(longest) }); });
    }
  };
  // A stream the program closed (this page fell too far behind) leaves the text short for good.
  ws.onclose = () => { if (!done) resolve({ error: 'the event stream was closed after ' + got + ' characters' }); };
  ws.onopen = () => {
    started = performance.now();
    fetch('/__invoke/velka_prompt', { method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ sessionId, text: ${JSON.stringify(PROMPT)}, files: null }) })
      .then((r) => r.json()).then((a) => { if (!a.ok) resolve({ error: 'the prompt failed: ' + String(a.error) }); });
  };
});
</script>`;

async function floorRound(sessionId) {
  const page = await openFloor(browser, origin, FLOOR_PAGE);
  await settle();
  const mem = sampler();
  const r = await page.evaluate(([t, s, n]) => window.runFloor(t, s, n), [host.token, sessionId, LENGTH]);
  if (r.error) throw new Error(`floor: ${r.error}`);
  await settle();
  const after = mem.stop();
  await page.close();
  return { ...r, mem: { start: mem.start, peak: mem.peak, after } };
}

const memLine = (m, key) => `${MiB(m.start[key])} MiB at the start, ${MiB(m.peak[key])} at the peak, ${MiB(m.after[key])} after the turn`;
const s = await subjectRound();
console.log(`chunks ${CHUNKS} x ${SIZE} bytes (${MiB(LENGTH)} MiB), load average ${load()}`);
console.log(`subject: whole text on screen after ${s.ms} ms (${(LENGTH / 1024 / (s.ms / 1000)).toFixed(0)} KiB/s; whole ${s.check.whole}, in the session ${s.check.inSession}, ${s.check.gap} px from the bottom, event stream cut ${s.cuts} times), ${s.check.long} long tasks, longest ${s.check.longest} ms`);
console.log(`  web (renderers): ${memLine(s.mem, 'web')}`);
console.log(`  program:         ${memLine(s.mem, 'program')}`);
let f;
try {
  f = await floorRound(s.sessionId);
} catch (e) {
  console.log(`floor:   ${e.message}`);
}
if (f) {
  console.log(`floor:   whole text after ${Math.round(f.ms)} ms (${(LENGTH / 1024 / (f.ms / 1000)).toFixed(0)} KiB/s, length ${f.length}), longest task ${f.longest} ms`);
  console.log(`  web (renderers): ${memLine(f.mem, 'web')}`);
  console.log(`  program:         ${memLine(f.mem, 'program')}`);
  const growth = (m, key) => m.peak[key] - m.start[key];
  console.log(`ratios subject/floor: time ${(s.ms / f.ms).toFixed(2)}, web growth at the peak ${(growth(s.mem, 'web') / Math.max(1, growth(f.mem, 'web'))).toFixed(2)}, web after the turn ${(s.mem.after.web / Math.max(1, f.mem.after.web)).toFixed(2)}, program growth at the peak ${(growth(s.mem, 'program') / Math.max(1, growth(f.mem, 'program'))).toFixed(2)}`);
}
await browser.close();
await host.stop();
