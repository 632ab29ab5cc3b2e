// The scheduler, logs, skills and calendar views served by `sorvanti --serve` with the fake
// agent, in headless chromium, on real data: a workspace registered through the program, a task
// created, run by hand (its run and session shown), paused, resumed and deleted; the program's
// log files read, filtered and cleared; the skills list and the market dialog; the calendar's
// rows from the real turn, a busy day's more links, the drawer keeping its month, and the week and
// day grids under the header's boxes (each box control pressable, one box at a time), a block in
// front read whole, a long title kept in its panel, the grid's first scroll at the present and its
// height down to the drawer's bottom; the dashboard header's new task on the home and sessions
// tabs and its "New" template on the templates tab, and the newest three sessions on both tabs.
// Screenshots of each view in both themes and languages.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, before, describe, test } from 'node:test';
import { agentDirs, callCommand as call, dashboardShown, expectNoAxeViolations, serveWithBrowser, settled } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });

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
  // The stand-in xdg-open writes down what it was asked to open, instead of a file manager.
  const run = serveWithBrowser(() => agentDirs({ opener: true }));
  let host;
  let page;
  let folder;
  let dirs;
  let opened;
  const errors = [];
  before(async () => {
    host = run.host;
    dirs = host.dirs;
    opened = dirs.opened;
    folder = mkdtempSync(join(tmpdir(), 'sorvanti-ws-'));
    await call(host, 'workspace_create', { folderPath: folder, name: 'Alpha', preset: 'starter' });
    page = await run.browser.context.newPage();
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
  // A test that failed with the calendar drawer open leaves it to the next: each starts on the
  // plain dashboard.
  afterEach(async () => {
    if (!page) return;
    // Escape closes a pop-over or the event panel first, then the drawer.
    for (let i = 0; i < 4 && (await page.$('[data-calendar-drawer]')); i++) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-calendar-drawer]', { state: 'detached', timeout: 3000 }).catch(() => undefined);
    }
    if (await page.$('[data-calendar-drawer]')) await page.click('[data-calendar-drawer] > button');
    await page.waitForSelector('[data-calendar-drawer]', { state: 'detached', timeout: 30_000 });
  });

  // The page loaded again and connected, so that the header's new task does not turn on (and
  // fade in) under the next test's checks.
  async function reloaded() {
    await page.reload();
    await dashboardShown(page, host, 90_000);
    await page.waitForFunction(
      () =>
        document.querySelector('[data-connection-state="connected"]') &&
        !document.querySelector('[data-dashboard-header] [data-new-task][disabled]'),
      null,
      { timeout: 90_000 },
    );
  }

  // The page loaded again in a language and theme, chosen as the settings keep them; connected,
  // so that the header's new task does not turn on (and fade in) under the checks.
  async function showPageIn(lang, theme) {
    await page.evaluate(([l, t]) => {
      localStorage.setItem('velka.language', l);
      localStorage.setItem('velka.themePref', t);
    }, [lang, theme]);
    await reloaded();
  }

  async function shootAll(name) {
    for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
      await showPageIn(lang, theme);
      if (name === 'calendar') await page.click('[data-action="open-calendar"]');
      else await page.click(`[data-tab="${name}"]`);
      await page.waitForSelector(`[data-tab-view="${name}"]`);
      await settled(page);
      await page.screenshot({ path: join(shots, `browser-${name}-${lang}-${theme}.png`) });
      await expectNoAxeViolations(page, `${name}, ${lang}, ${theme}`);
    }
    await page.evaluate(() => {
      localStorage.setItem('velka.language', 'en');
      localStorage.setItem('velka.themePref', 'light');
    });
    await page.reload();
    await dashboardShown(page, host, 90_000);
  }

  test('scheduler: refused fields, create, run by hand with its session, pause, resume, delete', async () => {
    // The tab's list of workspaces held back: Create Task pressed before it comes says so.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/__invoke/workspace_bootstrap', async (route) => {
      await held;
      await route.continue();
    });
    await page.click('[data-tab="scheduler"]');
    await page.waitForSelector('[data-tab-view="scheduler"]');
    await page.click('[data-action="add-task"]');
    await page.fill('[data-field="name"]', 'Morning summary');
    await page.fill('[data-field="prompt"]', 'Say hello');
    await page.click('[data-action="save-task"]');
    assert.equal((await (await page.waitForSelector('[data-save-error]')).textContent()).trim(), 'Please select a workspace');
    await settled(page);
    await expectNoAxeViolations(page, 'the task editor saved before its workspaces came');
    release();
    await page.waitForFunction(() => document.querySelector('[data-dialog="task-editor"] [data-field="workspace"]')?.value);
    await page.unroute('**/__invoke/workspace_bootstrap');
    assert.equal((await call(host, 'scheduler_list')).length, 0, 'nothing was saved');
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

  const taskInput = (name, workspacePath) => ({
    input: {
      name, workspaceId: 'gone-ws', workspacePath, workspaceName: 'Gone', userPrompt: 'Say hello', frequency: 'daily',
      timeHour: 3, timeMinute: 0, retryEnabled: true, retryCount: 3,
    },
  });
  const showScheduler = async () => {
    await page.click('[data-tab="logs"]');
    await page.click('[data-tab="scheduler"]');
    await page.waitForSelector('[data-tab-view="scheduler"]');
  };

  test('scheduler: Run Now on a task whose folder is gone says why', async () => {
    const gone = mkdtempSync(join(tmpdir(), 'sorvanti-gone-'));
    const task = await call(host, 'scheduler_create', taskInput('Folder gone', gone));
    rmSync(gone, { recursive: true, force: true });
    try {
      await showScheduler();
      await page.click(`[data-task="${task.id}"] [data-action="run-now"]`);
      await page.waitForSelector('[data-scheduler-error]');
      assert.equal((await page.textContent('[data-scheduler-error]')).trim(), `The task's workspace folder no longer exists: ${gone}`);
      assert.equal(await page.isDisabled(`[data-task="${task.id}"] [data-action="run-now"]`), false, 'the button is usable again');
    } finally {
      await call(host, 'scheduler_delete', { taskId: task.id });
    }
  });

  test('scheduler: a new task opens empty on its name after an edit was cancelled, its time fields named apart', async () => {
    const task = await call(host, 'scheduler_create', { input: { ...taskInput('Nightly digest', folder).input, userPrompt: 'Sum up the day' } });
    const editor = '[data-dialog="task-editor"]';
    const fields = () => page.$$eval(`${editor} :is([data-field="name"], [data-field="prompt"])`, (es) => es.map((e) => e.value));
    const nameFocused = () => page.waitForFunction((sel) => document.activeElement?.matches(`${sel} [data-field="name"]`), editor);
    try {
      await showScheduler();
      await page.click(`[data-task="${task.id}"] [data-action="edit"]`);
      await page.waitForSelector(editor);
      await nameFocused();
      assert.deepEqual(await fields(), ['Nightly digest', 'Sum up the day']);
      await page.click(`${editor} button:has-text("Cancel")`);
      await page.waitForSelector(editor, { state: 'detached' });

      await page.click('[data-action="add-task"]');
      await page.waitForSelector(editor);
      await nameFocused();
      assert.match(await page.textContent(`${editor} h2`), /New Scheduled Task/);
      assert.deepEqual(await fields(), ['', ''], 'the cancelled task is not offered as the new one');
      const names = await page.$$eval(`${editor} [data-field="hour"], ${editor} [data-field="minute"]`, (es) => es.map((e) => e.getAttribute('aria-label')));
      assert.deepEqual(names, ['Hour', 'Minute']);
      // What is typed for a new task is still there when it is opened again.
      await page.fill(`${editor} [data-field="name"]`, 'Weekly report');
      await page.click(`${editor} button:has-text("Cancel")`);
      await page.waitForSelector(editor, { state: 'detached' });
      await page.click('[data-action="add-task"]');
      await page.waitForSelector(editor);
      assert.deepEqual(await fields(), ['Weekly report', '']);
      await page.fill(`${editor} [data-field="name"]`, '');
      await page.keyboard.press('Escape');
      await page.waitForSelector(editor, { state: 'detached' });
      assert.equal((await call(host, 'scheduler_list')).length, 1, 'no copy of the task was made');
    } finally {
      await call(host, 'scheduler_delete', { taskId: task.id });
    }
  });

  test('scheduler: the editor fits the window, with its time fields narrow and the retry count whole', async () => {
    await showScheduler();
    for (const [width, height] of [[1180, 860], [1024, 820]]) {
      await page.setViewportSize({ width, height });
      await page.click('[data-action="add-task"]');
      await page.waitForSelector('[data-dialog="task-editor"]');
      const save = await page.$eval('[data-action="save-task"]', (b) => b.getBoundingClientRect().bottom);
      assert.ok(save <= height, `the save button is in view at ${width}x${height} (bottom ${save})`);
      for (const f of ['hour', 'minute']) {
        const w = await page.$eval(`[data-field="${f}"]`, (e) => e.getBoundingClientRect().width);
        assert.ok(w < 120, `the ${f} field keeps its width (${w} px)`);
      }
      const retry = await page.$eval('[data-field="retryCount"]', (e) => e.parentElement.textContent.replace(/\s+/g, ' ').trim());
      assert.equal(retry, 'Retry Count: times');
      // The buttons work where they are: Cancel closes the dialog.
      await page.click('[data-dialog="task-editor"] button:has-text("Cancel")');
      await page.waitForSelector('[data-dialog="task-editor"]', { state: 'detached' });
    }
    await page.setViewportSize({ width: 1280, height: 720 });
  });

  test('scheduler: the editor\'s number fields look like its fields and mark a value out of bounds', async () => {
    await showScheduler();
    await page.click('[data-action="add-task"]');
    await page.waitForSelector('[data-dialog="task-editor"]');
    await page.click('[data-frequency="monthly"]');
    const look = (sel) =>
      page.$eval(sel, (e) => {
        const c = getComputedStyle(e);
        return { border: `${c.borderTopWidth} ${c.borderTopStyle} ${c.borderTopColor}`, radius: c.borderTopLeftRadius, padding: c.paddingLeft, invalid: e.getAttribute('aria-invalid') };
      });
    const text = await look('[data-field="name"]');
    assert.match(text.border, /^1px solid /);
    const plain = { ...text, invalid: 'false' };
    // Each bound of each number field: outside it the field is marked, inside it is plain again.
    for (const [name, outside, inside] of [
      ['hour', '24', '23'], ['hour', '-1', '0'], ['minute', '60', '59'], ['dayOfMonth', '32', '31'],
      ['dayOfMonth', '0', '1'], ['retryCount', '11', '10'], ['retryCount', '0', '1'],
    ]) {
      const sel = `[data-field="${name}"]`;
      assert.deepEqual(await look(sel), plain, `${name} looks like the editor's other fields`);
      await page.fill(sel, outside);
      await page.waitForSelector(`${sel}[aria-invalid="true"]`);
      const marked = await look(sel);
      const [r, g, bl] = marked.border.match(/rgb\((\d+), (\d+), (\d+)\)/).slice(1).map(Number);
      assert.ok(r > g + 60 && r > bl + 60, `${name} ${outside}: marked red (${marked.border})`);
      assert.ok(await page.isVisible('[data-range-error]'), `${name} ${outside}: the bounds are said`);
      assert.equal(await page.isDisabled('[data-action="save-task"]'), true);
      await page.fill(sel, inside);
      await page.waitForSelector(`${sel}[aria-invalid="false"]`);
      assert.deepEqual(await look(sel), plain, `${name} ${inside}: plain again`);
    }
    // Focused, a number field shows the focus ring.
    await page.focus('[data-field="minute"]');
    assert.notEqual(await page.$eval('[data-field="minute"]', (e) => getComputedStyle(e).boxShadow), 'none');
    assert.equal(await page.$eval('[data-field="name"]', (e) => getComputedStyle(e).boxShadow), 'none', 'only the focused field has it');
    await page.click('[data-dialog="task-editor"] button:has-text("Cancel")');
    await page.waitForSelector('[data-dialog="task-editor"]', { state: 'detached' });

    // As it looks with an hour out of bounds: both themes and languages, small and wide.
    try {
      for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
        await showPageIn(lang, theme);
        await showScheduler();
        await page.click('[data-action="add-task"]');
        await page.waitForSelector('[data-dialog="task-editor"]');
        await page.click('[data-frequency="monthly"]');
        await page.fill('[data-field="hour"]', '24');
        await page.waitForSelector('[data-range-error]');
        await page.focus('[data-field="minute"]');
        for (const [width, height] of [[800, 600], [1280, 720]]) {
          await page.setViewportSize({ width, height });
          await page.$eval('[data-field="hour"]', (e) => e.scrollIntoView({ block: 'center' }));
          await settled(page);
          await page.screenshot({ path: join(shots, `browser-task-editor-bounds-${lang}-${theme}-${width}.png`) });
        }
        await expectNoAxeViolations(page, `the task editor with an hour out of bounds, ${lang}, ${theme}`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-dialog="task-editor"]', { state: 'detached' });
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 720 });
      await showPageIn('en', 'light');
    }
  });

  test('scheduler: a thousand tasks show quickly and only the cards in view are drawn', async () => {
    // One task made through the program gives the file and its record; the other 999 are written
    // beside it as copies, since making each through the program rewrites the whole file (minutes
    // for a thousand under the sanitizers) and the time to show them is what this test is about.
    const folderOk = mkdtempSync(join(tmpdir(), 'sorvanti-many-'));
    const made = await call(host, 'scheduler_create', taskInput('Task 0000', folderOk));
    const file = join(dirs.env.XDG_DATA_HOME, readdirSync(dirs.env.XDG_DATA_HOME)[0], 'scheduler', 'scheduled_tasks.json');
    const one = readFileSync(file, 'utf8');
    const [record] = JSON.parse(one).filter((t) => t.id === made.id);
    assert.ok(record, `the task is on file (${file})`);
    const others = JSON.parse(one).filter((t) => t.id !== made.id);
    const copies = Array.from({ length: 999 }, (_, k) => ({ ...record, id: `${made.id}-${k + 1}`, name: `Task ${String(k + 1).padStart(4, '0')}` }));
    const write = (list) => {
      writeFileSync(`${file}.next`, JSON.stringify(list, null, 2));
      renameSync(`${file}.next`, file);
    };
    write([...others, record, ...copies]);
    try {
      const start = Date.now();
      await showScheduler();
      await page.waitForFunction(() => /\(1000\)/.test(document.querySelector('[data-section="scheduled"] h3')?.textContent ?? ''), null, { timeout: 60_000 });
      await page.waitForSelector('[data-section="scheduled"] [data-task]');
      const drawn = await page.$$eval('[data-section="scheduled"] [data-task]', (l) => l.length);
      assert.ok(drawn > 0 && drawn < 100, `only the cards near the view are drawn (${drawn})`);
      console.log(`1,000 tasks shown in ${Date.now() - start} ms`);
      // Scrolled to the end (the list grows as its cards are measured), the last task is there.
      const stored = await call(host, 'scheduler_list');
      assert.equal(stored.length, 1000 + others.length);
      const last = stored[stored.length - 1].id;
      await waitFor(async () => {
        await page.evaluate(() => {
          const area = document.querySelector('[data-tab-view="scheduler"]').closest('section');
          area.scrollTop = area.scrollHeight;
        });
        return page.$(`[data-task="${last}"]`);
      }, 'the last task drawn after scrolling');
    } finally {
      write([...others, record]);
      await call(host, 'scheduler_delete', { taskId: made.id });
      rmSync(folderOk, { recursive: true, force: true });
    }
    await showScheduler();
    await waitFor(async () => (await page.$$('[data-section="scheduled"] [data-task]')).length === others.length, 'the tasks gone');
  });

  const drawerOpen = async () => {
    await page.click('[data-action="open-calendar"]');
    await page.waitForSelector('[data-calendar-drawer] [data-tab-view="calendar"]');
  };
  const closed = () => page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
  test('calendar: the real turn shows as a row', async () => {
    await page.click('[data-action="open-calendar"]');
    await page.waitForSelector('[data-tab-view="calendar"]');
    await waitFor(() => page.$('[data-event]'), 'a calendar row');
    await page.click('[data-view-choice="dayGridMonth"]');
    await waitFor(() => page.$('[data-month-grid] [data-event]'), 'the row in the month grid');
    await page.click('[data-month-grid] [data-event]');
    await page.waitForSelector('[data-event-panel]');
    await page.click('[data-action="next"]');
    await page.click('[data-action="prev"]');
    await waitFor(() => page.$('[data-month-grid] [data-event]'), 'the row again');
    await page.screenshot({ path: join(shots, 'browser-calendar-month.png') });
    await settled(page);
    await expectNoAxeViolations(page, "the calendar's month grid with an event's panel");
    await page.click('[data-calendar-drawer] > button');
    await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
  });

  test('calendar: a time grid at the present, the chosen view marked, the more pop-over, the drawer closed and kept', async () => {
    // Seven turns this morning (one still running) in the workspace, answered in place of the
    // program's rows so that one day has more than a cell shows.
    // From an hour before now (the part of the day the grid opens on), kept within today.
    const today = new Date();
    const first = Math.min(Math.max(today.getHours() - 1, 0), 20);
    const at = (h, m = 0) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), first + h, m).getTime();
    const rows = Array.from({ length: 7 }, (_, i) => ({
      id: i + 1, eventId: `probe-${i}`, sessionId: `probe-session-${i}`, workspacePath: folder, workspaceName: 'Alpha',
      status: i === 6 ? 'running' : 'completed', timestamp: at(i % 3, 10 * i), taskName: i === 0 ? 'Morning summary' : null,
      sessionTitle: `Probe ${i}`, completedAt: i === 6 ? null : at(i % 3, 10 * i + 45), duration: i === 6 ? null : 45 * 60_000,
    }));
    // And a turn of two days ago in a folder that is no registered workspace.
    const gone = at(0) - 2 * 86_400_000;
    rows.push({
      id: 8, eventId: 'probe-7', sessionId: 'probe-session-7', workspacePath: '/nowhere', workspaceName: '', status: 'completed',
      timestamp: gone, taskName: null, sessionTitle: 'Elsewhere', completedAt: gone + 30 * 60_000, duration: 30 * 60_000,
    });
    await page.route('**/__invoke/calendar_query_events', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: rows }) }));
    try {
      await drawerOpen();
      // Back to the week in case an earlier visit chose another view: the drawer keeps it.
      await page.click('[data-view-choice="timeGridWeek"]');
      const grid = await page.waitForSelector('[data-time-grid="timeGridWeek"]');
      await page.waitForSelector('[data-time-grid="timeGridWeek"] [data-event="probe-0"]');
      // The line of the present is in view: the grid opened at the current time.
      const line = await (
        await page.waitForFunction(
          () => {
            const l = document.querySelector('[data-time-grid="timeGridWeek"] [data-now-line]');
            const g = l?.closest('[data-time-grid]');
            return l && g ? { y: l.getBoundingClientRect().top - g.getBoundingClientRect().top, h: g.clientHeight } : null;
          },
          null,
          { timeout: 90_000 },
        )
      ).jsonValue();
      assert.ok(line.y > 0 && line.y < line.h, `the present's line is in view (${JSON.stringify(line)})`);
      // The week's column headings are in the page's language.
      const titles = await grid.$$eval('[data-column-title]', (l) => l.map((e) => e.textContent));
      assert.equal(titles.length, 7);
      for (const title of titles) assert.match(title, /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d+\/\d+ \(\d+\)$/);
      // Blocks by time: the turn an hour and ten minutes later sits lower. Both are read in one
      // frame, so that the grid cannot scroll between the two.
      const tops = await grid.evaluate((g) =>
        ['probe-0', 'probe-1'].map((id) => g.querySelector(`[data-event="${id}"]`)?.getBoundingClientRect().top ?? null),
      );
      assert.ok(tops[0] !== null && tops[1] !== null && tops[1] > tops[0], `the later turn sits lower (${JSON.stringify({ tops, first })})`);

      // The chosen view's button is marked, the others are not.
      const look = () => page.$$eval('[data-view-choice]', (l) => l.map((b) => [b.getAttribute('data-view-choice'), b.getAttribute('aria-pressed'), getComputedStyle(b).backgroundColor]));
      await page.click('[data-view-choice="resourceTimeGridDay"]');
      await page.waitForSelector('[data-time-grid="resourceTimeGridDay"] [data-event="probe-0"]');
      const marks = await look();
      const day = marks.find((m) => m[0] === 'resourceTimeGridDay');
      assert.equal(day[1], 'true');
      for (const m of marks.filter((x) => x !== day)) {
        assert.equal(m[1], 'false');
        assert.notEqual(m[2], day[2], 'the chosen view looks different');
      }

      // The day's totals (the turn of two days ago is outside the day shown): 7 turns, one running
      // (a minute long), 6 x 45 + 1 = 271 minutes in all.
      await page.click('[data-action="stats"]');
      const stats = await page.waitForSelector('[data-stats]');
      const lines = await stats.$$eval(':scope > div', (l) => l.map((d) => [...d.children].map((c) => c.textContent)));
      assert.deepEqual(lines, [['Total events', '7'], ['Completed', '6'], ['In progress', '1'], ['Total time', '4h 31m'], ['Average duration', '39m']]);
      await page.click('[data-action="stats"]');
      await page.waitForSelector('[data-stats]', { state: 'detached' });

      // In the month view Next moves on to the next month, Today back to the present one.
      await page.click('[data-view-choice="dayGridMonth"]');
      await page.waitForSelector('[data-month-grid]');
      const label = await page.textContent('[data-date-label]');
      await page.click('[data-action="next"]');
      await page.waitForFunction((l) => document.querySelector('[data-date-label]')?.textContent !== l, label);
      await page.click('[data-action="today"]');
      await page.waitForFunction((l) => document.querySelector('[data-date-label]')?.textContent === l, label);

      // Month: the day with seven turns shows five and a link that opens the others below it.
      await page.click('[data-view-choice="dayGridMonth"]');
      const more = await page.waitForSelector('[data-month-grid] [data-more]');
      assert.equal((await more.textContent()).trim(), '+2 more');
      await more.click();
      const pop = await page.waitForSelector('[data-more-popover]');
      await settled(page);
      await expectNoAxeViolations(page, "the calendar's more pop-over");
      const [a, b] = [await more.boundingBox(), await pop.boundingBox()];
      assert.ok(b.y >= a.y + a.height, 'the pop-over leaves its link uncovered');
      await more.click();
      await page.waitForSelector('[data-more-popover]', { state: 'detached' });
      await more.click();
      await page.waitForSelector('[data-more-popover]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-more-popover]', { state: 'detached' });
      assert.ok(await page.$('[data-calendar-drawer]'), 'Escape closed the pop-over only');

      // The event's details.
      await page.click('[data-month-grid] [data-event="probe-0"]');
      const panel = await page.waitForSelector('[data-event-panel]');
      assert.equal((await panel.$eval('h3', (h) => h.textContent)).trim(), 'Event Details');
      assert.equal(await panel.$eval('[data-event-title]', (e) => e.textContent), 'Morning summary');
      assert.equal((await panel.$eval('[data-event-status]', (e) => e.textContent)).trim(), 'Completed');
      const d = new Date(at(0));
      const hh = String(first).padStart(2, '0');
      assert.equal(await panel.$eval('[data-event-range]', (e) => e.textContent), `${d.getMonth() + 1}/${d.getDate()}/${d.getFullYear()} ${hh}:00 - ${hh}:45`);
      assert.equal((await panel.$eval('[data-event-type]', (e) => e.textContent)).trim(), 'Type: Assistant');

      // A workspace filter; Escape closes the filter box, the next one the drawer; reopened, the
      // view and the filter are kept.
      await page.click('[data-action="filter"]');
      await page.click('[data-filter] input[type="checkbox"]');
      await page.waitForFunction(() => /1 selected/.test(document.querySelector('[data-action="filter"]')?.textContent ?? ''));
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-filter]', { state: 'detached' });
      assert.ok(await page.$('[data-calendar-drawer]'), 'Escape closed the filter box only');
      await page.keyboard.press('Escape');
      await closed();
      await drawerOpen();
      assert.equal(await page.getAttribute('[data-view-choice="dayGridMonth"]', 'aria-pressed'), 'true');
      assert.match(await page.textContent('[data-action="filter"]'), /1 selected/);
      // A press on the dimmed window beside the drawer closes it. The dialog listens for presses
      // outside only once it has settled after opening: a press that came earlier is made again.
      await waitFor(async () => {
        await page.mouse.click(10, 300);
        return page
          .waitForSelector('[data-calendar-drawer]', { state: 'detached', timeout: 3000 })
          .then(() => true, () => false);
      }, 'the drawer closed by a press beside it');
      await drawerOpen();
      await page.click('[data-action="filter"]');
      await page.click('[data-filter] button');
      await page.waitForFunction(() => /All Workspaces/.test(document.querySelector('[data-action="filter"]')?.textContent ?? ''));
      await page.click('[data-calendar-drawer] > button');
      await closed();

      // The turn of no registered workspace: "Unknown", and View Session says the workspace is not found.
      await drawerOpen();
      await page.click('[data-view-choice="timeGridWeek"]');
      // Overlapping blocks of one hour leave each one's left edge free: the press aims there.
      await page.locator('[data-time-grid="timeGridWeek"] [data-event="probe-7"]').first().click({ position: { x: 4, y: 8 } });
      assert.match(await page.textContent('[data-event-panel]'), /Workspace: Unknown/);
      await page.click('[data-event-panel] [data-action="view-session"]');
      await closed();
      await page.waitForFunction(() => /Workspace unknown not found/.test(document.querySelector('[data-error-banner]')?.textContent ?? ''));
      await page.click('[data-action="dismiss-error"]');
      await page.waitForSelector('[data-error-banner]', { state: 'detached' });
    } finally {
      await page.unroute('**/__invoke/calendar_query_events');
      for (let i = 0; i < 3 && (await page.$('[data-calendar-drawer]')); i++) await page.keyboard.press('Escape');
    }
  });

  test('calendar: reopened, the drawer keeps the month moved to, its view and its filter', async () => {
    const asked = [];
    await page.route('**/__invoke/calendar_query_events', (route) => {
      asked.push(JSON.parse(route.request().postData() || '{}'));
      return route.continue();
    });
    try {
      await drawerOpen();
      await page.click('[data-view-choice="dayGridMonth"]');
      await page.waitForSelector('[data-month-grid]');
      const present = await page.textContent('[data-date-label]');
      await page.click('[data-action="prev"]');
      await page.waitForFunction((l) => document.querySelector('[data-date-label]')?.textContent !== l, present);
      const previous = await page.textContent('[data-date-label]');
      const now = new Date();
      const month = new Date(now.getFullYear(), now.getMonth() - 1, 1);
      assert.equal(previous, month.toLocaleDateString('zh-CN', { year: 'numeric', month: 'long' }));
      await page.click('[data-action="filter"]');
      await page.click('[data-filter] input[type="checkbox"]');
      await page.waitForFunction(() => /1 selected/.test(document.querySelector('[data-action="filter"]')?.textContent ?? ''));
      await page.click('[data-calendar-drawer] > button');
      await closed();
      asked.length = 0;
      await drawerOpen();
      assert.equal(await page.textContent('[data-date-label]'), previous, 'the month moved to is kept');
      assert.equal(await page.getAttribute('[data-view-choice="dayGridMonth"]', 'aria-pressed'), 'true');
      assert.match(await page.textContent('[data-action="filter"]'), /1 selected/);
      // And what opening loads is that month's turns.
      await waitFor(() => asked.length > 0, 'the load on opening');
      assert.equal(asked[0].startTimestamp, month.getTime());
    } finally {
      await page.unroute('**/__invoke/calendar_query_events');
      // The drawer's state lasts as long as the page: the next tests start from a fresh one.
      await reloaded();
    }
  });

  test('calendar: a busy day draws five turns in the week and ten in the day, and a more link lists them all', async () => {
    // Thirteen one-hour turns of today that overlap, from an hour before now (where the grid
    // opens), answered newest first as the program answers.
    const today = new Date();
    const first = Math.min(Math.max(today.getHours() - 1, 0), 20);
    const at = (m) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), first, m).getTime();
    const ids = Array.from({ length: 13 }, (_, i) => `busy-${String(i).padStart(2, '0')}`);
    const rows = ids
      .map((id, i) => ({
        id: i + 1, eventId: id, sessionId: `${id}-session`, workspacePath: folder, workspaceName: 'Alpha', status: 'completed',
        timestamp: at(2 * i), taskName: `Busy ${i}`, sessionTitle: `Busy ${i}`, completedAt: at(2 * i + 60), duration: 3_600_000,
      }))
      .reverse();
    await page.route('**/__invoke/calendar_query_events', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: rows }) }));
    const day = `${today.getFullYear()}-${today.getMonth()}-${today.getDate()}`;
    const week = '[data-time-grid="timeGridWeek"]';
    const link = `${week} [data-column-head="${day}"] [data-more]`;
    const drawn = (sel) => page.$$eval(`${sel} [data-event]`, (l) => l.map((e) => e.getAttribute('data-event')).sort());
    const listed = () => page.$$eval('[data-more-popover] [data-event]', (l) => l.map((e) => e.getAttribute('data-event')).sort());
    const weekShown = async () => {
      await drawerOpen();
      await page.click('[data-view-choice="timeGridWeek"]');
      await page.click('[data-action="today"]');
      await page.waitForSelector(link);
    };
    try {
      await weekShown();
      // The first five of the day by start are drawn, the eight others are behind the link.
      await waitFor(async () => (await drawn(`${week} [data-column="${day}"]`)).length === 5, 'five drawn');
      assert.deepEqual(await drawn(`${week} [data-column="${day}"]`), ids.slice(0, 5));
      assert.equal((await page.textContent(link)).trim(), '+8 more');
      assert.equal(await page.getAttribute(link, 'aria-expanded'), 'false');
      // Drawn five abreast, each wide enough for its time.
      const widths = await page.$$eval(`${week} [data-column="${day}"] [data-event]`, (l) => l.map((e) => e.getBoundingClientRect().width));
      assert.ok(widths.every((w) => w >= 20), `blocks of readable width (${widths})`);
      await settled(page);
      await page.screenshot({ path: join(shots, 'browser-calendar-week-busy.png') });

      // Pressed, it lists all thirteen below it; a turn listed there opens its details.
      await page.click(link);
      await page.waitForSelector('[data-more-popover]');
      await waitFor(async () => (await listed()).length === 13, 'thirteen listed');
      assert.deepEqual(await listed(), ids);
      assert.equal(await page.getAttribute(link, 'aria-expanded'), 'true');
      const [a, b] = [await page.locator(link).boundingBox(), await page.locator('[data-more-popover]').boundingBox()];
      assert.ok(b.y >= a.y + a.height, 'the pop-over leaves its link uncovered');
      await settled(page);
      await expectNoAxeViolations(page, "the week's more pop-over");
      await page.click('[data-more-popover] [data-event="busy-11"]');
      await page.waitForFunction(() => document.querySelector('[data-event-panel] [data-event-title]')?.textContent === 'Busy 11');
      // The link closes it again, and Escape closes it without closing the drawer.
      await page.click(link);
      await page.waitForSelector('[data-more-popover]', { state: 'detached' });
      await page.click(link);
      await page.waitForSelector('[data-more-popover]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-more-popover]', { state: 'detached' });
      assert.ok(await page.$('[data-calendar-drawer]'), 'Escape closed the pop-over only');

      // The day view draws ten in the workspace's column, and three are behind its link.
      await page.click('[data-view-choice="resourceTimeGridDay"]');
      const dayGrid = '[data-time-grid="resourceTimeGridDay"]';
      await waitFor(async () => (await drawn(dayGrid)).length === 10, 'ten drawn');
      assert.deepEqual(await drawn(dayGrid), ids.slice(0, 10));
      assert.equal((await page.textContent(`${dayGrid} [data-more]`)).trim(), '+3 more');
      await page.click(`${dayGrid} [data-more]`);
      await waitFor(async () => (await listed()).length === 13, 'thirteen listed in the day');

      // In Chinese, and as it looks in both themes, in a small window and a wide one.
      for (const [lang, theme] of [['zh', 'light'], ['zh', 'dark'], ['en', 'dark'], ['en', 'light']]) {
        await showPageIn(lang, theme);
        await weekShown();
        assert.equal((await page.textContent(link)).trim(), lang === 'zh' ? '另有 8 项' : '+8 more');
        await page.click(link);
        await waitFor(async () => (await listed()).length === 13, `thirteen listed (${lang})`);
        for (const [width, height] of [[800, 600], [1280, 720]]) {
          await page.setViewportSize({ width, height });
          await settled(page);
          await page.screenshot({ path: join(shots, `browser-calendar-week-more-${lang}-${theme}-${width}.png`) });
        }
        await expectNoAxeViolations(page, `the week's more pop-over, ${lang}, ${theme}`);
      }
    } finally {
      await page.unroute('**/__invoke/calendar_query_events');
      await page.setViewportSize({ width: 1280, height: 720 });
      await showPageIn('en', 'light');
    }
  });

  test('calendar: the week and day grids stay under the header boxes, a front block reads whole, the grid opens at the present and fills the drawer', async () => {
    // Twelve overlapping one-hour turns of today, two minutes apart, from an hour before now:
    // five drawn in the week's column ("+7 more" in its heading), ten in the day's ("+2 more").
    // The first one's title is 300 characters without a space.
    const today = new Date();
    const first = Math.min(Math.max(today.getHours() - 1, 0), 20);
    const at = (m) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), first, m).getTime();
    const long = 'Overview'.repeat(40).slice(0, 300);
    const ids = Array.from({ length: 12 }, (_, i) => `front-${String(i).padStart(2, '0')}`);
    const titles = ids.map((_, i) => (i === 0 ? long : `Overview of turn ${i}`));
    const rows = ids
      .map((id, i) => ({
        id: i + 1, eventId: id, sessionId: `${id}-session`, workspacePath: folder, workspaceName: 'Alpha', status: 'completed',
        timestamp: at(2 * i), taskName: null, sessionTitle: titles[i], completedAt: at(2 * i + 60), duration: 3_600_000,
      }))
      .reverse();
    // The answers wait until the test lets them go: the grid first opens without them.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/__invoke/calendar_query_events', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: rows }) });
    });
    const day = `${today.getFullYear()}-${today.getMonth()}-${today.getDate()}`;
    const hhmm = (ms) => new Date(ms).toTimeString().slice(0, 5);
    // What is drawn at the middle of `sel` is `sel` or inside it.
    const onTop = (sel) =>
      page.$eval(sel, (e) => {
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return e.contains(hit) ? 'ok' : `${hit?.outerHTML.slice(0, 120)}`;
      });
    const filterLabel = () => page.textContent('[data-action="filter"]');
    try {
      // A fresh page: the calendar's state is new and opens on the week.
      await showPageIn('en', 'light');
      await page.setViewportSize({ width: 1280, height: 860 });
      const opened = new Date();
      await drawerOpen();
      const week = '[data-time-grid="timeGridWeek"]';
      await page.waitForSelector(week);
      // The chosen view's button has the focus, not the drawer's close button nor another view's.
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-view-choice') === 'timeGridWeek');
      // The grid has opened on the present; the answers come in, and with them the "+7 more"
      // link that makes the heading row taller: the hours stay where they were.
      const scroll = () =>
        page.$eval(week, (g) => {
          const head = g.querySelector('[data-column-head]').getBoundingClientRect();
          const line = g.querySelector('[data-now-line]')?.getBoundingClientRect();
          return { top: g.scrollTop, max: g.scrollHeight - g.clientHeight, line: line ? line.top - head.bottom : null, bottom: g.getBoundingClientRect().bottom - head.bottom };
        });
      await page.waitForFunction((sel) => document.querySelector(sel)?.scrollTop > 0 || new Date().getHours() === 0, week);
      const before = await scroll();
      release();
      await page.waitForSelector(`${week} [data-column-head="${day}"] [data-more]`);
      await page.waitForSelector(`${week} [data-event="front-00"]`);
      const after = await scroll();
      assert.equal(after.top, before.top, `the hours did not move when the heading grew (${JSON.stringify({ before, after })})`);
      // An hour before now at the top of the hours (less where the day's end stopped the scroll
      // as the grid opened, before the heading grew), the present's line below the heading and
      // in view.
      // (Read at both ends of the opening, in case a minute or an hour turned meanwhile.)
      const wanted = [opened, new Date()].map((t) => Math.min((Math.max(0, t.getHours() - 1) + t.getMinutes() / 60) * 48, before.max));
      assert.ok(wanted.some((w) => Math.abs(after.top - w) <= 1), `the grid opened at the present (${JSON.stringify({ after, wanted })})`);
      assert.ok(after.line !== null && after.line >= 0 && after.line < after.bottom, `the present's line is in view (${JSON.stringify(after)})`);

      // The week's five blocks of one slot: the one pointed at, or focused, is drawn across the
      // column with its whole time and title.
      const column = `${week} [data-column="${day}"]`;
      const drawn = await page.$$eval(`${column} [data-event]`, (l) => l.map((e) => e.getAttribute('data-event')));
      assert.deepEqual(drawn, ids.slice(0, 5));
      const front = (id) =>
        page.$eval(column, (col, id) => {
          const f = col.querySelector(`[data-block-front="${id}"]`);
          if (!f || getComputedStyle(f).display === 'none') return null;
          const c = col.getBoundingClientRect();
          const r = f.getBoundingClientRect();
          const others = [...col.querySelectorAll('[data-block]')].filter((b) => !b.contains(f)).map((b) => Number(getComputedStyle(b).zIndex) || 0);
          return {
            text: f.textContent,
            inColumn: r.left >= c.left - 0.5 && r.right <= c.right + 0.5,
            clipped: [f, ...f.children].some((e) => e.scrollWidth > e.clientWidth + 0.5 || e.scrollHeight > e.clientHeight + 0.5),
            wide: r.width >= c.width - 8,
            above: (Number(getComputedStyle(f.closest('[data-block]')).zIndex) || 0) > Math.max(0, ...others),
          };
        }, id);
      for (const [i, id] of ids.slice(0, 5).entries()) {
        await page.locator(`${column} [data-event="${id}"]`).hover({ position: { x: 3, y: 6 } });
        const shown = await front(id);
        const whole = `${hhmm(at(2 * i))} - ${hhmm(at(2 * i + 60))}${titles[i]}`;
        assert.deepEqual(shown, { text: whole, inColumn: true, clipped: false, wide: true, above: true }, `${id} pointed at`);
      }
      await page.mouse.move(5, 5);
      await page.focus(`${column} [data-event="front-03"]`);
      assert.deepEqual(await front('front-03'), { text: `${hhmm(at(6))} - ${hhmm(at(66))}${titles[3]}`, inColumn: true, clipped: false, wide: true, above: true }, 'front-03 focused');
      await settled(page);
      await page.screenshot({ path: join(shots, 'browser-calendar-week-front.png') });

      // The 300-character title stays inside the event panel.
      await page.locator(`${column} [data-event="front-00"]`).click({ position: { x: 3, y: 6 } });
      const panel = await page.waitForSelector('[data-event-panel]');
      assert.equal(await panel.$eval('[data-event-title]', (e) => e.textContent), long);
      const spill = await panel.evaluate((p) => {
        const r = p.getBoundingClientRect();
        return [p, ...p.querySelectorAll('*')].filter((e) => {
          const b = e.getBoundingClientRect();
          return b.right > r.right + 0.5 || e.scrollWidth > e.clientWidth + 0.5;
        }).map((e) => e.outerHTML.slice(0, 80));
      });
      assert.deepEqual(spill, [], 'nothing reaches past the panel');
      await settled(page);
      await page.screenshot({ path: join(shots, 'browser-calendar-week-long-title.png') });
      await expectNoAxeViolations(page, "the week with a long title's panel");
      await page.click('[data-action="close-event"]');

      // Week and day, in a wide and a narrow window: the header's boxes are drawn over the grid's
      // heading row, each of their controls takes its own press, and opening one box closes the
      // other. The grid reaches the drawer's bottom.
      for (const [view, width, height] of [['timeGridWeek', 1280, 860], ['timeGridWeek', 800, 600], ['resourceTimeGridDay', 1280, 860], ['resourceTimeGridDay', 800, 600]]) {
        const where = `${view} at ${width}x${height}`;
        await page.setViewportSize({ width, height });
        await page.click(`[data-view-choice="${view}"]`);
        const grid = `[data-time-grid="${view}"]`;
        await page.waitForSelector(`${grid} [data-more]`);
        await page.$eval(grid, (g) => g.scrollTo(0, 0));
        const band = await page.$eval(grid, (g) => g.closest('[data-calendar-drawer]').getBoundingClientRect().bottom - g.getBoundingClientRect().bottom);
        assert.ok(band >= 0 && band <= 24, `the grid reaches the drawer's bottom (${where}: ${band} px left)`);

        await page.click('[data-action="stats"]');
        await page.waitForSelector('[data-stats]');
        for (const label of ['Total events', 'Completed']) {
          const row = `[data-stats] > div:has(> span:text-is("${label}"))`;
          assert.equal(await onTop(`${row} > span:first-child`), 'ok', `"${label}" is on top (${where})`);
          await page.click(`${row} > span:first-child`);
          assert.ok(await page.$('[data-stats]'), `a press on "${label}" leaves the box open (${where})`);
          assert.equal(await page.$('[data-more-popover]'), null, `a press on "${label}" opens no pop-over (${where})`);
        }
        await page.click('[data-action="filter"]');
        await page.waitForSelector('[data-filter]');
        await page.waitForSelector('[data-stats]', { state: 'detached' });
        assert.equal(await page.getAttribute('[data-action="stats"]', 'aria-expanded'), 'false');
        const title = '[data-filter] span:text-is("Filter Workspaces")';
        const clear = '[data-filter] button:text-is("Clear All")';
        const box = '[data-filter] input[type="checkbox"] >> nth=0';
        for (const sel of [title, clear, box]) assert.equal(await onTop(sel), 'ok', `${sel} is on top (${where})`);
        await page.click(title);
        assert.equal(await page.$('[data-more-popover]'), null, `a press on the filter's title opens no pop-over (${where})`);
        await page.click(box);
        await waitFor(async () => /1 selected/.test(await filterLabel()), `the first workspace chosen (${where})`);
        assert.equal(await page.isChecked(box), true);
        await page.click(clear);
        await waitFor(async () => /All Workspaces/.test(await filterLabel()), `Clear All (${where})`);
        assert.equal(await page.isChecked(box), false);
        // And back: the statistics box closes the filter box.
        await page.click('[data-action="stats"]');
        await page.waitForSelector('[data-filter]', { state: 'detached' });
        await settled(page);
        await page.screenshot({ path: join(shots, `browser-calendar-${view}-stats-${width}.png`) });
        await expectNoAxeViolations(page, `the calendar's statistics over the ${where}`);
        await page.click('[data-action="stats"]');
        await page.waitForSelector('[data-stats]', { state: 'detached' });
      }

      // As it looks in both themes and languages, with the filter box open over the week.
      for (const [lang, theme, width, height] of [['zh', 'dark', 1280, 860], ['zh', 'light', 800, 600], ['en', 'dark', 800, 600]]) {
        await showPageIn(lang, theme);
        await page.setViewportSize({ width, height });
        await drawerOpen();
        await page.click('[data-view-choice="timeGridWeek"]');
        await page.waitForSelector(`${week} [data-more]`);
        await page.click('[data-action="filter"]');
        assert.equal(await onTop('[data-filter] input[type="checkbox"] >> nth=0'), 'ok', `the first checkbox on top (${lang}, ${width})`);
        await settled(page);
        await page.screenshot({ path: join(shots, `browser-calendar-week-filter-${lang}-${theme}-${width}.png`) });
        await expectNoAxeViolations(page, `the calendar's filter over the week, ${lang}, ${theme}, ${width}`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-filter]', { state: 'detached' });
        await page.keyboard.press('Escape');
        await closed();
      }
    } finally {
      release();
      await page.unroute('**/__invoke/calendar_query_events');
      await page.setViewportSize({ width: 1280, height: 720 });
      await showPageIn('en', 'light');
    }
  });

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
    // A row of the program's own (the calendar test's stand-in rows may still show until the
    // calendar's load ends).
    const event = await waitFor(() => page.$('[data-event]:not([data-event^="probe-"])'), 'a calendar row');
    const eventId = await event.getAttribute('data-event');
    const fromEvent = eventId.slice(0, eventId.lastIndexOf(':'));
    // By its id, not the handle: the rows are drawn again when the calendar's load ends, which
    // can fall between finding the row and the click.
    // Overlapping blocks of one hour leave each one's left edge free: the press aims there.
    await page.locator(`[data-event="${eventId}"]`).first().click({ position: { x: 4, y: 8 } });
    await page.click('[data-event-panel] [data-action="view-session"]');
    await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
    await shown(fromEvent);
    await back();
  });

  test('logs: program log files read, filtered and cleared; export before a choice and a file gone since the list say why', async () => {
    await page.click('[data-tab="logs"]');
    await page.click('[data-source="backend"]');
    await page.waitForSelector('[data-log-file]', { timeout: 30_000 });
    await page.click('[data-action="export-logs"]');
    assert.equal(await (await page.waitForSelector('[data-logs-notice]')).textContent(), 'Choose a log file first');
    // A file listed, then removed before it is pressed.
    const logs = join(dirs.root, 'data', 'com.sorvanti.desktop', 'logs');
    writeFileSync(join(logs, 'sorvanti-gone.log'), 'one line\n');
    await page.click('[data-action="refresh-logs"]');
    await page.waitForSelector('[data-log-file="sorvanti-gone.log"]', { timeout: 30_000 });
    rmSync(join(logs, 'sorvanti-gone.log'));
    await page.click('[data-log-file="sorvanti-gone.log"]');
    await waitFor(async () => /^Failed to load the log file: \S/.test((await page.textContent('[data-logs-notice]').catch(() => '')) ?? ''), 'the read failure told');
    const file = await page.waitForSelector('[data-log-file]:not([data-log-file="sorvanti-gone.log"])', { timeout: 30_000 });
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

  test('logs: the level badges read the level, Open folder opens the log folder, a 50 MB file opens without freezing the page', async () => {
    await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('VelkaLogs', 1);
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const tx = open.result.transaction('logs', 'readwrite');
            const now = Date.now();
            tx.objectStore('logs').add({ timestamp: now, level: 'trace', message: 'trace probe', source: 'frontend' });
            tx.objectStore('logs').add({ timestamp: now + 1, level: 'warn', message: 'warn probe', source: 'frontend' });
            tx.oncomplete = () => resolve();
            tx.onerror = () => reject(tx.error);
          };
        }),
    );
    await page.click('[data-tab="scheduler"]');
    await page.click('[data-tab="logs"]');
    await page.waitForSelector('[data-record-level="trace"]');
    const badge = (level) => page.$eval(`[data-record-level="${level}"] [data-level-badge]`, (e) => e.textContent);
    assert.equal(await badge('trace'), 'Trace');
    assert.equal(await badge('warn'), 'Warning');

    const logs = join(dirs.root, 'data', 'com.sorvanti.desktop', 'logs');
    await page.click('[data-action="open-log-folder"]');
    await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(logs), 'the log folder opened');

    // About 50 MB of lines, read in pieces: every line arrives, and no task holds the page long.
    const line = (i) => `2026-12-15T10:00:00.000Z  INFO sorvanti::probe: line ${String(i).padStart(7, '0')} ${'x'.repeat(60)}\n`;
    const count = 520_000;
    const parts = [];
    for (let i = 0; i < count; i++) parts.push(line(i));
    writeFileSync(join(logs, 'sorvanti-big.log'), parts.join(''));
    await page.click('[data-source="backend"]');
    await page.click('[data-action="refresh-logs"]');
    await page.evaluate(() => {
      window.__longest = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: 'longtask' });
    });
    const start = Date.now();
    await page.click('[data-log-file="sorvanti-big.log"]', { timeout: 30_000 });
    await page.waitForFunction((n) => document.querySelector('[data-line-count]')?.textContent === `${n} lines`, count, { timeout: 300_000 });
    const longest = await page.evaluate(() => window.__longest);
    console.log(`50 MB log shown in ${Date.now() - start} ms; longest task ${Math.round(longest)} ms; ${await page.textContent('[data-line-count]')}`);
    // No task over 100 ms on a quiet machine, but the whole suite's load stretches every task
    // several times over (370 ms seen): the check is for the freeze of a file read in one piece,
    // which took seconds.
    assert.ok(longest < 1000, `no long freeze while the file opens (${longest} ms)`);
    await waitFor(() => page.$(`text=line ${String(count - 1).padStart(7, '0')}`), 'the newest line in view');
    rmSync(join(logs, 'sorvanti-big.log'));
  });

  test('skills: the list of the workspace, read again on each switch to the tab, the skills folder opened, and the market dialog', async () => {
    // Skills imported behind the page's back (the folder picker is the desktop's, so through the
    // program's command).
    const source = mkdtempSync(join(tmpdir(), 'sorvanti-skill-'));
    const importSkill = async (name) => {
      const skillDir = join(source, name);
      mkdirSync(skillDir);
      writeFileSync(join(skillDir, 'SKILL.md'), `---\nname: ${name}\n---\nTakes notes.\n`);
      const imported = await call(host, 'import_skill', { projectDir: folder, sourceDir: skillDir, overwrite: false });
      assert.equal(imported.ok, true, JSON.stringify(imported));
    };
    await page.click('[data-tab="home"]');
    await page.click('[data-tab="skills"]');
    await page.waitForSelector('[data-tab-view="skills"]');
    await waitFor(() => page.$('[data-skills-status], [data-skill]'), 'the workspace skills list');
    // Switching away and back reads the list again; so does Refresh.
    await importSkill('note-taker');
    await page.click('[data-tab="templates"]');
    await page.click('[data-tab="skills"]');
    await page.waitForSelector('[data-skill="note-taker"]', { timeout: 60_000 });
    await importSkill('summariser');
    await page.click('[data-action="refresh-skills"]');
    await page.waitForSelector('[data-skill="summariser"]', { timeout: 60_000 });
    await page.click('[data-skill="summariser"] [data-action="uninstall"]');
    await page.click('[data-action="confirm-uninstall"]');
    await waitFor(async () => !(await page.$('[data-skill="summariser"]')), 'the skill removed');
    await page.click('[data-skill="note-taker"] [data-action="uninstall"]');
    await page.click('[data-action="confirm-uninstall"]');
    await waitFor(async () => !(await page.$('[data-skill="note-taker"]')), 'the skill removed');
    // Open skills folder: the workspace's .velka/skills in the file manager.
    await page.click('[data-action="reveal-skills"]');
    await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(join(folder, '.velka', 'skills')), 'the skills folder opened');
    await page.click('[data-action="browse-market"]');
    await page.waitForSelector('[data-dialog="market"]');
    // The program fetches the market's list; the maker's host does not answer here, so the
    // dialog offers Retry (skills_market.test.mjs runs a market of its own).
    await waitFor(async () => /Retry/.test(await page.textContent('[data-dialog="market"]')), 'the market answer');
    await page.screenshot({ path: join(shots, 'browser-skills-market.png') });
    await settled(page);
    await expectNoAxeViolations(page, 'the skills market dialog');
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
