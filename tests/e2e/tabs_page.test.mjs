// The scheduler, logs, skills and calendar views served by `sorvanti --serve` with the fake
// agent, in headless chromium, on real data: a workspace registered through the program, a task
// created, run by hand (its run and session shown), paused, resumed and deleted; the program's
// log files read, filtered and cleared; the skills list and the market dialog; the calendar's
// rows from the real turn; the dashboard header's new task on the home and sessions tabs and its
// "New" template on the templates tab, and the newest three sessions on both tabs. Screenshots of
// each view in both themes and languages.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProgram, fakeAgentEntry, dashboardShown, launchBrowser, scratch, startServe } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });

async function call(host, name, args = {}) {
  const res = await fetch(`http://127.0.0.1:${host.port}/__invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const answer = JSON.parse(await res.text());
  if (!answer.ok) throw new Error(`${name}: ${res.status} ${JSON.stringify(answer.error)}`);
  return answer.value ?? null;
}

async function waitFor(fn, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('the dashboard tabs with the fake agent', () => {
  let host;
  let browser;
  let page;
  let folder;
  const errors = [];
  before(async () => {
    const dirs = scratch();
    dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
    host = await startServe([], dirs, appProgram);
    folder = mkdtempSync(join(tmpdir(), 'sorvanti-ws-'));
    await call(host, 'workspace_create', { folderPath: folder, name: 'Alpha', preset: 'starter' });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => d.accept());
    await page.goto(host.url);
    await page.evaluate(() => {
      localStorage.setItem('velka.onboardingComplete', '1');
      localStorage.setItem('velka.themePref', 'light');
    });
    await page.reload();
    await dashboardShown(page, host, 90_000);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  async function shootAll(name) {
    for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
      await page.evaluate(([l, t]) => {
        localStorage.setItem('velka.language', l);
        localStorage.setItem('velka.themePref', t);
      }, [lang, theme]);
      await page.reload();
      await dashboardShown(page, host, 90_000);
      if (name === 'calendar') await page.click('[data-action="open-calendar"]');
      else await page.click(`[data-tab="${name}"]`);
      await page.waitForSelector(`[data-tab-view="${name}"]`);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shots, `browser-${name}-${lang}-${theme}.png`) });
    }
    await page.evaluate(() => {
      localStorage.setItem('velka.language', 'en');
      localStorage.setItem('velka.themePref', 'light');
    });
    await page.reload();
    await dashboardShown(page, host, 90_000);
  }

  test('scheduler: refused fields, create, run by hand with its session, pause, resume, delete', async () => {
    await page.click('[data-tab="scheduler"]');
    await page.waitForSelector('[data-tab-view="scheduler"]');
    await page.click('[data-action="add-task"]');
    await page.fill('[data-field="name"]', 'Morning summary');
    await page.fill('[data-field="prompt"]', 'Say hello');
    await page.fill('[data-field="hour"]', '25');
    await page.waitForSelector('[data-range-error]');
    assert.equal(await page.isDisabled('[data-action="save-task"]'), true, 'an out-of-range hour is refused');
    await page.fill('[data-field="hour"]', '7');
    await page.fill('[data-field="minute"]', '5');
    await page.click('[data-frequency="monthly"]');
    await page.fill('[data-field="dayOfMonth"]', '31');
    assert.equal(await page.textContent('[data-cron]'), '0 5 7 31 * *');
    assert.match(await page.textContent('[data-next-run]'), /^\d{4}\/\d{2}\/31 07:05$/);
    await page.click('[data-action="save-task"]');
    await page.waitForSelector('[data-section="scheduled"] [data-task]');
    const tasks = await call(host, 'scheduler_list');
    assert.equal(tasks.length, 1);
    assert.equal(tasks[0].dayOfMonth, 31);
    await page.click('[data-action="run-now"]');
    const session = await waitFor(
      () => page.$eval('[data-run]', (e) => e.getAttribute('data-session')).catch(() => ''),
      'a run with its session',
    );
    assert.ok(session, 'the run shows its session');
    await waitFor(() => page.$('[data-section="completed"] [data-run]'), 'the run completes', 90_000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await call(host, 'scheduler_list_instances', { taskId: null }))} page: ${await page.innerHTML('[data-tab-view="scheduler"]')}`);
    });
    await page.click('[data-task] [data-action="toggle"]');
    await waitFor(() => page.$('[data-task][data-status="paused"]'), 'paused');
    await page.click('[data-task] [data-action="toggle"]');
    await waitFor(() => page.$('[data-task][data-status="active"]'), 'resumed');
    await page.screenshot({ path: join(shots, 'browser-scheduler-task.png') });
    await page.click('[data-task] [data-action="delete"]');
    await waitFor(async () => !(await page.$('[data-task]')), 'deleted');
    assert.deepEqual(await call(host, 'scheduler_list'), []);
    // its run stays listed
    assert.ok(await page.$('[data-section="completed"] [data-run]'));
  });

  test('calendar: the real turn shows as a row', async () => {
    await page.click('[data-action="open-calendar"]');
    await page.waitForSelector('[data-tab-view="calendar"]');
    try {
      await calendarWalk();
    } finally {
      await page.click('[data-calendar-drawer] > button');
    }
  });

  async function calendarWalk() {
    await waitFor(() => page.$('[data-event]'), 'a calendar row');
    await page.click('[data-view-choice="dayGridMonth"]');
    await waitFor(() => page.$('[data-month-grid] [data-event]'), 'the row in the month grid');
    await page.click('[data-month-grid] [data-event]');
    await page.waitForSelector('[data-event-panel]');
    await page.click('[data-action="next"]');
    await page.click('[data-action="prev"]');
    await waitFor(() => page.$('[data-month-grid] [data-event]'), 'the row again');
    await page.screenshot({ path: join(shots, 'browser-calendar-month.png') });
  }

  test('View Session from a scheduled run and from the calendar opens that session', async () => {
    const shown = (id) =>
      page.waitForSelector(`[data-view="session"] [data-session-title][data-session-id="${id}"]`, { timeout: 30_000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${await page.evaluate(() => JSON.stringify({
          view: document.querySelector('[data-view]')?.getAttribute('data-view'),
          id: document.querySelector('[data-session-title]')?.getAttribute('data-session-id'),
          text: document.body.innerText.slice(0, 800),
        }))}`);
      });
    const back = async () => {
      await page.click('[data-view="session"] [data-back]');
      await page.waitForSelector('[data-view="dashboard"]');
    };
    await page.click('[data-tab="scheduler"]');
    const run = await page.waitForSelector('[data-section="completed"] [data-run]');
    const fromRun = await run.getAttribute('data-session');
    await run.$eval('[data-action="view-session"]', (b) => b.click());
    await shown(fromRun);
    await back();

    await page.click('[data-action="open-calendar"]');
    const event = await waitFor(() => page.$('[data-event]'), 'a calendar row');
    const eventId = await event.getAttribute('data-event');
    const fromEvent = eventId.slice(0, eventId.lastIndexOf(':'));
    // By its id, not the handle: the rows are drawn again when the calendar's load ends, which
    // can fall between finding the row and the click.
    await page.locator(`[data-event="${eventId}"]`).first().click();
    await page.click('[data-event-panel] [data-action="view-session"]');
    await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
    await shown(fromEvent);
    await back();
  });

  test('logs: program log files read, filtered and cleared', async () => {
    await page.click('[data-tab="logs"]');
    await page.click('[data-source="backend"]');
    const file = await page.waitForSelector('[data-log-file]', { timeout: 30_000 });
    await file.click();
    await page.waitForSelector('[data-log-line]');
    const all = await page.textContent('[data-line-count]');
    await page.fill('[data-log-search]', 'zzzz-nothing-matches');
    await waitFor(async () => !(await page.$('[data-log-line]')), 'the filter empties the list');
    await page.fill('[data-log-search]', '');
    await waitFor(async () => (await page.textContent('[data-line-count]').catch(() => '')) === all, 'the filter cleared');
    await page.click('[data-action="clear-logs"]');
    await waitFor(async () => !(await page.$('[data-log-line]')), 'cleared');
  });

  test('skills: the list of the workspace, and the market dialog', async () => {
    await page.click('[data-tab="skills"]');
    await page.waitForSelector('[data-tab-view="skills"]');
    await waitFor(() => page.$('[data-skills-status], [data-skill]'), 'the workspace skills list');
    // A skill imported (the folder picker is the desktop's, so through the program's command),
    // shown after Refresh, and removed through the view.
    const source = mkdtempSync(join(tmpdir(), 'sorvanti-skill-'));
    const skillDir = join(source, 'note-taker');
    mkdirSync(skillDir);
    writeFileSync(join(skillDir, 'SKILL.md'), '---\nname: note-taker\n---\nTakes notes.\n');
    const imported = await call(host, 'import_skill', { projectDir: folder, sourceDir: skillDir, overwrite: false });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    await page.click('[data-action="refresh-skills"]');
    await page.waitForSelector('[data-skill="note-taker"]');
    await page.click('[data-skill="note-taker"] [data-action="uninstall"]');
    await page.click('[data-action="confirm-uninstall"]');
    await waitFor(async () => !(await page.$('[data-skill="note-taker"]')), 'the skill removed');
    await page.click('[data-action="browse-market"]');
    await page.waitForSelector('[data-dialog="market"]');
    // The program fetches the market's list; the maker's host does not answer here, so the
    // dialog offers Retry (skills_market.test.mjs runs a market of its own).
    await waitFor(async () => /Retry/.test(await page.textContent('[data-dialog="market"]')), 'the market answer');
    await page.screenshot({ path: join(shots, 'browser-skills-market.png') });
    await page.keyboard.press('Escape');
  });

  test('the header starts a task on home and sessions and a template on templates; sessions lists the newest three', async () => {
    const header = '[data-dashboard-header]';
    const newTask = `${header} [data-new-task]:not([disabled])`;
    const rowIds = (scope) => page.$$eval(`${scope} [data-session-row]`, (rows) => rows.map((r) => r.getAttribute('data-session-row')));
    // A new task from the header of a tab: the session view shows a session not seen before, and
    // back on the dashboard (the tab is then "sessions") it is the first row.
    const made = [];
    const startTask = async (tab) => {
      await page.click(`[data-tab="${tab}"]`);
      await page.click(newTask, { timeout: 60_000 });
      await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: 60_000 });
      const id = await waitFor(() => page.getAttribute('[data-session-title]', 'data-session-id').catch(() => null), 'the new session');
      assert.ok(!made.includes(id), `${id} is new`);
      made.unshift(id);
      await page.click('[data-view="session"] [data-back]');
      await page.waitForSelector('[data-view="dashboard"]');
      await page.click('[data-tab="sessions"]');
      await waitFor(async () => (await rowIds('[data-sessions-tab]'))[0] === id, 'the new session first', 30_000);
    };
    for (const tab of ['sessions', 'home', 'sessions', 'home']) await startTask(tab);
    // More sessions than the section shows: the newest three, newest first, on both tabs.
    await waitFor(async () => JSON.stringify(await rowIds('[data-sessions-tab]')) === JSON.stringify(made.slice(0, 3)), 'the newest three', 30_000)
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify({ rows: await rowIds('[data-sessions-tab]'), made })}`));
    await page.click('[data-tab="home"]');
    await page.waitForSelector('[data-tab-body="home"]');
    assert.deepEqual(await rowIds('[data-recent-sessions]'), made.slice(0, 3));
    // The quick prompt follows the same rule as the header's button, and the settings tab reports
    // the connection as the header does.
    assert.equal(await page.isDisabled('[data-quick-prompt]'), false);
    await page.fill('[data-quick-prompt]', 'x');
    assert.equal(await page.isDisabled('[data-quick-run]'), false);
    await page.fill('[data-quick-prompt]', '');
    await page.click('[data-tab="settings"]');
    assert.match(await page.textContent('[data-connection-status]'), /^Connected · \S+/);

    // Templates: "New" in the header instead of the new task; it opens an empty editor.
    await page.click('[data-tab="templates"]');
    await page.waitForSelector(`${header} [data-header-new-template]`);
    assert.equal(await page.$(`${header} [data-new-task]`), null);
    assert.equal((await page.textContent(`${header} [data-header-new-template]`)).trim(), 'New');
    await page.click(`${header} [data-header-new-template]`);
    await page.waitForSelector('[data-modal="template-editor"]');
    await page.fill('[data-template-title-input]', 'Left over');
    await page.fill('[data-template-prompt-input]', 'A draft not saved');
    await page.click('[data-template-scope="global"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached' });
    await page.click(`${header} [data-header-new-template]`);
    await page.waitForSelector('[data-modal="template-editor"]');
    const fields = await page.$$eval('[data-modal="template-editor"] input:not([type]), [data-modal="template-editor"] input[type="text"], [data-modal="template-editor"] textarea', (els) => els.map((e) => e.value));
    assert.ok(fields.length >= 3, JSON.stringify(fields));
    assert.deepEqual(fields, fields.map(() => ''));
    assert.equal(await page.getAttribute('[data-template-scope="workspace"]', 'aria-pressed'), 'true');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached' });

    // The header in both themes and languages, with the connection status of developer mode.
    for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
      await page.evaluate(([l, t]) => {
        localStorage.setItem('velka.language', l);
        localStorage.setItem('velka.themePref', t);
        localStorage.setItem('developer-mode', 'true');
      }, [lang, theme]);
      await page.reload();
      await page.waitForSelector(newTask, { timeout: 90_000 });
      await page.waitForSelector(`${header} [data-header-status]`);
      await page.screenshot({ path: join(shots, `browser-dashboard-header-${lang}-${theme}.png`) });
    }
    await page.evaluate(() => {
      localStorage.setItem('velka.language', 'en');
      localStorage.setItem('velka.themePref', 'light');
      localStorage.removeItem('developer-mode');
    });
    await page.reload();
    await dashboardShown(page, host, 90_000);
  });

  test('screenshots of each view in both themes and languages', async () => {
    for (const name of ['scheduler', 'logs', 'skills', 'calendar']) await shootAll(name);
    assert.deepEqual(errors, []);
  });
});
