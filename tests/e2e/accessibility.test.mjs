// Every view of the page and its dialogs checked by axe-core, in both themes, against
// `sorvanti --serve` with the fake agent in headless chromium: onboarding, the dashboard's tabs,
// the session screen with its permission prompt, the calendar drawer with its event panel. And
// the focus, pressed as a user would: a dialog opened by keyboard or mouse and closed with
// Escape hands the focus back to what opened it, the calendar drawer takes it on its chosen view's
// button and gives it back however it is closed (Escape with one of its boxes open closes the box
// first), and an opened session puts it in its composer.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { dashboardShown, expectNoAxeViolations, makeWorkspace, newTab, serveWithBrowser, sessionSteps, viewShown, settled } from './lib.mjs';

const LONG = 90_000;
const { newTask, send, waitIdle } = sessionSteps(LONG);

/** What has the focus: its tag and the data attributes that name it. */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e) return 'none';
    const names = [...e.attributes].filter((a) => a.name.startsWith('data-')).map((a) => `[${a.name}${a.value ? `="${a.value}"` : ''}]`);
    return `${e.tagName.toLowerCase()}${names.join('')}`;
  });

async function focusIs(page, selector, what) {
  await page
    .waitForFunction((sel) => document.activeElement?.matches(sel), selector, { timeout: LONG })
    .catch(async () => assert.fail(`${what}: the focus is on ${await focused(page)}, not on ${selector}`));
}

async function focusInside(page, selector, what) {
  await page
    .waitForFunction((sel) => !!document.activeElement?.closest(sel), selector, { timeout: LONG })
    .catch(async () => assert.fail(`${what}: the focus is on ${await focused(page)}, not inside ${selector}`));
}

/** A modal dialog tells assistive technology that the page behind it is out of reach. */
async function markedModal(page, selector, what) {
  assert.equal(await page.getAttribute(selector, 'aria-modal'), 'true', `${what} carries aria-modal="true"`);
}

/** Until the page has made its connection to the workspace's agent after a load. Until then the
 *  connection's overlay can come over a dialog opened meanwhile and take the focus with it. */
async function connected(page) {
  await page.click('[data-tab="home"]');
  await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: LONG });
}

async function showTab(page, tab) {
  await page.click(`[data-tab="${tab}"]`);
  await page.waitForSelector(`[data-tab="${tab}"][aria-current="page"]`);
}

describe('the page for assistive technology and the keyboard', () => {
  const run = serveWithBrowser();
  let host;
  let page;
  let errors;
  before(async () => {
    host = run.host;
    await makeWorkspace(host, 'Alpha');
    ({ page, errors } = await newTab(run.browser, host));
  });

  async function reloadWith(entries, remove = []) {
    await page.evaluate(
      ([set, del]) => {
        for (const [k, v] of Object.entries(set)) localStorage.setItem(k, v);
        for (const k of del) localStorage.removeItem(k);
      },
      [entries, remove],
    );
    await page.reload();
    await page.waitForSelector('[data-view]');
  }

  for (const theme of ['light', 'dark']) {
    test(`axe finds nothing in any view, ${theme}`, async () => {
      const base = { 'velka.language': 'en', 'velka.themePref': theme, 'developer-mode': 'true' };
      await reloadWith(base, ['velka.onboardingComplete']);
      await viewShown(page, host, 'onboarding', LONG);
      await settled(page);
      await expectNoAxeViolations(page, `onboarding, ${theme}`);

      await reloadWith({ ...base, 'velka.onboardingComplete': '1' });
      await dashboardShown(page, host, LONG);
      await showTab(page, 'home');
      await expectNoAxeViolations(page, `home, ${theme}`);

      // A session with an answer, and the agent's permission prompt over it.
      await showTab(page, 'sessions');
      await newTask(page, { empty: false });
      await send(page, 'Hello there');
      await waitIdle(page);
      await expectNoAxeViolations(page, `session, ${theme}`);
      await send(page, 'permission');
      await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
      await markedModal(page, '[data-permission-prompt]', 'the permission prompt');
      await settled(page);
      await expectNoAxeViolations(page, `permission prompt, ${theme}`);
      await page.click('[data-permission="once"]');
      await page.waitForSelector('[data-permission-prompt]', { state: 'detached', timeout: LONG });
      await waitIdle(page);
      await page.click('[data-back]');
      await dashboardShown(page, host, LONG);

      // The logs tab's buttons are disabled while it loads its records, and fade in once it has:
      // judged in the middle of that fade, their text is too faint.
      const loaded = { logs: '[data-action="clear-logs"]:not([disabled])' };
      for (const tab of ['sessions', 'templates', 'skills', 'plugins', 'mcp', 'scheduler', 'logs', 'settings']) {
        await showTab(page, tab);
        if (loaded[tab]) await page.waitForSelector(loaded[tab], { timeout: LONG });
        await settled(page);
        await expectNoAxeViolations(page, `${tab} tab, ${theme}`);
      }

      // Dialogs of the tabs.
      await showTab(page, 'scheduler');
      await page.click('[data-action="add-task"]');
      await page.waitForSelector('[data-dialog="task-editor"]');
      await markedModal(page, '[data-dialog="task-editor"]', 'the task editor');
      await expectNoAxeViolations(page, `task editor, ${theme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-dialog="task-editor"]', { state: 'detached' });
      await showTab(page, 'templates');
      await page.click('[data-dashboard-header] [data-header-new-template]');
      await page.waitForSelector('[data-modal="template-editor"]');
      await markedModal(page, '[data-modal="template-editor"]', 'the template editor');
      await expectNoAxeViolations(page, `template editor, ${theme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached' });

      // The calendar drawer with the session's turn, and the panel of that event.
      await page.click('[data-action="open-calendar"]');
      await page.waitForSelector('[data-calendar-drawer] [data-tab-view="calendar"]');
      await page.waitForSelector('[data-calendar-drawer] [data-event]', { timeout: LONG });
      await markedModal(page, '[data-calendar-drawer]', 'the calendar drawer');
      await settled(page);
      await expectNoAxeViolations(page, `calendar drawer, ${theme}`);
      // Overlapping blocks of one hour leave each one's left edge free: the press aims there.
      await page.click('[data-calendar-drawer] [data-event]', { position: { x: 4, y: 8 } });
      await page.waitForSelector('[data-event-panel]');
      await expectNoAxeViolations(page, `calendar event panel, ${theme}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
      assert.deepEqual(errors, []);
    });
  }

  test('a dialog closed with Escape hands the focus back to what opened it', async () => {
    await reloadWith({ 'velka.language': 'en', 'velka.themePref': 'light', 'velka.onboardingComplete': '1', 'developer-mode': 'true' });
    await dashboardShown(page, host, LONG);
    await connected(page);
    // by keyboard: the scheduler's task editor
    await showTab(page, 'scheduler');
    await page.focus('[data-action="add-task"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-dialog="task-editor"]');
    await focusIs(page, '[data-dialog="task-editor"] [data-field="name"]', 'the opened task editor');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-dialog="task-editor"]', { state: 'detached' });
    await focusIs(page, '[data-action="add-task"]', 'after the task editor');
    // by mouse: the template editor (the shared modal)
    await showTab(page, 'templates');
    await page.click('[data-dashboard-header] [data-header-new-template]');
    await page.waitForSelector('[data-modal="template-editor"]');
    await focusIs(page, '[data-template-title-input]', 'the opened template editor');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached' });
    await focusIs(page, '[data-dashboard-header] [data-header-new-template]', 'after the template editor');
    // its cancel button too
    await page.click('[data-dashboard-header] [data-header-new-template]');
    await page.waitForSelector('[data-modal="template-editor"]');
    await page.click('[data-modal="template-editor"] button:has-text("Cancel")');
    await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached' });
    await focusIs(page, '[data-dashboard-header] [data-header-new-template]', 'after the template editor\'s cancel');
    // the calendar drawer takes the focus on its first control and gives it back, however closed
    const calendarClosers = [
      ['Escape', () => page.keyboard.press('Escape')],
      ['its close button', () => page.click('[data-calendar-drawer] > button')],
      // The dialog listens for presses outside only once it has settled: a press that came earlier is made again.
      ['a press beside it', async () => {
        for (let i = 0; i < 20 && (await page.$('[data-calendar-drawer]')); i++) {
          await page.mouse.click(10, 300);
          await page.waitForSelector('[data-calendar-drawer]', { state: 'detached', timeout: 3000 }).catch(() => undefined);
        }
      }],
    ];
    // It opens on the chosen view's button, the one button marked chosen (Week on a fresh page,
    // then the view chosen before it closed).
    const chosenViews = async () =>
      page.$$eval('[data-calendar-drawer] [data-view-choice][aria-pressed="true"]', (list) => list.map((b) => b.getAttribute('data-view-choice')));
    for (const [[how, close], view] of calendarClosers.map((c, i) => [c, ['timeGridWeek', 'dayGridMonth', 'resourceTimeGridDay'][i]])) {
      await page.click('[data-action="open-calendar"]');
      await page.waitForSelector('[data-calendar-drawer]');
      await focusIs(page, `[data-calendar-drawer] [data-view-choice="${view}"]`, `the opened calendar drawer (${how})`);
      assert.deepEqual(await chosenViews(), [view], `one view marked chosen (${how})`);
      // The next view is chosen for the next opening.
      const next = { timeGridWeek: 'dayGridMonth', dayGridMonth: 'resourceTimeGridDay', resourceTimeGridDay: 'timeGridWeek' }[view];
      await page.click(`[data-calendar-drawer] [data-view-choice="${next}"]`);
      await close();
      await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
      await focusIs(page, '[data-action="open-calendar"]', `after the calendar drawer closed by ${how}`);
    }
    // Escape with the statistics or the filter box open closes only the box, and the focus goes
    // back to the box's button (from inside the box, too); the next Escape closes the drawer.
    for (const [button, box, inside] of [
      ['[data-action="stats"]', '[data-stats]', false],
      ['[data-action="filter"]', '[data-filter]', true],
    ]) {
      await page.click('[data-action="open-calendar"]');
      await page.waitForSelector('[data-calendar-drawer]');
      await page.click(`[data-calendar-drawer] ${button}`);
      await page.waitForSelector(`[data-calendar-drawer] ${box}`);
      if (inside) {
        await page.keyboard.press('Tab');
        await focusInside(page, box, `Tab into ${box}`);
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector(box, { state: 'detached' });
      assert.ok(await page.$('[data-calendar-drawer]'), `Escape closed ${box} only`);
      assert.equal(await page.getAttribute(`[data-calendar-drawer] ${button}`, 'aria-expanded'), 'false');
      await focusIs(page, `[data-calendar-drawer] ${button}`, `after ${box} closed by Escape`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-calendar-drawer]', { state: 'detached' });
      await focusIs(page, '[data-action="open-calendar"]', `after the drawer closed by the second Escape (${box})`);
    }
    // the workspace picker
    await page.click('[data-dashboard-header] [data-workspace-switch]');
    await page.waitForSelector('[data-workspace-picker]');
    await focusInside(page, '[data-workspace-picker]', 'the opened workspace picker');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
    await focusIs(page, '[data-dashboard-header] [data-workspace-switch]', 'after the workspace picker');
    // the dialogs that take the picker's place open on their first field and give the focus back
    // to the chip that opened the picker, on Escape and on Cancel
    for (const [entry, dialog, first, cancel] of [
      ['[data-new-workspace]', '[data-modal="create-workspace"]', '[data-create-pick]', '[data-create-cancel]'],
      ['[data-new-remote-workspace]', '[data-modal="add-remote"]', '[data-remote-url]', '[data-remote-cancel]'],
    ]) {
      for (const close of ['Escape', cancel]) {
        await page.click('[data-dashboard-header] [data-workspace-switch]');
        await page.click(`[data-workspace-picker] ${entry}`);
        await page.waitForSelector(dialog);
        await focusIs(page, `${dialog} ${first}`, `the opened ${dialog}`);
        if (close === 'Escape') await page.keyboard.press('Escape');
        else await page.click(`${dialog} ${close}`);
        await page.waitForSelector(dialog, { state: 'detached' });
        await focusIs(page, '[data-dashboard-header] [data-workspace-switch]', `after ${dialog} closed with ${close}`);
      }
    }
    assert.deepEqual(errors, []);
  });

  test('an opened session has the focus in its composer; the permission prompt takes it and gives it back', async () => {
    await reloadWith({ 'velka.language': 'en', 'velka.themePref': 'light', 'velka.onboardingComplete': '1' });
    await dashboardShown(page, host, LONG);
    await connected(page);
    await showTab(page, 'sessions');
    const row = await page.waitForSelector('[data-session-row]', { timeout: LONG });
    await row.click();
    await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: LONG });
    await focusIs(page, '[data-prompt]', 'a session opened from the list');
    await send(page, 'permission');
    await page.waitForSelector('[data-permission-prompt]', { timeout: LONG });
    await focusInside(page, '[data-permission-prompt]', 'the permission prompt');
    await page.click('[data-permission="once"]');
    await page.waitForSelector('[data-permission-prompt]', { state: 'detached', timeout: LONG });
    await focusIs(page, '[data-prompt]', 'after the permission prompt');
    await waitIdle(page);
    assert.deepEqual(errors, []);
  });
});
