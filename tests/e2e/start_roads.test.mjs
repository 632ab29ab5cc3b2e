// Every control that starts work, pressed in headless chromium against `sorvanti --serve` with the
// fake agent, followed to the agent's streamed answer: the home tab's quick prompt (Enter and
// Run), a home template card and Run in the templates tab, the header's and the session sidebar's
// New task, the /new command, Run now in the scheduler, and sessions opened from the calendar and
// from the recent sessions. The quick prompt takes every key from the first frame it shows, also
// while the page still connects after a load. Disconnecting turns new tasks off until the engine
// is back, and what is typed meanwhile is kept; the session header's workspace chip names the
// workspace and opens the picker; a remote workspace added without a folder works in the
// server's default one.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  agentDirs,
  agentRecords,
  appProgram,
  callCommand as call,
  dashboardShown,
  launchBrowser,
  newestLogTail,
  sessionSteps,
  startServe,
} from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const T = 90_000;
const { send, waitText } = sessionSteps(T);

describe('every control that starts work reaches a streamed answer', () => {
  let host;
  let browser;
  let page;
  const errors = [];

  before(async () => {
    host = await startServe([], agentDirs(), appProgram);
    const folder = mkdtempSync(join(tmpdir(), 'sorvanti-roads-'));
    await call(host, 'workspace_create', { folderPath: folder, name: 'Roads', preset: 'minimal' });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 820 });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.evaluate(() => {
      localStorage.setItem('velka.onboardingComplete', '1');
      localStorage.setItem('velka.language', 'en');
      localStorage.setItem('velka.themePref', 'light');
    });
    await page.reload();
    await dashboardShown(page, host, T);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
  });
  afterEach(async (t) => {
    const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
    await page?.screenshot({ path: join(shots, `start-roads-last-${name}.png`) }).catch(() => undefined);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  /** The session screen shows a session other than `before`; answers its id. */
  async function opened(before = null) {
    const handle = await page.waitForFunction(
      (prev) => {
        const id = document.querySelector('[data-view="session"] [data-session-title]')?.getAttribute('data-session-id');
        return id && id !== prev ? id : null;
      },
      before,
      { timeout: T },
    );
    return handle.jsonValue();
  }

  /** The agent's answer to `text` (the fake agent says it back) is drawn in the message area. */
  async function answered(text) {
    await waitText(page, `You said: ${text}`).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.evaluate(() => document.body.innerText.slice(0, 1500))}`);
    });
  }

  /** Sends `text` from the composer of the open session and waits for its answer. */
  async function prompt(text) {
    await page.waitForSelector('[data-view="session"] [data-prompt]:not([disabled])', { timeout: T });
    await send(page, text);
    await answered(text);
  }

  const currentSession = () =>
    page.evaluate(() => document.querySelector('[data-view="session"] [data-session-title]')?.getAttribute('data-session-id') ?? null);

  async function home() {
    if (await page.$('[data-view="session"]')) await page.click('[data-view="session"] [data-back]');
    await page.waitForSelector('[data-view="dashboard"]');
    await page.click('[data-tab="home"]');
    await page.waitForSelector('[data-tab-body="home"]');
  }

  /** The sidebar's recent list and the home tab's list name the session by its prompt at once. */
  async function listedAs(id, title) {
    await page.waitForSelector(`[data-session-sidebar] [data-recent-session="${id}"]:has-text("${title}")`, { timeout: T });
    await home();
    const first = await page.waitForSelector('[data-recent-sessions] [data-session-row]', { timeout: T });
    assert.equal(await first.getAttribute('data-session-row'), id, 'the prompted session is the newest');
    await page.waitForSelector(`[data-recent-sessions] [data-session-row="${id}"]:has-text("${title}")`, { timeout: T });
  }

  test('the quick prompt starts a task with Enter and with Run; the session is listed by its prompt', async () => {
    await home();
    await page.fill('[data-quick-prompt]', 'Please summarise the README');
    // Shift+Enter breaks the line; an Enter during an input-method composition, or within 100 ms
    // of its end, is the composition's own and sends nothing (the page's key handler leaves it).
    await page.press('[data-quick-prompt]', 'Shift+Enter');
    assert.equal(await page.inputValue('[data-quick-prompt]'), 'Please summarise the README\n');
    const composed = await page.$eval('[data-quick-prompt]', (field) => {
      const enter = () => !field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      field.dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true }));
      const during = enter();
      field.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true }));
      const justAfter = enter();
      return { during, justAfter, at: performance.now() };
    });
    assert.deepEqual([composed.during, composed.justAfter], [false, false]);
    assert.equal(await page.$('[data-view="session"]'), null);
    await page.waitForFunction((at) => performance.now() > at + 150, composed.at);
    // Sent with its text trimmed.
    await page.press('[data-quick-prompt]', 'Enter');
    const first = await opened();
    await answered('Please summarise the README');
    // The title follows the answer's start: the page asks for the messages once the prompt is sent.
    await page.waitForFunction(() => document.querySelector('[data-session-title]')?.textContent === 'Please summarise the README', null, {
      timeout: T,
    });
    await listedAs(first, 'Please summarise the README');

    await page.fill('[data-quick-prompt]', 'The run button road');
    await page.click('[data-quick-run]');
    const second = await opened(first);
    await answered('The run button road');
    await listedAs(second, 'The run button road');
  });

  /** The texts of the prompts the agent received, in order. */
  const agentPrompts = () =>
    agentRecords(host)
      .filter((r) => r.kind === 'recv' && r.text.includes('"session/prompt"'))
      .map((r) => JSON.parse(r.text).params.prompt.map((p) => p.text ?? '').join(''));

  test('the quick prompt takes every key from the first frame it shows, also while the page still connects', async () => {
    // Noted by the page itself from the load on: any moment the field was disabled while shown.
    await page.addInitScript(() => {
      const seen = [];
      window.__quickPromptDisabled = seen;
      const look = () => {
        const field = document.querySelector('[data-quick-prompt]');
        if (field?.disabled) seen.push(Math.round(performance.now()));
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
    });
    await page.reload();
    // Typed at the first frame the field is visible, as a user who starts at once.
    await page.waitForSelector('[data-view="dashboard"] [data-quick-prompt]', { state: 'visible', timeout: T });
    await page.focus('[data-quick-prompt]');
    await page.keyboard.type('hello');
    await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: T });
    assert.equal(await page.inputValue('[data-quick-prompt]'), 'hello', 'every key reached the field');
    assert.deepEqual(await page.evaluate(() => window.__quickPromptDisabled), [], 'the field was never disabled while shown');
    await page.press('[data-quick-prompt]', 'Enter');
    await opened(null);
    await answered('hello');
    assert.equal(agentPrompts().at(-1), 'hello', 'the agent got the whole text');
  });

  test('a quick prompt whose session cannot be made stays in its field with the reason beside it', async () => {
    await home();
    // The program's answer when the engine cannot be reached, for this one command.
    const refusal = 'connection error: failed to connect: Connection refused';
    const refuse = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: refusal }) });
    await page.route('**/__invoke/velka_session_create', refuse);
    try {
      await page.fill('[data-quick-prompt]', 'A prompt that must not be lost');
      await page.press('[data-quick-prompt]', 'Enter');
      await page.waitForSelector('[data-quick-error]', { timeout: T });
      // Said as what happened, not as the connection's own text.
      assert.equal(
        await page.textContent('[data-quick-error]'),
        'No task was started: the agent of this workspace has stopped. Start it again, then start your task once more.',
      );
      assert.equal(await page.inputValue('[data-quick-prompt]'), 'A prompt that must not be lost');
      assert.ok(await page.$('[data-view="dashboard"]'), 'no session opened');
    } finally {
      await page.unroute('**/__invoke/velka_session_create', refuse);
    }
    // Pressed again once the engine answers, the same text starts the task.
    await page.waitForSelector('[data-quick-run]:not([disabled])', { timeout: T });
    await page.click('[data-quick-run]');
    await opened(null);
    await answered('A prompt that must not be lost');
  });

  test('a template runs from its home card and from Run in the templates tab', async () => {
    await home();
    await page.click('[data-tab="templates"]');
    await page.click('[data-template-new]');
    await page.waitForSelector('[data-modal="template-editor"]');
    await page.fill('[data-template-title-input]', 'Road template');
    await page.fill('[data-template-prompt-input]', 'The template road');
    await page.click('[data-template-scope="workspace"]');
    await page.click('[data-template-save]');
    await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached', timeout: T });

    await home();
    await page.click('[data-home-template]:has-text("Road template")');
    const fromCard = await opened();
    await answered('The template road');
    await page.waitForSelector(`[data-session-sidebar] [data-recent-session="${fromCard}"]:has-text("Road template")`, { timeout: T });

    await home();
    await page.click('[data-tab="templates"]');
    await page.click('[data-template-section="workspace"] [data-template]:has-text("Road template") [data-template-run]');
    await opened(fromCard);
    await answered('The template road');
  });

  test('New task in the header, New task in the session sidebar and /new open sessions that answer', async () => {
    await home();
    await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: T });
    await page.click('[data-dashboard-header] [data-new-task]');
    const fromHeader = await opened(null);
    await prompt('From the header');

    await page.click('[data-session-sidebar] [data-new-task]');
    const fromSidebar = await opened(fromHeader);
    await prompt('From the sidebar');
    await page.waitForSelector(`[data-session-sidebar] [data-recent-session="${fromSidebar}"]:has-text("From the sidebar")`, { timeout: T });

    await page.waitForSelector('[data-prompt]:not([disabled])', { timeout: T });
    await send(page, '/new');
    await opened(fromSidebar);
    await prompt('From the command');
  });

  // The sessions the program holds.
  const sessionIds = async () => new Set((await call(host, 'velka_session_list')).map((s) => s.id));

  test('a double click on New task, in the header and in the session sidebar, makes one session', async () => {
    for (const button of ['[data-dashboard-header] [data-new-task]', '[data-session-sidebar] [data-new-task]']) {
      if (button.startsWith('[data-dashboard-header]')) await home();
      await page.waitForSelector(`${button}:not([disabled])`, { timeout: T });
      const known = await sessionIds();
      const before = await currentSession();
      await page.dblclick(button);
      const first = await opened(before);
      // One more press, once the page takes presses again: the session it opens is the second
      // one made since the double click. A second session of the double click would have been
      // asked for before this one.
      await page.waitForSelector('[data-session-sidebar] [data-new-task]:not([disabled])', { timeout: T });
      await page.click('[data-session-sidebar] [data-new-task]');
      const next = await opened(first);
      await page.waitForSelector('[data-session-sidebar] [data-new-task]:not([disabled])', { timeout: T });
      const made = [...(await sessionIds())].filter((id) => !known.has(id));
      assert.deepEqual(made.sort(), [first, next].sort(), `${button}: the double click made one session, the press after it one more`);
    }
    assert.deepEqual(errors, []);
  });

  test('Run now in the scheduler answers in its session, which takes a prompt', async () => {
    await home();
    await page.click('[data-tab="scheduler"]');
    await page.waitForSelector('[data-tab-view="scheduler"]');
    await page.click('[data-action="add-task"]');
    await page.fill('[data-field="name"]', 'Road task');
    await page.fill('[data-field="prompt"]', 'The scheduled road');
    // The tab reads the workspaces from the program as it opens: the editor's choice is there
    // once they have come.
    await page.waitForFunction(() => document.querySelector('[data-dialog="task-editor"] [data-field="workspace"]')?.value, null, { timeout: T });
    await page.click('[data-action="save-task"]');
    // The task is listed, or the editor says why it was not saved: either ends the wait, and a
    // task not saved fails here with what the editor and the program said.
    const saved = await page.waitForSelector('[data-section="scheduled"] [data-task], [data-save-error]', { timeout: T }).catch((e) => e);
    if (saved instanceof Error || (await saved.getAttribute('data-save-error')) !== null) {
      const editor = await page.evaluate(() => {
        const select = document.querySelector('[data-field="workspace"]');
        const button = document.querySelector('[data-action="save-task"]');
        return {
          error: document.querySelector('[data-save-error]')?.textContent ?? null,
          button: button ? { text: button.textContent, disabled: button.disabled } : null,
          workspace: select ? { value: select.value, options: [...select.options].map((o) => `${o.value} ${o.text}`) } : null,
        };
      });
      throw new Error(`the task was not saved: ${JSON.stringify(editor)}; program's log (end): ${newestLogTail(host.dirs.root, 12000)}`, {
        cause: saved instanceof Error ? saved : undefined,
      });
    }
    await page.click('[data-action="run-now"]');
    const run = await page.waitForSelector('[data-section="completed"] [data-run]', { timeout: T });
    const sessionId = await run.getAttribute('data-session');
    await run.$eval('[data-action="view-session"]', (b) => b.click());
    assert.equal(await opened(null), sessionId);
    await answered('The scheduled road');
    await prompt('After the scheduled run');
  });

  test('a session opened from the calendar and one from the recent sessions take a prompt', async () => {
    await home();
    await page.click('[data-action="open-calendar"]');
    await page.waitForSelector('[data-tab-view="calendar"]');
    const event = await page.waitForSelector('[data-event]', { timeout: T });
    const eventId = await event.getAttribute('data-event');
    // Overlapping blocks of one hour leave each one's left edge free: the press aims there.
    await page.locator(`[data-event="${eventId}"]`).first().click({ position: { x: 4, y: 8 } });
    await page.click('[data-event-panel] [data-action="view-session"]');
    await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
    assert.equal(await opened(null), eventId.slice(0, eventId.lastIndexOf(':')));
    await prompt('From the calendar');

    await home();
    const row = await page.waitForSelector('[data-recent-sessions] [data-session-row]', { timeout: T });
    const id = await row.getAttribute('data-session-row');
    await row.click();
    assert.equal(await opened(null), id);
    await prompt('From the recent sessions');
  });

  test('the session header names the workspace after a reload and opens the picker', async () => {
    await page.reload();
    await dashboardShown(page, host, T);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await page.click('[data-recent-sessions] [data-session-row]');
    await opened(null);
    await page.waitForFunction(() => document.querySelector('[data-workspace-chip] [data-workspace-name]')?.textContent?.trim() === 'Roads', null, {
      timeout: T,
    });
    await page.click('[data-workspace-chip] [data-workspace-switch]');
    await page.waitForSelector('[data-workspace-picker]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
  });

  test('after Disconnect no control starts a task until the engine is connected again', async () => {
    await home();
    await page.click('[data-engine-toggle="stop"]');
    await page.waitForSelector('[data-connection-state="disconnected"]', { timeout: T });
    await page.waitForSelector('[data-dashboard-header] [data-new-task][disabled]', { timeout: T });
    // The field still takes typing, which is kept; Run is off and Enter starts nothing.
    await page.click('[data-quick-prompt]');
    await page.keyboard.type('Back after the reconnect');
    assert.equal(await page.isDisabled('[data-quick-run]'), true, 'Run is off');
    await page.press('[data-quick-prompt]', 'Enter');
    assert.ok(await page.$('[data-view="dashboard"]'));
    assert.equal(await page.inputValue('[data-quick-prompt]'), 'Back after the reconnect', 'the typed text is kept');
    await page.click('[data-engine-toggle="start"]');
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await page.waitForSelector('[data-quick-run]:not([disabled])', { timeout: T });
    await page.press('[data-quick-prompt]', 'Enter');
    await opened(null);
    await answered('Back after the reconnect');
  });

  test('a remote workspace added without a folder starts tasks in the server default one', async () => {
    await home();
    const engineUrl = await page.evaluate(() => localStorage.getItem('velka.baseUrl'));
    assert.match(engineUrl, /^ws:\/\/127\.0\.0\.1:\d+\/acp$/);
    await page.click('[data-dashboard-header] [data-workspace-switch]');
    await page.click('[data-new-remote-workspace]');
    await page.waitForSelector('[data-modal="add-remote"]');
    await page.fill('[data-remote-url]', engineUrl);
    await page.fill('[data-remote-name]', 'Folderless server');
    await page.click('[data-remote-confirm]');
    await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached', timeout: T }).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('[data-modal="add-remote"]').catch(() => '')}`);
    });
    await page.waitForFunction(
      () => document.querySelector('[data-dashboard-header] [data-workspace-name]')?.textContent?.trim() === 'Folderless server',
      null,
      { timeout: T },
    );
    const remote = (await call(host, 'workspace_bootstrap')).workspaces.find((w) => w.workspaceType === 'remote');
    assert.equal(remote?.directory ?? null, null, 'registered without a folder');
    await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: T });
    await page.fill('[data-quick-prompt]', 'On the folderless server');
    await page.press('[data-quick-prompt]', 'Enter');
    await opened(null);
    await answered('On the folderless server');
    assert.deepEqual(errors, []);
  });
});
