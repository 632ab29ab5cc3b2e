// Helpers of the page benchmarks (bench/page/*.mjs), run by hand.
//
// BENCH_PAGE_DIR=<folder of a `vite build`> serves the page from that folder instead of the
// program's embedded copy (every other path still goes to the program): a quicker loop while
// working on the page, and with `--minify false` readable profiles. Figures to quote come from
// the embedded page. BENCH_PROFILE=1 records a CPU profile of each judged phase and prints the
// functions with the most self time.
import { readFileSync, existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { extname, join } from 'node:path';
import { tmpdir } from 'node:os';
import { mkdtempSync, rmSync } from 'node:fs';
// playwright-core is installed for the browser tests (scripts/setup).
import { chromium } from '../../tests/e2e/node_modules/playwright-core/index.mjs';
import { CHROMIUM_ARGS } from '../../tests/e2e/lib.mjs';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
export const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

/** Debian's chromium, headless; a page served from BENCH_PAGE_DIR counts as a loopback page. */
/** Runs `rounds` pairs, the subject then the floor, printing `describe(s, f)` after each; answers
 *  the subject's and the floor's results in round order. */
export async function pairedRounds(rounds, subjectRound, floorRound, describe) {
  const subject = [];
  const floor = [];
  for (let round = 0; round < rounds; round++) {
    const s = await subjectRound();
    const f = await floorRound();
    subject.push(s);
    floor.push(f);
    console.log(`round ${round + 1}: ${describe(s, f)}`);
  }
  return { subject, floor };
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sorvanti-bench-chromium-'));
  const args = [...CHROMIUM_ARGS];
  if (process.env.BENCH_PAGE_DIR) args.push('--disable-features=LocalNetworkAccessChecks');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args,
  });
  return {
    context,
    userDataDir,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/** Routes the page's own files to BENCH_PAGE_DIR when it is set. */
export async function servePageDir(page, origin) {
  const dir = process.env.BENCH_PAGE_DIR;
  if (!dir) return;
  await page.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.startsWith('/__')) return route.continue();
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (!existsSync(file)) return route.continue();
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

/** An invoke of the program's bridge over HTTP. */
export function invoker(origin, token) {
  return async (name, args) => {
    const res = await fetch(`${origin}/__invoke/${name}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const a = await res.json();
    if (!a.ok) throw new Error(String(a.error));
    return a.value;
  };
}

/** Starts recording the page's long tasks (window.__long: durations in ms). */
export async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
  });
}

export const takeLongTasks = (page) => page.evaluate(() => window.__long.splice(0));

/** With BENCH_TRACE set, a timeline trace of `fn`'s run: time per kind of main-thread event. */
export async function traced(page, label, fn) {
  if (!process.env.BENCH_TRACE) return fn();
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  const categories = ['devtools.timeline', 'disabled-by-default-devtools.timeline'];
  if (process.env.BENCH_TRACE === '3') categories.push('disabled-by-default-devtools.timeline.invalidationTracking');
  await cdp.send('Tracing.start', { categories: categories.join(','), transferMode: 'ReportEvents' });
  // BENCH_TRACE_MS=<ms>: only the first <ms> of the run are traced (tracing slows the page down,
  // the start of a run is then traced as it runs untraced).
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    return cdp.send('Tracing.end');
  };
  const limit = Number(process.env.BENCH_TRACE_MS ?? 0);
  const timer = limit > 0 ? setTimeout(end, limit) : null;
  const result = await fn();
  clearTimeout(timer);
  await end();
  await done;
  // The page's main thread: of the renderers' main threads, the one that ran the most script.
  const script = new Map();
  for (const e of events) if (e.name === 'FunctionCall' && e.dur) script.set(`${e.pid}:${e.tid}`, (script.get(`${e.pid}:${e.tid}`) ?? 0) + e.dur);
  const main = events
    .filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    .sort((a, b) => (script.get(`${b.pid}:${b.tid}`) ?? 0) - (script.get(`${a.pid}:${a.tid}`) ?? 0))[0];
  const byName = new Map();
  const tasks = [];
  // The start of the trace: times of the long tasks are from there.
  let first = Infinity;
  for (const e of events) {
    if (!main || e.tid !== main.tid || e.ph !== 'X' || !e.dur) continue;
    first = Math.min(first, e.ts);
    byName.set(e.name, (byName.get(e.name) ?? 0) + e.dur);
    if (e.name === 'RunTask' && e.dur > 50000) tasks.push(e);
  }
  const forced = new Map();
  let layouts = 0;
  for (const e of events) {
    if (!main || e.tid !== main.tid || e.name !== 'Layout' || e.ph !== 'X') continue;
    layouts++;
    const f = e.args?.beginData?.stackTrace?.[0];
    const key = f ? `${f.functionName || '(anon)'}:${f.lineNumber}` : '(rendering)';
    const v = forced.get(key) ?? [0, 0];
    forced.set(key, [v[0] + 1, v[1] + (e.dur ?? 0)]);
  }
  const frames = events.filter((e) => main && e.tid === main.tid && e.name === 'Commit' && e.ph === 'X').length;
  console.error(`trace ${label}: ${layouts} layouts in ${frames} frames; by cause: ${[...forced].sort((a, b) => b[1][1] - a[1][1]).slice(0, 6).map(([k, [n, us]]) => `${k} ${n}x ${(us / 1000).toFixed(0)} ms`).join(', ')}`);
  console.error(`trace ${label}: (inclusive ms per event name)`);
  for (const [k, us] of [...byName].sort((a, b) => b[1] - a[1]).slice(0, 18)) console.error(`  ${(us / 1000).toFixed(1).padStart(8)} ms  ${k}`);
  // What the longest tasks held.
  tasks.sort((a, b) => b.dur - a.dur);
  for (const t of tasks.slice(0, 8)) {
    const inner = new Map();
    for (const e of events) {
      if (e.tid !== main.tid || e.ph !== 'X' || !e.dur || e === t || e.ts < t.ts || e.ts + e.dur > t.ts + t.dur) continue;
      if (['Layout', 'UpdateLayoutTree', 'FunctionCall', 'FireAnimationFrame', 'Paint', 'PrePaint', 'EventDispatch', 'ParseHTML', 'TimerFire', 'HitTest', 'Commit', 'Layerize'].includes(e.name))
        inner.set(e.name, (inner.get(e.name) ?? 0) + e.dur);
    }
    // The thread's own time (tdur) against the wall's: a task far longer than its own time waited for a core.
    console.error(`  long task ${(t.dur / 1000).toFixed(0)} ms (the thread's own ${((t.tdur ?? 0) / 1000).toFixed(0)} ms) ${((t.ts - first) / 1000).toFixed(0)} ms into the trace: ${[...inner].map(([k, v]) => `${k} ${(v / 1000).toFixed(0)}`).join(', ')}`);
    if (process.env.BENCH_TRACE === '3') {
      // The task's work in order, with what marked layout and style dirty (and where from).
      const inTask = events.filter((e) => e.tid === main.tid && e.ts >= t.ts && e.ts <= t.ts + t.dur).sort((a, b) => a.ts - b.ts);
      let marks = new Map();
      const flushMarks = () => {
        for (const [k, n] of marks) console.error(`      ${n}x ${k}`);
        marks = new Map();
      };
      for (const e of inTask) {
        if (e.ph === 'X' && e.dur >= 300 && ['FunctionCall', 'Layout', 'UpdateLayoutTree', 'FireAnimationFrame', 'Paint', 'PrePaint', 'ResizeObserverController::DeliverObservations', 'ProxyMain::BeginMainFrame', 'EventDispatch', 'TimerFire'].includes(e.name)) {
          flushMarks();
          const d = e.args?.data ?? {};
          const b = e.args?.beginData ?? {};
          const extra = e.name === 'Layout' ? `dirty ${b.dirtyObjects}/${b.totalObjects}` : e.name === 'UpdateLayoutTree' ? `elements ${e.args?.elementCount ?? ''}` : `${d.functionName ?? ''} ${String(d.url ?? '').split('/').pop()}:${d.lineNumber ?? ''} ${d.type ?? ''}`;
          console.error(`    ${(e.ts - t.ts) / 1000 | 0} ms ${e.name} ${(e.dur / 1000).toFixed(1)} ms (own ${((e.tdur ?? 0) / 1000).toFixed(1)}) ${extra}`);
        } else if (['LayoutInvalidationTracking', 'StyleRecalcInvalidationTracking', 'ScheduleStyleInvalidationTracking', 'StyleInvalidatorInvalidationTracking'].includes(e.name)) {
          const d = e.args?.data ?? {};
          const f = d.stackTrace?.[0];
          const k = `${e.name.replace('InvalidationTracking', '')} ${d.reason ?? d.invalidationSet ?? ''} ${d.nodeName ?? ''} ${f ? `${f.functionName}:${f.lineNumber}` : ''}`;
          marks.set(k, (marks.get(k) ?? 0) + 1);
        }
      }
      flushMarks();
    }
    if (process.env.BENCH_TRACE === '2') {
      // Its script calls and layouts one by one (what ran, where, how long; how much was laid out).
      for (const e of events) {
        if (e.tid !== main.tid || e.ph !== 'X' || !e.dur || e.dur < 1000 || e.ts < t.ts || e.ts + e.dur > t.ts + t.dur) continue;
        if (e.name === 'FunctionCall' || e.name === 'TimerFire' || e.name === 'FireAnimationFrame') {
          const d = e.args?.data ?? {};
          console.error(`    ${e.name} ${(e.dur / 1000).toFixed(1)} ms ${d.functionName ?? ''} ${String(d.url ?? '').split('/').pop()}:${d.lineNumber ?? ''}`);
        } else if (e.name === 'Layout') {
          const b = e.args?.beginData ?? {};
          console.error(`    Layout ${(e.dur / 1000).toFixed(1)} ms dirty ${b.dirtyObjects}/${b.totalObjects}${b.partialLayout ? ' partial' : ''}`);
        } else if (e.name === 'UpdateLayoutTree') {
          console.error(`    UpdateLayoutTree ${(e.dur / 1000).toFixed(1)} ms elements ${e.args?.elementCount ?? ''}`);
        }
      }
    }
  }
  await cdp.detach();
  return result;
}

/** With BENCH_PROFILE set, a CPU profile of `fn`'s run, summarised on standard error. */
export async function profiled(page, label, fn) {
  if (!process.env.BENCH_PROFILE) return fn();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const result = await fn();
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt.get(n.id) ?? 0));
  }
  if (process.env.BENCH_PROFILE !== '1') {
    // BENCH_PROFILE=<function name>: where the time under that function went (inclusive ms, a tree).
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const total = (n) => (dt.get(n.id) ?? 0) + (n.children ?? []).reduce((a, c) => a + total(byId.get(c)), 0);
    const merged = (nodes) => {
      const m = new Map();
      for (const n of nodes) {
        const f = n.callFrame;
        const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
        const v = m.get(key) ?? { us: 0, kids: [] };
        v.us += total(n);
        v.kids.push(...(n.children ?? []).map((c) => byId.get(c)));
        m.set(key, v);
      }
      return m;
    };
    const roots = profile.nodes.filter((n) => n.callFrame.functionName === process.env.BENCH_PROFILE);
    const all = roots.reduce((a, n) => a + total(n), 0);
    const show = (nodes, depth) => {
      for (const [k, v] of [...merged(nodes)].sort((a, b) => b[1].us - a[1].us)) {
        if (v.us < all * 0.02) continue;
        console.error(`${'  '.repeat(depth)}${(v.us / 1000).toFixed(1).padStart(8)} ms  ${k}`);
        if (depth < 9) show(v.kids, depth + 1);
      }
    };
    console.error(`profile ${label}: under ${process.env.BENCH_PROFILE}`);
    show(roots, 1);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.error(`profile ${label}:`);
  for (const [k, us] of top) console.error(`  ${(us / 1000).toFixed(1).padStart(8)} ms  ${k}`);
  await cdp.detach();
  return result;
}

/** Opens the program's page on the dashboard (onboarding marked done). */
export async function openDashboard(browser, host, origin, viewport = { width: 1180, height: 820 }) {
  const page = await browser.context.newPage();
  await servePageDir(page, origin);
  await page.setViewportSize(viewport);
  await page.goto(host.url);
  await page.waitForSelector('[data-view]');
  await page.evaluate(() => localStorage.setItem('velka.onboardingComplete', '1'));
  await page.reload();
  await page.waitForSelector('[data-view="dashboard"]', { timeout: 90000 });
  return page;
}

/**
 * A floor page of the program's origin (its answer to an unknown path) with `html` put in: it
 * shares none of the page's code, only the origin and so the bridge.
 */
export async function openFloor(browser, origin, html, viewport = { width: 1180, height: 820 }) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.goto(`${origin}/__floor`);
  await page.setContent(html);
  return page;
}

/**
 * Times from a keystroke to the next paint after the page's answer to it, for each character of
 * `text` typed into `selector` (the field is emptied first). Resolves the times in ms.
 */
export async function typeTimed(page, selector, text) {
  await page.fill(selector, '');
  await page.focus(selector);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const times = [];
  for (const ch of text) {
    await page.evaluate(() => {
      window.__key = new Promise((resolve) => {
        const el = document.activeElement;
        const onInput = () => {
          el.removeEventListener('input', onInput);
          const t0 = window.__keyDown;
          // The paint that shows the answer: the frame after the input's own work and its effects.
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        };
        el.addEventListener('input', onInput);
      });
      document.activeElement.addEventListener('keydown', () => (window.__keyDown = performance.now()), { once: true });
    });
    await page.keyboard.type(ch);
    times.push(await page.evaluate(() => window.__key));
  }
  return times;
}
