// The model choices as a user makes them, in headless chromium against `sorvanti --serve` with
// the fake agent: the default model chosen in the settings tab (developer mode) from the keyboard
// alone, kept across a reload and marked in the session's own picker; the session's picker also
// opens with the search field focused; the same settings row in Chinese.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { dashboardShown, expectNoAxeViolations, openPage, serveWithBrowser, sessionSteps, settled } from './lib.mjs';

const LONG = 90_000;
const { newTask } = sessionSteps(LONG);

/** The model ids of the picker's rows, in order. */
const rows = (page) => page.$$eval('[data-model-picker] [data-model-id]', (es) => es.map((e) => e.getAttribute('data-model-id')));

/** The search field's combobox state: the model id of its active option, read through the ids. */
const combobox = (page) =>
  page.evaluate(() => {
    const field = document.querySelector('[data-model-search]');
    const list = document.getElementById(field.getAttribute('aria-controls') ?? '');
    const active = document.getElementById(field.getAttribute('aria-activedescendant') ?? '');
    return {
      role: field.getAttribute('role'),
      expanded: field.getAttribute('aria-expanded'),
      listRole: list?.getAttribute('role'),
      active: active && list?.contains(active) && active.getAttribute('role') === 'option' ? active.getAttribute('data-model-id') : null,
      focused: document.activeElement === field,
    };
  });
const activeModel = async (page) => (await combobox(page)).active;

/** Opens the settings tab and waits for its load: the agent's profile comes in above the model's
 *  row a moment after the tab shows, and moves its Change button down under a click aimed at it. */
async function openSettings(page) {
  await page.click('[data-tab="settings"]');
  await page.waitForSelector('[data-section="profile"]', { timeout: LONG });
  await page.waitForSelector('[data-change-default-model]', { timeout: LONG });
}

describe('the model choices', () => {
  const run = serveWithBrowser();

  test('the default model is chosen in settings by typing at once and Enter, kept across a reload and marked in the session\'s picker', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await page.evaluate(() => localStorage.setItem('developer-mode', 'true'));
    await page.reload();
    await dashboardShown(page, run.host);
    // A task connects the workspace's agent, which lists its models.
    await newTask(page);
    await page.waitForFunction(() => document.querySelector('[data-model-button]')?.textContent === 'Velka Pro', null, { timeout: LONG });

    // The session's picker: the search field has the focus, so typing filters at once.
    await page.click('[data-model-button]');
    await page.waitForSelector('[data-model-picker]');
    await page.waitForFunction(() => document.activeElement?.matches('[data-model-search]'), null, { timeout: LONG });
    await settled(page);
    await expectNoAxeViolations(page, "the session's model picker");
    await page.keyboard.type('flash');
    await page.waitForFunction(() => document.querySelectorAll('[data-model-picker] [data-model-id]').length === 1);
    assert.deepEqual(await rows(page), ['velka-flash']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-model-picker]', { state: 'detached' });
    assert.equal(await page.textContent('[data-model-button]'), 'Velka Pro');

    // The arrow keys move the active option (it starts on the current model and stops at either
    // end) while the focus stays in the field; Enter chooses it.
    const choose = async (start, keys, expected) => {
      await page.click('[data-model-button]');
      await page.waitForSelector('[data-model-picker] [data-model-id="velka-pro"]');
      await page.waitForFunction(() => document.activeElement?.matches('[data-model-search]'), null, { timeout: LONG });
      assert.deepEqual(await combobox(page), { role: 'combobox', expanded: 'true', listRole: 'listbox', active: start, focused: true });
      for (const [key, active] of keys) {
        await page.keyboard.press(key);
        assert.equal(await activeModel(page), active, `after ${key}`);
      }
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-model-picker]', { state: 'detached' });
      await page.waitForFunction((label) => document.querySelector('[data-model-button]')?.textContent === label, expected, { timeout: LONG });
    };
    await choose('velka-pro', [['ArrowDown', 'velka-pro'], ['ArrowUp', 'velka-flash'], ['ArrowUp', 'velka-flash']], 'Velka Flash');
    await choose('velka-flash', [['ArrowDown', 'velka-pro'], ['ArrowDown', 'velka-pro']], 'Velka Pro');

    await page.click('[data-back]');
    await openSettings(page);
    // The agent's current model was taken as the default.
    assert.equal(await page.textContent('[data-default-model-label]'), 'Velka Pro');
    assert.equal(await page.textContent('[data-default-model-id]'), 'velka-pro');
    assert.equal(await page.textContent('[data-change-default-model]'), 'Change');

    await page.click('[data-change-default-model]');
    await page.waitForSelector('[data-model-picker]');
    assert.match(await page.textContent('[data-model-picker]'), /Default model/);
    await page.waitForFunction(() => document.activeElement?.matches('[data-model-search]'), null, { timeout: LONG });
    // Both models are listed; the current default carries the "Default" footer.
    assert.deepEqual(await rows(page), ['velka-flash', 'velka-pro']);
    assert.match(await page.textContent('[data-model-id="velka-pro"]'), /Default/);
    await settled(page);
    await expectNoAxeViolations(page, 'the default model picker');
    await page.keyboard.type('FLASH');
    await page.waitForFunction(() => document.querySelectorAll('[data-model-picker] [data-model-id]').length === 1);
    assert.match(await page.textContent('[data-model-picker]'), /Showing 1 of 2/);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-model-picker]', { state: 'detached' });
    assert.equal(await page.textContent('[data-default-model-label]'), 'Velka Flash');
    assert.equal(await page.textContent('[data-default-model-id]'), 'velka-flash');
    assert.equal(await page.evaluate(() => localStorage.getItem('velka.defaultModel')), 'velka-flash');

    // Kept across a reload, before and after the agent's list comes in again.
    await page.reload();
    await dashboardShown(page, run.host);
    await openSettings(page);
    assert.equal(await page.textContent('[data-default-model-id]'), 'velka-flash');
    await newTask(page);
    await page.click('[data-model-button]');
    await page.waitForSelector('[data-model-picker] [data-model-id="velka-pro"]', { timeout: LONG });
    assert.match(await page.textContent('[data-model-id="velka-flash"]'), /Default/);
    assert.doesNotMatch(await page.textContent('[data-model-id="velka-pro"]'), /Default/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('in Chinese: the settings row and its picker', async () => {
    const { page, errors } = await openPage(run.browser, run.host, { lang: 'zh' });
    await page.evaluate(() => localStorage.setItem('developer-mode', 'true'));
    await page.reload();
    await dashboardShown(page, run.host);
    await openSettings(page);
    assert.equal(await page.textContent('[data-change-default-model]'), '更改');
    await page.click('[data-change-default-model]');
    await page.waitForSelector('[data-model-picker]');
    assert.match(await page.textContent('[data-model-picker]'), /默认模型/);
    assert.equal(await page.getAttribute('[data-model-search]', 'placeholder'), '搜索模型……');
    await page.waitForFunction(() => document.activeElement?.matches('[data-model-search]'), null, { timeout: LONG });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-model-picker]', { state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
