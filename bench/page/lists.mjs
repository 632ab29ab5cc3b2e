// The workspace picker and the template list with many entries, run by hand (not by CI), on a
// Release build:
//
//   cmake --build build-rel --target sorvanti
//   SORVANTI_PROGRAM=build-rel/sorvanti node bench/page/lists.mjs [entries] [rounds]
//
// A scratch data folder gets a registry of `entries` workspaces (default 500; the starter is one
// of them), `entries` templates, half in the starter workspace, half in the home folder's global
// ones, written as the program's own files before it starts, and a session store of 2,000
// sessions in the starter's folder (bench_generate sessions, beside the program). Subject: the
// dashboard's workspace picker opened with a click, and the templates tab opened with a click,
// each timed from the click to the paint after the rows on screen are in the page (the lists are
// virtual: after the timing the end of each list is scrolled to and its last entry checked); then
// a few characters typed into each filter, each timed from the keystroke to the paint after the
// answer. Then the sessions tab opened with a click (to its newest three sessions, all the tab
// shows), and a switch from another workspace back to the starter through the picker, timed from
// the click on its row to the starter's newest three on screen (the session store filters the
// 2,000 by folder; the switch also starts and connects the workspace's engine). Floor: a page of the same origin that asks
// the program for the same lists through the same bridge, builds one plain element per entry on
// a click, and filters them on each keystroke; for sessions, it lists them, keeps those of the
// folder, sorts them by their last update and builds one element for each of the newest three. Rounds alternate floor
// and subject; medians, the worst keystroke, ratios, the page's longest task and the load
// average are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { invoker, launchBrowser, load, median, openDashboard, openFloor, pairedRounds, profiled, takeLongTasks, traced, typeTimed, watchLongTasks } from './lib.mjs';
import { appProgram, fakeAgentEntry, scratch, startServe } from '../../tests/e2e/lib.mjs';

const ENTRIES = Number(process.argv[2] ?? 500);
const ROUNDS = Number(process.argv[3] ?? 3);
const SESSIONS = 2000;
const generator = process.env.BENCH_GENERATE ?? join(dirname(appProgram), 'bench', 'bench_generate');
// Typed into both filters: each character narrows the list further.
const WORKSPACE_TYPED = 'ject 1';
const TEMPLATE_TYPED = 'note 1';

const WORDS = ['alpha', 'harbor', 'lantern', 'meadow', 'quartz', 'summit', 'willow', 'ember'];
const dirs = scratch();
dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
const appData = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');
mkdirSync(appData, { recursive: true });

// The registry: ENTRIES - 1 local workspaces; the program adds the starter at start.
const workspaces = [];
for (let i = 1; i < ENTRIES; i++) {
  const path = join(dirs.root, 'folders', `project-${i}`);
  mkdirSync(path, { recursive: true });
  workspaces.push({ id: `ws-${i}`, name: `Project ${i} ${WORDS[i % WORDS.length]}`, path, preset: 'minimal', workspaceType: 'local' });
}
writeFileSync(join(appData, 'velka-workspaces.json'), JSON.stringify({ version: 2, activeId: '', workspaces }));

const quote = (s) => JSON.stringify(s);
function writeTemplates(commands, from, to) {
  for (let i = from; i < to; i++) {
    const id = `tpl-${i}`;
    mkdirSync(join(commands, id), { recursive: true });
    const text = `---\nid: ${quote(id)}\ntitle: ${quote(`Release note ${i} ${WORDS[i % WORDS.length]}`)}\ndescription: ${quote(`Drafts the notes of release ${i} from the merged changes.`)}\ncreatedAt: ${1760000000000 + i * 60000}\n---\n\nWrite the release notes of version ${i}: list the merged changes by area, ${WORDS[(i + 3) % WORDS.length]} first.\n`;
    writeFileSync(join(commands, id, 'template.yml'), text);
  }
}
const starterPath = join(appData, 'workspaces', 'starter');
writeTemplates(join(starterPath, '.velka', 'commands'), 0, Math.floor(ENTRIES / 2));
writeTemplates(join(dirs.root, '.velka', 'commands'), Math.floor(ENTRIES / 2), ENTRIES);
execFileSync(generator, ['sessions', appData, String(SESSIONS), '2', starterPath]);
// The last entries of the lists: the registry's last workspace, the oldest global template.
const LAST_WORKSPACE = `ws-${ENTRIES - 1}`;
const LAST_TEMPLATE = `tpl-${Math.floor(ENTRIES / 2)}`;
// The sessions tab and the home tab show the newest three sessions of the workspace.
const RECENT = 3;

const host = await startServe([], dirs, appProgram);
const browser = await launchBrowser();
const origin = host.url.split('#')[0].replace(/\/$/, '');

const FLOOR_PAGE = `<!doctype html><meta charset="utf-8"><body style="font:14px sans-serif">
<button id="open-ws">workspaces</button><button id="open-tpl">templates</button><button id="open-ses">sessions</button>
<input id="filter"><div id="out" style="max-height:70vh;overflow:auto"></div><script>
let items = [];
const out = document.getElementById('out');
const show = (list) => {
  const frag = document.createDocumentFragment();
  for (const x of list) {
    const div = document.createElement('div');
    div.style.padding = '6px';
    div.textContent = x.text;
    frag.appendChild(div);
  }
  out.replaceChildren(frag);
};
document.getElementById('filter').addEventListener('input', (e) => {
  const q = e.target.value.trim().toLowerCase();
  show(q === '' ? items : items.filter((x) => x.search.includes(q)));
});
const call = async (name, args) => {
  const res = await fetch('/__invoke/' + name, { method: 'POST',
    headers: { Authorization: 'Bearer ' + window.token, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const a = await res.json();
  if (!a.ok) throw new Error(String(a.error));
  return a.value;
};
// Resolves the time from the click to the paint after the list is in the page.
window.openTimed = (which) => new Promise((resolve) => {
  document.getElementById(which).addEventListener('click', async () => {
    const started = performance.now();
    if (which === 'open-ws') {
      const reg = await call('workspace_bootstrap', {});
      items = reg.workspaces.map((w) => ({ text: w.name + ' ' + w.path, search: (w.name + ' ' + w.path).toLowerCase() }));
    } else if (which === 'open-ses') {
      const reg = await call('workspace_bootstrap', {});
      const dir = reg.workspaces.find((w) => w.preset === 'starter').path.replace(/\\/+$/, '');
      const all = await call('velka_session_list', {});
      items = all.filter((x) => (x.directory ?? '').replace(/\\/+$/, '') === dir)
        .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0))
        .slice(0, 3)
        .map((x) => ({ text: x.title, search: String(x.title).toLowerCase() }));
    } else {
      const reg = await call('workspace_bootstrap', {});
      const starter = reg.workspaces.find((w) => w.preset === 'starter');
      const [mine, global] = await Promise.all([call('workspace_template_list', { workspacePath: starter.path }), call('global_template_list', {})]);
      items = [...mine, ...global].map((t) => ({ text: t.title + ' ' + t.description, search: (t.title + ' ' + t.description + ' ' + t.prompt).toLowerCase() }));
    }
    show(items);
    requestAnimationFrame(() => setTimeout(() => resolve({ ms: performance.now() - started, rows: out.children.length }), 0));
  }, { once: true });
});
</script>`;

// In the page: from the next click to the paint after the rows matching `selector` fill the
// visible part of the area that scrolls them (or all `count` of them are in).
function armOpen(page, selector, count) {
  return page.evaluate(
    ([sel, n]) => {
      window.__opened = new Promise((resolve) => {
        document.addEventListener(
          'click',
          () => {
            const started = performance.now();
            const filled = () => {
              const rows = document.querySelectorAll(sel);
              if (rows.length === 0) return 0;
              if (rows.length >= n) return rows.length;
              let area = rows[0].parentElement;
              while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
              if (!area) return 0;
              const bottom = Math.min(area.getBoundingClientRect().bottom, innerHeight);
              const last = Math.max(...[...rows].map((r) => r.getBoundingClientRect().bottom));
              return last >= bottom - 1 ? rows.length : 0;
            };
            const poll = () => {
              if (performance.now() - started > 60000) {
                const rows = [...document.querySelectorAll(sel)];
                let area = rows[0]?.parentElement;
                while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
                resolve({ error: `${sel}: ${rows.length} rows after 60 s; area ${area?.className} ${JSON.stringify(area?.getBoundingClientRect())} rows ${rows.map((r) => Math.round(r.getBoundingClientRect().bottom)).join(',')}` });
                return;
              }
              const rows = filled();
              if (rows > 0) {
                setTimeout(() => resolve({ ms: performance.now() - started, rows }), 0);
                return;
              }
              requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          },
          { capture: true, once: true },
        );
      });
    },
    [selector, count],
  );
}

async function opened(page) {
  const o = await page.evaluate(() => window.__opened);
  if (o.error) throw new Error(o.error);
  return o;
}

// Scrolls the area that holds `selector`'s rows to its end, waits for `lastId` there, and
// scrolls back to the top, where the user who opened the list starts typing.
async function reachEnd(page, selector, attr, lastId) {
  await scrolledToEnd(page, selector, attr, lastId);
  await page.evaluate((sel) => {
    let area = document.querySelector(sel)?.parentElement;
    while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
    if (area) area.scrollTop = 0;
  }, selector);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function scrolledToEnd(page, selector, attr, lastId) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const found = await page.evaluate(
      ([sel, a, id]) => {
        const rows = document.querySelectorAll(sel);
        if ([...rows].some((r) => r.getAttribute(a) === id)) return true;
        let area = rows[0]?.parentElement;
        while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
        if (area) area.scrollTop = area.scrollHeight;
        return false;
      },
      [selector, attr, lastId],
    );
    if (found) return;
    await page.waitForTimeout(50);
  }
  throw new Error(`${lastId} not reached at the end of the list`);
}

async function floorRound() {
  const page = await openFloor(browser, origin, FLOOR_PAGE);
  await page.evaluate((t) => (window.token = t), host.token);
  const r = {};
  for (const [which, typed, key] of [['open-ws', WORKSPACE_TYPED, 'ws'], ['open-tpl', TEMPLATE_TYPED, 'tpl'], ['open-ses', null, 'ses']]) {
    await page.fill('#filter', '');
    const opened = page.evaluate((w) => window.openTimed(w), which);
    await page.click(`#${which}`);
    const o = await opened;
    if (o.rows < (key === 'ses' ? RECENT : ENTRIES)) throw new Error(`floor ${which}: ${o.rows} rows`);
    r[`${key}Open`] = o.ms;
    if (typed) r[`${key}Keys`] = await typeTimed(page, '#filter', typed);
  }
  await page.close();
  return r;
}

// Through the picker to the workspace whose row `id` is found by typing `typed`.
async function switchTo(page, typed, id) {
  await page.click('[data-workspace-switch]');
  await page.fill('[data-workspace-search]', typed);
  await page.waitForSelector(`[data-workspace-row="${id}"]`);
}

async function subjectRound() {
  const page = await openDashboard(browser, host, origin);
  page.on('crash', () => console.error('the page crashed'));
  const r = {};
  await page.waitForSelector('[data-workspace-switch]', { timeout: 90000 });
  await page.waitForSelector('[data-connection-state="connected"]', { timeout: 90000 });
  await watchLongTasks(page);
  await armOpen(page, '[data-workspace-row]', ENTRIES);
  await page.click('[data-workspace-switch]');
  const ws = await traced(page, 'picker', () => profiled(page, 'picker', () => opened(page)));
  r.wsOpen = ws.ms;
  r.wsRows = ws.rows;
  r.wsLong = Math.max(0, ...(await takeLongTasks(page)));
  await reachEnd(page, '[data-workspace-row]', 'data-workspace-row', LAST_WORKSPACE);
  await takeLongTasks(page);
  r.wsKeys = await profiled(page, 'picker filter', () => typeTimed(page, '[data-workspace-search]', WORKSPACE_TYPED));
  r.wsShown = await page.locator('[data-workspace-row]').count();
  r.wsLong = Math.max(r.wsLong, ...(await takeLongTasks(page)));
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
  await armOpen(page, '[data-template]', ENTRIES);
  await page.click('[data-tab="templates"]');
  const tpl = await traced(page, 'templates', () => profiled(page, 'templates', () => opened(page)));
  r.tplOpen = tpl.ms;
  r.tplRows = tpl.rows;
  r.tplLong = Math.max(0, ...(await takeLongTasks(page)));
  await reachEnd(page, '[data-template]', 'data-template', LAST_TEMPLATE);
  await takeLongTasks(page);
  r.tplKeys = await profiled(page, 'template filter', () => typeTimed(page, '[data-template-filter]', TEMPLATE_TYPED));
  r.tplShown = await page.locator('[data-template]').count();
  r.tplLong = Math.max(r.tplLong, ...(await takeLongTasks(page)));

  // The sessions tab of the starter: the newest three of its 2,000 sessions.
  await armOpen(page, '[data-session-row]', RECENT);
  await page.click('[data-tab="sessions"]');
  const ses = await traced(page, 'sessions', () => profiled(page, 'sessions', () => opened(page)));
  r.sesOpen = ses.ms;
  r.sesRows = ses.rows;
  r.sesLong = Math.max(0, ...(await takeLongTasks(page)));
  await page.waitForSelector('[data-session-row="session-0"]');
  // Away to a workspace without sessions, then back to the starter.
  await switchTo(page, 'project 1 ', 'ws-1');
  await page.click('[data-workspace-row="ws-1"] button');
  await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: 90000 });
  try {
    // Its own list: the session its connection made, none of the starter's.
    await page.waitForFunction(
      () =>
        document.querySelector('[data-workspace-name]')?.textContent?.startsWith('Project 1 ') &&
        document.querySelector('[data-session-row]') &&
        !document.querySelector('[data-session-row="session-0"]') &&
        !document.querySelector('[data-switch-overlay]'),
      null,
      { timeout: 90000 },
    );
  } catch (e) {
    await page.screenshot({ path: '/tmp/lists_switch.png' });
    throw e;
  }
  const reg = await invoker(origin, host.token)('workspace_bootstrap', {});
  const starter = reg.workspaces.find((w) => w.preset === 'starter').id;
  await page.click('[data-workspace-switch]');
  await page.fill('[data-workspace-search]', 'workspaces/starter');
  const starterRow = `[data-workspace-row="${starter}"]`;
  await page.waitForSelector(starterRow);
  await takeLongTasks(page);
  await armOpen(page, '[data-session-row]', RECENT);
  await page.click(`${starterRow} button`);
  const sw = await traced(page, 'switch', () => profiled(page, 'switch', () => opened(page)));
  r.swOpen = sw.ms;
  r.swLong = Math.max(0, ...(await takeLongTasks(page)));
  await page.close();
  return r;
}

const k = (xs) => `${Math.round(median(xs))}/${Math.round(Math.max(...xs))}`;
const { subject, floor } = await pairedRounds(ROUNDS, subjectRound, floorRound, (s, f) =>
  `picker open ${Math.round(s.wsOpen)} ms (${s.wsRows} rows in the page), keys median/max ${k(s.wsKeys)} ms (${s.wsShown} rows in the page), longest task ${Math.round(s.wsLong)} ms; ` +
      `templates open ${Math.round(s.tplOpen)} ms (${s.tplRows} cards in the page), keys ${k(s.tplKeys)} ms (${s.tplShown} in the page), longest task ${Math.round(s.tplLong)} ms; ` +
      `sessions open ${Math.round(s.sesOpen)} ms (${s.sesRows} rows in the page), longest task ${Math.round(s.sesLong)} ms; switch ${Math.round(s.swOpen)} ms, longest task ${Math.round(s.swLong)} ms; ` +
      `floor: open ${Math.round(f.wsOpen)} / ${Math.round(f.tplOpen)} / ${Math.round(f.sesOpen)} ms, keys ${k(f.wsKeys)} / ${k(f.tplKeys)} ms`,
);
const row = (label, sv, fv) => console.log(`${label}: subject ${Math.round(sv)} ms, floor ${Math.round(fv)} ms, ratio ${(sv / fv).toFixed(2)}`);
console.log(`entries ${ENTRIES} workspaces, ${ENTRIES} templates, ${SESSIONS} sessions; rounds ${ROUNDS}; load average ${load()}`);
row('picker open (click to paint)', median(subject.map((s) => s.wsOpen)), median(floor.map((f) => f.wsOpen)));
row('picker keystroke to paint (median)', median(subject.flatMap((s) => s.wsKeys)), median(floor.flatMap((f) => f.wsKeys)));
row('picker keystroke to paint (worst)', Math.max(...subject.flatMap((s) => s.wsKeys)), Math.max(...floor.flatMap((f) => f.wsKeys)));
row('templates open (click to paint)', median(subject.map((s) => s.tplOpen)), median(floor.map((f) => f.tplOpen)));
row('template keystroke to paint (median)', median(subject.flatMap((s) => s.tplKeys)), median(floor.flatMap((f) => f.tplKeys)));
row('template keystroke to paint (worst)', Math.max(...subject.flatMap((s) => s.tplKeys)), Math.max(...floor.flatMap((f) => f.tplKeys)));
row('sessions tab open (click to paint)', median(subject.map((s) => s.sesOpen)), median(floor.map((f) => f.sesOpen)));
row('switch to the starter (click to its sessions painted; engine start included)', median(subject.map((s) => s.swOpen)), median(floor.map((f) => f.sesOpen)));
console.log(
  `longest task: picker ${Math.round(Math.max(...subject.map((s) => s.wsLong)))} ms, templates ${Math.round(Math.max(...subject.map((s) => s.tplLong)))} ms, ` +
    `sessions tab ${Math.round(Math.max(...subject.map((s) => s.sesLong)))} ms, switch ${Math.round(Math.max(...subject.map((s) => s.swLong)))} ms`,
);
await browser.close();
await host.stop();
dirs.remove();
