// The model choices as a user makes them, in headless chromium against `sorvanti --serve` with
// the fake agent: the default model chosen in the settings tab (developer mode) from the keyboard
// alone, kept across a reload and marked in the session's own picker; the session's picker also
// opens with the search field focused; the same settings row in Chinese; a new task and a
// template run start on the default model, which the agent is told of before their first prompt.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { agentRecords, callCommand, dashboardShown, expectNoAxeViolations, openPage, serveWithBrowser, sessionSteps, settled } from './lib.mjs';

const LONG = 90_000;
const { newTask, send, waitText, waitIdle, until } = sessionSteps(LONG);

/** What the agents were sent, in order: each request's method and params. */
const agentRequests = (host) =>
  agentRecords(host)
    .filter((r) => r.kind === 'recv')
    .map((r) => {
      try {
        return JSON.parse(r.text);
      } catch {
        return {};
      }
    })
    .filter((m) => typeof m.method === 'string');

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

    // Its two buttons that close it are named apart, and each closes it without a choice.
    for (const name of ['Close', 'Done']) {
      await page.click('[data-model-button]');
      await page.waitForSelector('[data-model-picker]');
      const names = await page.$$eval('[data-model-picker] button', (es) => es.map((e) => e.getAttribute('aria-label') ?? e.textContent.trim()));
      assert.deepEqual(names.filter((n) => /^(Close|Done)$/.test(n)), ['Close', 'Done']);
      await page.getByRole('button', { name, exact: true }).click();
      await page.waitForSelector('[data-model-picker]', { state: 'detached' });
      assert.equal(await page.textContent('[data-model-button]'), 'Velka Pro');
    }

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

  test('a new task and a template run start on the default model: the composer shows it and the agent is told before the first prompt', async () => {
    await callCommand(run.host, 'global_template_write', {
      template: { id: 'tmpl_default_model', title: 'Default model template', description: '', prompt: 'The template on the default', createdAt: Date.now() },
    });
    const { page, errors } = await openPage(run.browser, run.host);
    // No default chosen before (an earlier test's stays in the browser's storage).
    await page.evaluate(() => {
      localStorage.setItem('developer-mode', 'true');
      localStorage.removeItem('velka.defaultModel');
    });
    await page.reload();
    await dashboardShown(page, run.host);
    // A task connects the workspace's agent, which lists its models; then Velka Flash is made the
    // default in the settings tab.
    await newTask(page);
    await page.waitForFunction(() => document.querySelector('[data-model-button]')?.textContent === 'Velka Pro', null, { timeout: LONG });
    /** Makes `id` the default in the settings tab, from the session screen. */
    const chooseDefault = async (id) => {
      await page.click('[data-back]');
      await openSettings(page);
      await page.click('[data-change-default-model]');
      await page.waitForSelector(`[data-model-picker] [data-model-id="${id}"]`, { timeout: LONG });
      await page.click(`[data-model-picker] [data-model-id="${id}"]`);
      await page.waitForSelector('[data-model-picker]', { state: 'detached' });
      assert.equal(await page.textContent('[data-default-model-id]'), id);
    };
    await chooseDefault('velka-flash');

    /** The session shown: its id, once the composer names `label`. */
    const opened = async (before, label) => {
      const id = await page.waitForFunction(
        (b) => {
          const s = document.querySelector('[data-session-title]')?.getAttribute('data-session-id');
          return s && s !== b ? s : null;
        },
        before,
        { timeout: LONG },
      );
      await page.waitForFunction((l) => document.querySelector('[data-model-button]')?.textContent === l, label, { timeout: LONG });
      return id.jsonValue();
    };
    /** The agent was asked for `model` in session `id`, before that session's first prompt. */
    const toldBeforePrompt = async (id, model) => {
      await until(() => agentRequests(run.host).some((m) => m.method === 'session/prompt' && m.params?.sessionId === id), `a prompt in ${id}`);
      const asked = agentRequests(run.host).filter((m) => m.params?.sessionId === id && /^session\/(set_model|prompt)$/.test(m.method));
      assert.deepEqual(
        asked.map((m) => [m.method, m.params.modelId ?? null]).slice(0, 2),
        [['session/set_model', model], ['session/prompt', null]],
        `the requests of session ${id}`,
      );
    };

    // New task: the composer shows the default, and the first prompt runs on it.
    await newTask(page);
    const task = await opened(null, 'Velka Flash');
    await send(page, 'on the default model');
    await waitText(page, 'You said: on the default model');
    await waitIdle(page);
    await toldBeforePrompt(task, 'velka-flash');
    await settled(page);
    await expectNoAxeViolations(page, 'a new task on the default model');

    // A template's run: its session starts on the default too.
    await page.click('[data-back]');
    await page.click('[data-tab="templates"]');
    // The list shows the rows on screen: the filter brings the global one up.
    await page.fill('[data-template-filter]', 'Default model template');
    await page.click('[data-template="tmpl_default_model"] [data-template-run]', { timeout: LONG });
    const fromTemplate = await opened(task, 'Velka Flash');
    await waitText(page, 'You said: The template on the default');
    await toldBeforePrompt(fromTemplate, 'velka-flash');

    // The agent's own model as the default: a new task is not asked to change it.
    await chooseDefault('velka-pro');
    await newTask(page);
    const onOwn = await opened(fromTemplate, 'Velka Pro');
    await send(page, 'on the agent\'s own');
    await waitText(page, "You said: on the agent's own");
    await until(() => agentRequests(run.host).some((m) => m.method === 'session/prompt' && m.params?.sessionId === onOwn), 'the prompt');
    assert.equal(agentRequests(run.host).filter((m) => m.method === 'session/set_model' && m.params?.sessionId === onOwn).length, 0);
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
