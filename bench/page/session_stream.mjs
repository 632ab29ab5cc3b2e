// Streaming speed of the session screen, run by hand (not by CI), on a Release build:
//
//   cmake --build build-rel --target sorvanti
//   SORVANTI_PROGRAM=build-rel/sorvanti node bench/page/session_stream.mjs [chunks] [rounds]
//
// The fake agent streams one answer of `chunks` Markdown chunks (default 20,000, about 2 MB:
// headings, paragraphs with links, tables, code blocks, lists). Subject: the session screen
// renders it (store, Markdown, virtual list), timed from the prompt to the last chunk on
// screen, with every section checked in order and the page's long tasks recorded. Floor: a
// page of the same origin that appends each event's text to one element as it arrives through
// the same bridge (the program's event stream), until the whole answer's text is there: the
// program joins the pieces of a part that wait for a page into one event, so the events are
// fewer than the chunks. Rounds alternate floor and subject; medians and the ratio of chunks per
// second are printed with the load average.
import { createRequire } from 'node:module';
import { loadavg } from 'node:os';
import { launchBrowser, openDashboard, profiled, traced } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const CHUNKS = Number(process.argv[2] ?? 20000);
const ROUNDS = Number(process.argv[3] ?? 3);
const PROMPT = `scenario:flood count=${CHUNKS} markdown=1`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The answer's whole length, from the fake agent's own chunks.
const { markdownChunk } = createRequire(import.meta.url)('../../tests/fake-agent/lib/turns.js');
let TEXT_LENGTH = 0;
for (let i = 0; i < CHUNKS; i++) TEXT_LENGTH += markdownChunk(i).length;

const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

async function call(name, args) {
  const res = await fetch(`${origin}/__invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const a = await res.json();
  if (!a.ok) throw new Error(String(a.error));
  return a.value;
}

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body><div id="out" style="white-space:pre-wrap"></div><script>
window.runFloor = (token, sessionId, textLength) => new Promise((resolve) => {
  const out = document.getElementById('out');
  let n = 0, length = 0, started = 0;
  const ws = new WebSocket('ws://' + location.host + '/__events?token=' + token);
  ws.onmessage = (m) => {
    const f = JSON.parse(m.data);
    if (${process.env.BENCH_DEBUG ? 'true' : 'false'} && n % 100 === 0) console.log(f.event, n);
    // The turn's end comes after its last text: an answer short of the whole is said, not waited on.
    const st = f.event === 'session:status' && f.payload && f.payload.sessionId === sessionId && f.payload.status;
    if (st && st.type === 'idle' && length !== textLength) { ws.close(); resolve({ error: 'the turn ended with ' + length + ' characters of ' + textLength + ' on the floor' }); }
    if (f.event !== 'message:part:updated') return;
    const d = f.payload && f.payload.properties && f.payload.properties.delta;
    if (typeof d !== 'string' || d === '' || f.payload.properties.part.type !== 'text') return;
    out.appendChild(document.createTextNode(d));
    n += 1;
    length += d.length;
    if (length === textLength) requestAnimationFrame(() => { ws.close(); resolve({ ms: performance.now() - started, length: out.textContent.length, events: n }); });
    else if (length > textLength) { ws.close(); resolve({ error: 'the floor received ' + length + ' characters of ' + textLength }); }
  };
  ws.onopen = () => {
    started = performance.now();
    fetch('/__invoke/velka_prompt', { method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ sessionId, text: ${JSON.stringify(PROMPT)}, files: null }) })
      .then((r) => r.json()).then((a) => { if (!a.ok) resolve({ error: String(a.error) }); });
  };
});
</script>`;

async function floorRound(sessionId) {
  const page = await browser.context.newPage();
  // A document of the program's own origin (its answer to an unknown path), with the floor put in.
  await page.goto(`${origin}/__floor`);
  await page.setContent(FLOOR_PAGE);
  page.on('console', (m) => process.env.BENCH_DEBUG && console.error('floor:', m.text()));
  const r = await page.evaluate(([t, s, l]) => window.runFloor(t, s, l), [host.token, sessionId, TEXT_LENGTH]);
  await page.close();
  if (r.error) throw new Error(`floor prompt failed: ${r.error}`);
  return r;
}

async function openSessionPage() {
  const page = await openDashboard(browser, host, origin);
  await page.click('[data-tab="sessions"]');
  await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: 90000 });
  await page.click('[data-dashboard-header] [data-new-task]');
  await page.waitForSelector('[data-prompt]', { timeout: 90000 });
  return page;
}

async function subjectRound() {
  const page = await openSessionPage();
  await page.evaluate(() => {
    window.__long = [];
    window.__longAt = [];
    // The prompt's moment on the page's clock: long tasks and frames are printed from there.
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && window.__promptAt === undefined) window.__promptAt = performance.now();
    }, true);
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        window.__long.push(e.duration);
        window.__longAt.push([Math.round(e.startTime), Math.round(e.duration)]);
      }
    }).observe({ type: 'longtask', buffered: false });
    // What the long frames held: their script entries and where their style and layout began.
    window.__frames = [];
    if (PerformanceObserver.supportedEntryTypes.includes('long-animation-frame')) {
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) {
          if (e.duration <= 50) continue;
          window.__frames.push({
            start: Math.round(e.startTime),
            ms: Math.round(e.duration),
            blocking: Math.round(e.blockingDuration),
            render: Math.round(e.renderStart - e.startTime),
            layout: Math.round(e.styleAndLayoutStart - e.startTime),
            scripts: e.scripts.map((x) => `${x.invoker}${x.sourceFunctionName ? ` (${x.sourceFunctionName})` : ''} ${String(x.sourceURL).split('/').pop()}@${x.sourceCharPosition} ${Math.round(x.startTime - e.startTime)}+${Math.round(x.duration)} ms, forced layout ${Math.round(x.forcedStyleAndLayoutDuration)}`),
          });
        }
      }).observe({ type: 'long-animation-frame', buffered: false });
    }
  });
  const last = CHUNKS - 1;
  const started = Date.now();
  await page.fill('[data-prompt]', PROMPT);
  await page.press('[data-prompt]', 'Enter');
  // The last block on screen: the open one, else the last of the last page.
  await traced(page, 'subject', () => profiled(page, 'subject', () => page.waitForFunction((l) => {
    const end = document.querySelector('[data-markdown]')?.lastElementChild;
    const block = end?.classList.contains('md-page') ? end.lastElementChild : end;
    return (block?.textContent ?? '').includes(`item ${l}`);
  }, last, {
    timeout: 600000,
    polling: 200,
  })));
  const ms = Date.now() - started;
  // The blocks still shown as plain text, waiting for their Markdown, and how long until none is.
  const waiting = await page.evaluate(() => document.querySelectorAll('[data-pending-block]').length);
  await page.waitForFunction(() => document.querySelector('[data-pending-block]') === null, null, { timeout: 600000, polling: 50 });
  const settledMs = Date.now() - started - ms;
  const check = await page.evaluate((chunks) => {
    const text = document.querySelector('[data-markdown]')?.textContent ?? '';
    let at = 0;
    for (let i = 0; i < chunks; i += 10) {
      const next = text.indexOf(`Section ${i}`, at);
      if (next < 0) return { ok: false, missing: i, head: text.slice(0, 200), count: document.querySelectorAll('[data-markdown]').length, blocks: document.querySelector('[data-markdown]')?.children.length };
      at = next;
    }
    // The view followed the stream: the end of the answer is at the bottom of the message area.
    const area = document.querySelector('[data-message-area]');
    const gap = area ? Math.round(area.scrollHeight - area.scrollTop - area.clientHeight) : -1;
    const promptAt = window.__promptAt ?? 0;
    const longAt = window.__longAt.map(([start, ms]) => [Math.round(start - promptAt), ms]);
    const frames = window.__frames.map((f) => ({ ...f, start: Math.round(f.start - promptAt) }));
    return { ok: true, length: text.length, long: window.__long, longAt, frames, now: Math.round(performance.now() - promptAt), gap };
  }, CHUNKS);
  const sessions = await call('velka_session_list', {});
  await page.close();
  return { ms, check, waiting, settledMs, sessionId: sessions[0].id };
}

const subject = [];
const floor = [];
const longest = [];
let sessionId = null;
for (let round = 0; round < ROUNDS; round++) {
  const s = await subjectRound();
  console.error('subject done', s.ms);
  if (process.env.BENCH_FRAMES) console.error('long tasks [ms after the prompt, ms]', JSON.stringify(s.check.longAt.filter((x) => x[1] > 50)));
  if (process.env.BENCH_DEBUG) console.error('long tasks [ms after the prompt, ms] over 80 ms, ms after the prompt at the end', Math.round(s.check.now), JSON.stringify(s.check.longAt.filter((x) => x[1] > 80)));
  if (process.env.BENCH_FRAMES) for (const f of s.check.frames.filter((x) => x.blocking > 0 || process.env.BENCH_FRAMES === '2')) console.error(`  frame ${f.ms} ms (blocking ${f.blocking}) at ${f.start}: rendering from ${f.render} ms, style and layout from ${f.layout} ms; ${f.scripts.join('; ')}`);
  if (!s.check.ok) throw new Error(`round ${round}: section ${s.check.missing} missing or out of order: ${JSON.stringify(s.check)}`);
  subject.push(s.ms);
  longest.push(Math.max(0, ...s.check.long));
  sessionId = s.sessionId;
  const f = await floorRound(sessionId);
  floor.push(f.ms);
  console.log(`round ${round + 1}: subject ${s.ms} ms (long tasks: ${s.check.long.length}, longest ${Math.round(longest.at(-1))} ms, ${s.check.gap} px from the bottom at the end; ${s.waiting} blocks waiting as plain text, all laid out ${s.settledMs} ms later), floor ${Math.round(f.ms)} ms (${f.events} events for ${CHUNKS} chunks)`);
}
const rate = (ms) => Math.round((CHUNKS / ms) * 1000);
console.log(`chunks ${CHUNKS}, rounds ${ROUNDS}, load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`subject: ${rate(median(subject))} chunks/s (median ${median(subject)} ms), longest task ${Math.round(Math.max(...longest))} ms`);
console.log(`floor:   ${rate(median(floor))} chunks/s (median ${Math.round(median(floor))} ms)`);
console.log(`ratio subject/floor: ${(median(floor) / median(subject)).toFixed(2)} (bound: at least 0.50)`);
await browser.close();
await host.stop();
