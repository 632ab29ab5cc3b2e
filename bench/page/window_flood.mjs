// The fake agent's flood as the program's own window takes it, run by hand (not by CI), on a
// Release build, under an X display:
//
//   SORVANTI_PROGRAM=build/sorvanti xvfb-run -a -s "-screen 0 1280x800x24" node bench/page/window_flood.mjs [chunks] [size]
//
// One turn of `chunks` chunks of `size` bytes (default 300,000 x 64: one endless line of about
// 19 MB) streamed into the session screen of the program's WebKitGTK window, driven through its
// page-script hook as the window tests drive it. Figures: the time from the prompt to the whole
// text on the page, and from the agent's last chunk to then; how long a trivial script takes to
// come back from the page right after (a page still busy with the turn answers late); the
// resident memory (from /proc) of the window's web processes (the WebKitWebProcess children of
// the program) and of the program itself at the start, at the peak and a few seconds after the
// turn, and once more after the page was loaded afresh (what the web process keeps once the
// document that did the work is gone). Floor: the text the page must hold (chunks x size bytes),
// as bench/page/flood.mjs uses for the browser; the memories' growth is printed as a multiple of it.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { load } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch } from '../../tests/e2e/lib.mjs';
import { pastFirstRun, restyle, skip, startWindow } from '../../tests/e2e/window_lib.mjs';

if (skip) {
  console.error(skip);
  process.exit(2);
}
const CHUNKS = Number(process.argv[2] ?? 300000);
const SIZE = Number(process.argv[3] ?? 64);
const LENGTH = CHUNKS * SIZE;
const PROMPT = `scenario:flood count=${CHUNKS} size=${SIZE}`;
const MiB = (b) => (b / 1048576).toFixed(0);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const dirs = scratch();
const agentRecord = join(dirs.root, 'agent.jsonl');
const w = startWindow(dirs, { VELKA_BIN_PATH: fakeAgentEntry, FAKE_AGENT_RECORD: agentRecord, FAKE_AGENT_RECORD_SENT: '0' });

function processes() {
  const procs = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const status = readFileSync(`/proc/${d}/status`, 'utf8');
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      procs.push({
        pid: Number(d),
        ppid: Number(/PPid:\s+(\d+)/.exec(status)[1]),
        rss: Number(/VmRSS:\s+(\d+) kB/.exec(status)?.[1] ?? 0) * 1024,
        cmd,
      });
    } catch {}
  }
  return procs;
}

/** The program (this script's child) and the WebKitWebProcess processes below it: their resident memory. */
function take() {
  const procs = processes();
  const program = procs.find((p) => p.ppid === process.pid && p.cmd.split('\0')[0] === appProgram);
  if (!program) return { web: 0, program: 0, webCount: 0 };
  const below = new Set([program.pid]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const p of procs) if (!below.has(p.pid) && below.has(p.ppid)) below.add(p.pid), (grown = true);
  }
  const web = procs.filter((p) => below.has(p.pid) && p.cmd.includes('WebKitWebProcess'));
  return { web: web.reduce((s, p) => s + p.rss, 0), program: program.rss, webCount: web.length };
}

/** Samples both memories every 200 ms until stopped: start, peak, last. */
function sampler() {
  const start = take();
  const peak = { ...start };
  const timer = setInterval(() => {
    const now = take();
    peak.web = Math.max(peak.web, now.web);
    peak.program = Math.max(peak.program, now.program);
  }, 200);
  return { start, peak, stop: () => (clearInterval(timer), take()) };
}

/** When the agent wrote its last chunk (ms on this clock), or null. */
function floodDoneAt(started) {
  if (!existsSync(agentRecord)) return null;
  for (const line of readFileSync(agentRecord, 'utf8').split('\n')) {
    if (!line.includes('"flood_done"')) continue;
    const r = JSON.parse(line);
    return r.ms !== undefined ? started + r.ms : Date.now();
  }
  return null;
}

try {
  await pastFirstRun(w);
  await w.run(`
    await waitFor('[data-view="dashboard"]');
    await waitFor('[data-connection-state="connected"]');
    await click('[data-tab="sessions"]');
    await click('[data-dashboard-header] [data-new-task]');
    await waitFor('[data-view="session"] [data-prompt]');
    await waitFor('[data-ready]');
  `);
  await sleep(3000);
  const mem = sampler();
  const started = Date.now();
  await w.run(`
    await type('[data-prompt]', ${JSON.stringify(PROMPT)});
    enter('[data-prompt]');
  `);
  // The text nodes' lengths summed (not the text itself, which would take the page's time from
  // what is measured), once a second; the page answers only between its own tasks.
  let agentDone = null;
  let shown = [];
  for (const until = Date.now() + 1_800_000; ; ) {
    shown = await w.run(`
      return [...document.querySelectorAll('[data-markdown]')].map((m) => {
        let n = 0;
        for (const t = document.createTreeWalker(m, NodeFilter.SHOW_TEXT); t.nextNode(); ) n += t.currentNode.length;
        return n;
      });
    `, 1_800_000);
    agentDone ??= floodDoneAt(started);
    if (shown.includes(LENGTH)) break;
    if (process.env.BENCH_DEBUG) console.error('on the page', JSON.stringify(shown), 'load', load());
    if (Date.now() > until) throw new Error(`the whole text never came on the page: ${JSON.stringify(shown)}`);
    await sleep(1000);
  }
  const whole = Date.now();
  agentDone ??= floodDoneAt(started);
  // The page's answer to a trivial script right after: late while it still works through the turn.
  const asked = Date.now();
  const idle = await w.run(`
    await until('the turn to end', () => $('[data-send]') && !$('[data-stop]'));
    return true;
  `, 1_800_000);
  const quiet = Date.now() - asked;
  const check = await w.run(`
    const text = [...document.querySelectorAll('[data-markdown]')].map((m) => m.textContent).find((t) => t.length === ${LENGTH});
    return { whole: !!text && /^x*$/.test(text), inSession: $('[data-prompt]') !== null };
  `, 1_800_000);
  await sleep(5000);
  const after = mem.stop();
  // What the document held: the same page loaded afresh (the dashboard), 5 s later.
  await restyle(w, 'en', 'light');
  const view = await w.run(`return $('[data-view]').getAttribute('data-view');`);
  await sleep(5000);
  const reloaded = take();
  const line = (key) =>
    `${MiB(mem.start[key])} MiB at the start, ${MiB(mem.peak[key])} at the peak, ${MiB(after[key])} 5 s after the turn;` +
    ` growth over the start ${((mem.peak[key] - mem.start[key]) / LENGTH).toFixed(2)} x the text at the peak,` +
    ` ${((after[key] - mem.start[key]) / LENGTH).toFixed(2)} x after`;
  console.log(`chunks ${CHUNKS} x ${SIZE} bytes (${MiB(LENGTH)} MiB of text, the floor), load average ${load()}`);
  console.log(`window: whole text on the page after ${whole - started} ms` +
    (agentDone ? ` (${whole - agentDone} ms after the agent's last chunk)` : '') +
    `; whole ${check.whole}, in the session ${check.inSession}; the turn's end shown and a trivial script answered ${quiet} ms later (${idle})`);
  console.log(`  web processes (${mem.start.webCount}): ${line('web')}`);
  console.log(`  program:          ${line('program')}`);
  console.log(`  after the page was loaded afresh (${view}): web ${MiB(reloaded.web)} MiB, program ${MiB(reloaded.program)} MiB`);
} finally {
  await w.stop();
  // BENCH_DEBUG: the program's own warnings too.
  if (process.env.BENCH_DEBUG) console.error(w.stderr().slice(-4000));
  dirs.remove();
}
