// Helpers of the browser tests: the test host program in --serve mode and Debian's chromium.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const binaryDir = process.env.SORVANTI_BINARY_DIR ?? join(import.meta.dirname, '../../build');
export const hostProgram = process.env.SORVANTI_TEST_HOST ?? join(binaryDir, 'sorvanti_test_host');
export const appProgram = process.env.SORVANTI_PROGRAM ?? join(binaryDir, 'sorvanti');
const sourceDir = process.env.SORVANTI_SOURCE_DIR ?? join(import.meta.dirname, '../..');
export const fakeAgentEntry = join(sourceDir, 'tests/fake-agent/bin/velka.js');

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A private home, data and runtime folder for one test.
export function scratch() {
  const root = mkdtempSync(join(tmpdir(), 'sorvanti-e2e-'));
  return {
    root,
    env: {
      ...process.env,
      HOME: root,
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CACHE_HOME: join(root, 'cache'),
      XDG_RUNTIME_DIR: root,
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

// A scratch folder for the program with the fake agent as the Velka CLI (VELKA_BIN_PATH), which
// writes down what it does to agent.jsonl there (`agentRecords`). Options:
//   scenario           the fake agent's scenario for every turn
//   agent: false       no Velka CLI at all (no VELKA_BIN_PATH, not even one of the test's own)
//   onlyByBinPath      no folder of the fake agent on PATH, so that a start that looked only
//                      there would fail
//   opener             a stand-in `xdg-open` first on PATH, which writes each call's arguments as
//                      a line to `dirs.opened` instead of handing them to a file manager
export function agentDirs({ scenario, agent = true, onlyByBinPath = false, opener = false } = {}) {
  const dirs = scratch();
  if (!agent) {
    delete dirs.env.VELKA_BIN_PATH;
    return dirs;
  }
  dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
  dirs.env.FAKE_AGENT_RECORD = join(dirs.root, 'agent.jsonl');
  if (scenario) dirs.env.FAKE_AGENT_SCENARIO = scenario;
  if (onlyByBinPath) {
    dirs.env.PATH = (dirs.env.PATH ?? '')
      .split(':')
      .filter((d) => d !== '' && !d.includes('fake-agent'))
      .join(':');
  }
  if (opener) {
    const bin = join(dirs.root, 'bin');
    mkdirSync(bin, { recursive: true });
    dirs.opened = join(dirs.root, 'xdg-open.log');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${dirs.opened}'\n`, { mode: 0o755 });
    dirs.env.PATH = `${bin}:${dirs.env.PATH}`;
  }
  return dirs;
}

// agentDirs({ onlyByBinPath: true }) whose CLI is a link to the fake agent at `dirs.cli`, which a
// test can take away and put back while the program runs (nothing on PATH stands in for it).
export function removableCliDirs() {
  const dirs = agentDirs({ onlyByBinPath: true });
  dirs.cli = join(dirs.root, 'velka.js');
  symlinkSync(fakeAgentEntry, dirs.cli);
  dirs.env.VELKA_BIN_PATH = dirs.cli;
  return dirs;
}

// What the fake agents of `host` (started with agentDirs) wrote down so far, in order.
export const agentRecords = (host) =>
  readFileSync(host.dirs.env.FAKE_AGENT_RECORD, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));

// One command of the program over the served page's bridge, as the page calls it: its answer, or
// an error naming the command and the refusal.
export async function callCommand(host, name, args = {}) {
  const res = await fetch(`http://127.0.0.1:${host.port}/__invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const answer = JSON.parse(await res.text());
  if (!answer.ok) throw new Error(`${name}: ${res.status} ${JSON.stringify(answer.error)}`);
  return answer.value ?? null;
}

// The steps a test takes on the session screen, each waiting at most `timeout` ms:
//   newTask(page)            New task in the dashboard's header, until the session's composer is ready
//                            and the empty conversation shows (`{ empty: false }`: the composer only)
//   send(page, text)         types `text` into the composer and sends it with Enter
//   waitText(page, needle)   until the message area's text holds `needle`
//   waitIdle(page)           until the turn has ended and its answer is laid out: the answer's
//                            closed Markdown blocks are parsed a few at a time, so no
//                            [data-pending-block] may be left
//   until(fn, what)          polls `fn` until it gives a value, and answers it
export function sessionSteps(timeout = 90_000) {
  async function newTask(page, { empty = true } = {}) {
    await page.click('[data-tab="sessions"]');
    await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout });
    await page.click('[data-dashboard-header] [data-new-task]');
    try {
      await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout });
    } catch (e) {
      throw new Error(`the session did not open after New task: ${JSON.stringify(await whereThePageIs(page))}`, { cause: e });
    }
    if (empty) await page.waitForSelector('[data-ready]', { timeout });
  }

  async function send(page, text) {
    await page.fill('[data-prompt]', text);
    await page.press('[data-prompt]', 'Enter');
  }

  async function waitText(page, needle, wait = timeout) {
    await page.waitForFunction(
      (n) => (document.querySelector('[data-message-area]')?.textContent ?? '').includes(n),
      needle,
      { timeout: wait },
    );
  }

  async function waitIdle(page) {
    await page.waitForSelector('[data-send]', { timeout });
    await page.waitForFunction(
      () => !document.querySelector('[data-stop]') && !document.querySelector('[data-pending-block]'),
      null,
      { timeout },
    );
  }

  async function until(fn, what = 'a condition') {
    const end = Date.now() + timeout;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`not in time: ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  return { newTask, send, waitText, waitIdle, until };
}

// Starts a program (the test host unless told) with --serve; resolves once it has printed its
// address. It runs in the working folder `dirs.cwd` when that is set, else in the test's. With
// `descriptorLimit`, the program runs under that limit of open descriptors (soft and hard, so
// that it cannot raise it); with `softDescriptorLimit`, under that soft limit.
export async function startServe(
  extraArgs = [],
  dirs = scratch(),
  program = hostProgram,
  { descriptorLimit, softDescriptorLimit } = {},
) {
  const args = ['--serve', ...extraArgs];
  const stdio = ['ignore', 'pipe', 'pipe'];
  const ulimit = descriptorLimit ? `-n ${Number(descriptorLimit)}` : softDescriptorLimit ? `-Sn ${Number(softDescriptorLimit)}` : null;
  const child = ulimit
    ? spawn('/bin/sh', ['-c', `ulimit ${ulimit} && exec "$0" "$@"`, program, ...args], { env: dirs.env, stdio, cwd: dirs.cwd })
    : spawn(program, args, { env: dirs.env, stdio, cwd: dirs.cwd });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line in time; stderr: ${stderr}`)), 30000);
    // The address line comes once start-up has succeeded, after the set-up's log lines.
    const onLine = (l) => {
      if (!l.startsWith('Serving the interface at ')) return;
      lines.off('line', onLine);
      clearTimeout(timer);
      resolve(l);
    };
    lines.on('line', onLine);
    child.once('exit', (code) => reject(new Error(`host ended with ${code}: ${stderr}`)));
  });
  const m = /^Serving the interface at http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+)$/.exec(first);
  if (!m) throw new Error(`unexpected first line: ${first}`);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    url: first.slice('Serving the interface at '.length),
    port: Number(m[1]),
    token: m[2],
    dirs,
    exited,
    stderr: () => stderr,
    // Resolves once the program's standard error matches `pattern`.
    async waitStderr(pattern, timeout = 30000) {
      const until = Date.now() + timeout;
      while (!pattern.test(stderr)) {
        if (Date.now() > until) throw new Error(`no ${pattern} on standard error in time: ${stderr}`);
        await new Promise((res) => setTimeout(res, 50));
      }
    },
    async stop() {
      child.kill('SIGTERM');
      const end = await exited;
      dirs.remove();
      return end;
    },
  };
}

// The end of the newest log file the program wrote under its scratch folder.
export function newestLogTail(root, chars = 6000) {
  try {
    const logs = readdirSync(root, { recursive: true })
      .filter((f) => String(f).endsWith('.log'))
      .map((f) => join(root, String(f)))
      .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
    return logs.length ? `${logs[0]}: ${readFileSync(logs[0], 'utf8').slice(-chars)}` : '(no log file)';
  } catch (e) {
    return `(unreadable: ${e})`;
  }
}

// Where a page stands, for a failure's message: its view, its sign-in state, the New task
// button's state where there is one, and the start of its text (an error line says why).
export async function whereThePageIs(page) {
  return page
    .evaluate(() => {
      const newTask = document.querySelector('[data-dashboard-header] [data-new-task]') ?? document.querySelector('[data-new-task]');
      return {
        view: document.querySelector('[data-view]')?.getAttribute('data-view'),
        auth: document.querySelector('[data-auth]')?.getAttribute('data-auth'),
        newTask: newTask ? { disabled: newTask.hasAttribute('disabled'), title: newTask.getAttribute('title') } : null,
        text: (document.body?.innerText ?? '').slice(0, 600),
      };
    })
    .catch((err) => ({ unreadable: String(err) }));
}

// Waits until the page shows `view` ("dashboard", "onboarding"...). When it does not in time, the
// error says where the page stopped instead (its view, the sign-in state, its text), what it
// threw, and the end of the program's standard error and log, so that a slow or failed start
// shows its cause (an agent that ended at start, for one, with what it said).
export async function viewShown(page, host, view, timeout = 90_000) {
  const thrown = [];
  const onError = (e) => thrown.push(String(e));
  page.on('pageerror', onError);
  try {
    await page.waitForSelector(`[data-view="${view}"]`, { timeout });
  } catch (e) {
    const where = await whereThePageIs(page);
    throw new Error(
      `the ${view} view did not show: ${JSON.stringify(where)}; page errors: ${JSON.stringify(thrown)}; ` +
        `program's standard error (end): ${host?.stderr?.().slice(-4000) ?? '(none)'}; ` +
        `program's log (end): ${host ? newestLogTail(host.dirs.root) : '(none)'}`,
      { cause: e },
    );
  } finally {
    page.off('pageerror', onError);
  }
}

/** Loads the page again and waits until its own start has connected the workspace and is over.
 *  That start checks the CLI and then connects the newest session of the folder; on a busy machine
 *  it can come seconds after the dashboard shows, which says connected while the start still loads
 *  the sessions and templates under the overlay that says the workspace is being opened. */
export async function reloadSettled(page, timeout = 90_000) {
  // Once the new document has replaced the old one: a connect of the old one's start is not it.
  await page.reload({ waitUntil: 'commit' });
  await page.waitForResponse((r) => r.url().includes('/__invoke/velka_connect'), { timeout });
  await page.waitForSelector('[data-switch-overlay]', { state: 'detached', timeout });
}

export async function dashboardShown(page, host, timeout = 90_000) {
  await viewShown(page, host, 'dashboard', timeout);
}

// Makes a workspace called `name` in a fresh folder of its own.
export async function makeWorkspace(host, name) {
  await callCommand(host, 'workspace_create', { folderPath: mkdtempSync(join(tmpdir(), 'sorvanti-ws-')), name, preset: 'starter' });
}

// Opens the served page in a new tab at `size` and waits until it shows a view; `errors` collects
// what the page throws.
export async function newTab(browser, host, size = { width: 1180, height: 820 }) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize(size);
  await page.goto(host.url);
  await page.waitForSelector('[data-view]');
  return { page, errors };
}

// Opens the served page in a new tab at `size`, past onboarding, in `lang` and `theme`, and waits
// for the dashboard; `errors` collects what the page throws.
export async function openPage(browser, host, { lang = 'en', theme = 'light', size = { width: 1180, height: 820 } } = {}) {
  const { page, errors } = await newTab(browser, host, size);
  await page.evaluate(
    ([lang, theme]) => {
      localStorage.setItem('velka.onboardingComplete', '1');
      localStorage.setItem('velka.language', lang);
      localStorage.setItem('velka.themePref', theme);
    },
    [lang, theme],
  );
  await page.reload();
  await dashboardShown(page, host, 90_000);
  return { page, errors };
}

// Starts the program (`appProgram`, in the folders `makeDirs()` gives: agentDirs() unless told) with
// --serve and a browser before the tests of the enclosing describe, and ends both after them. The
// answer's `host` and `browser` are set once they have started.
export function serveWithBrowser(makeDirs = () => agentDirs(), args = []) {
  const run = { host: null, browser: null };
  before(async () => {
    run.host = await startServe(args, makeDirs(), appProgram);
    run.browser = await launchBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.host?.stop();
  });
  return run;
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'sorvanti-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Every element with text of its own that is drawn: its text colour against the background
// it is drawn on (the colours of its ancestors laid over each other), as a contrast ratio.
// Colours are read back from a canvas, so any CSS colour form counts the same.
export function contrastReport() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    let out = [255, 255, 255, 1];
    for (const layer of layers.reverse()) out = over(layer, out);
    return out;
  };
  const luminance = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const results = [];
  for (const el of document.body.querySelectorAll('*')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (!own || el.getClientRects().length === 0) continue;
    if (el.closest('[disabled], [aria-disabled="true"]')) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden') continue;
    const bg = background(el);
    const fg = over(rgba(style.color), bg);
    const [l1, l2] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const ratio = (l1 + 0.05) / (l2 + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    results.push({ text: el.textContent.trim().slice(0, 40), ratio: Math.round(ratio * 100) / 100, need: large ? 3 : 4.5 });
  }
  return results;
}

export async function assertContrast(page, label) {
  const results = await page.evaluate(contrastReport);
  assert.ok(results.length >= 3, `${label}: texts found`);
  const low = results.filter((r) => r.ratio < r.need);
  assert.deepEqual(low, [], `${label}: texts below their contrast`);
}

// The page's content security policy refuses added script elements; an evaluated script is
// the browser's own and passes.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** Waits until the page's animations and transitions that end have ended (a dialog's fade, a
 *  panel's slide; a spinner's or a pulse's endless one is not waited for), so that what is
 *  checked or photographed is the settled page. */
export async function settled(page, timeout = 90_000) {
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
    null,
    { timeout },
  );
}

// Runs axe-core over the whole document as it stands (its WCAG 2 A/AA rules and best practices)
// and fails with each violation's rule, its help text and the elements it names.
export async function expectNoAxeViolations(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      help: v.help,
      nodes: v.nodes.slice(0, 6).map((n) => `${n.target.join(' ')}${n.failureSummary ? `: ${n.failureSummary.split('\n').slice(1, 2).join('').trim()}` : ''}`),
      count: v.nodes.length,
    }));
  });
  assert.deepEqual(violations, [], `${label}: axe-core violations`);
}

// Whether this machine lets a test mount a tmpfs in a user namespace of its own (asked by the
// tests that need it, not by every file that loads these helpers).
export const namespacesAllowed = () => spawnSync('unshare', ['--user', '--map-root-user', '--mount', 'true']).status === 0;

/**
 * Writes a script that runs the program with its data folder (XDG_DATA_HOME) on a small disk of
 * its own: the folder is copied into a 32 MiB tmpfs mounted over it, in a user and mount namespace
 * only the program sees, and the tmpfs is filled but for `room` (a size for `truncate -s`, "2M";
 * none leaves it full). Without `after` the shell becomes the program. With it, the program runs
 * as the shell's child: its process id goes to `<stage>.pid`, SIGTERM is handed on to it, and once
 * it has ended what its disk holds, without the filler, is copied to the stage folder ("stage");
 * "back" then puts that copy in place of the real folder, as if the disk itself had been cleared
 * up. Answers the script and the stage folder.
 */
export function onADiskOfItsOwn(dirs, name, { room = '', after = '' } = {}) {
  const script = join(dirs.root, `${name}.sh`);
  const stage = join(dirs.root, name);
  writeFileSync(
    script,
    `#!/bin/sh
exec unshare --user --map-root-user --mount /bin/sh -c '
set -e
data="$1"; stage="$2"; program="$3"; room="$4"; after="$5"; shift 5
rm -rf "$stage"; mkdir -p "$stage"; cp -a "$data/." "$stage/"
mount -t tmpfs -o size=32m tmpfs "$data"
cp -a "$stage/." "$data/"
dd if=/dev/zero of="$data/filler" bs=65536 2>/dev/null || true
[ -z "$room" ] || truncate -s "-$room" "$data/filler"
[ -n "$after" ] || exec "$program" "$@"
"$program" "$@" &
pid=$!
echo $pid > "$stage.pid"
trap "kill -TERM \\$pid" TERM INT
wait $pid || wait $pid || true
rm -f "$data/filler"; rm -rf "$stage"; mkdir -p "$stage"; cp -a "$data/." "$stage/"
[ "$after" = back ] || exit 0
umount "$data"
rm -rf "$data"; mkdir -p "$data"; cp -a "$stage/." "$data/"
rm -rf "$stage"' sh '${dirs.env.XDG_DATA_HOME}' '${stage}' '${appProgram}' '${room}' '${after}' "$@"
`,
    { mode: 0o755 },
  );
  return { script, stage };
}

// Scrolls the area of `selector` by a pixel (up, or down when it is at its top) and, in the frame
// its scroll event has been handled in, presses the middle of `target` with the mouse: a press
// right after a scroll, while a virtual list still counts as scrolling.
export async function pressWhileScrolling(page, selector, target) {
  const box = await page.evaluate(
    async ([sel, tgt]) => {
      let area = document.querySelector(sel);
      while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
      if (!area || area.scrollHeight <= area.clientHeight) throw new Error(`nothing to scroll around ${sel}`);
      const scrolled = new Promise((r) => area.addEventListener('scroll', r, { once: true }));
      area.scrollTop += area.scrollTop > 0 ? -1 : 1;
      await scrolled;
      return document.querySelector(tgt).getBoundingClientRect().toJSON();
    },
    [selector, target],
  );
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}
