// The dashboard's frame and the onboarding host step served by `sorvanti --serve` with the fake
// agent, in headless chromium: on a narrow window the tab bar at the bottom takes the sidebar's
// place (each of its buttons opens its tab) while the header's workspace chip and the recent
// sessions' titles keep their room; the error banner closes, an old error does not follow into
// a workspace dialog, and a developer repairs the tool's cache and retries from the banner; the
// developer's engine card checks the CLI again; a run mode remembered at an earlier start (under
// its current key or only the legacy one) keeps remember-my-choice on, so that a new choice on the
// welcome step replaces it. Screenshots at 480 and 640 px in both themes and languages.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { callCommand, dashboardShown, expectNoAxeViolations, fakeAgentEntry, makeWorkspace, newestLogTail, newTab, removableCliDirs, serveWithBrowser, viewShown, settled } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
// Waits on a machine loaded far past its cores.
const T = 120_000;

async function reloadWith(page, entries) {
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, entries);
  await page.reload();
}

const visible = (page, sel) => page.isVisible(sel);
const rect = (page, sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());

describe('the dashboard frame with the fake agent', () => {
  const run = serveWithBrowser();
  let host;
  let page;
  let errors;
  before(async () => {
    host = run.host;
    await makeWorkspace(host, 'Alpha project workspace');
    ({ page, errors } = await newTab(run.browser, host));
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'velka.themePref': 'light', 'velka.language': 'en', 'developer-mode': 'false' });
    await dashboardShown(page, host, T);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
  });

  test('a narrow window has the tab bar instead of the sidebar, and each button opens its tab', async () => {
    assert.equal(await visible(page, '[data-sidebar]'), true, 'the sidebar at 1180 px');
    assert.equal(await visible(page, '[data-tab-bar]'), false, 'no tab bar at 1180 px');
    const expected = {
      false: [['home', 'Home', 'Dashboard'], ['sessions', 'Runs', 'Sessions'], ['templates', 'Templates', 'Templates'], ['skills', 'Skills', 'Skills'], ['logs', 'Logs', 'Logs'], ['settings', 'Settings', 'Settings']],
      true: [['home', 'Home', 'Dashboard'], ['sessions', 'Runs', 'Sessions'], ['templates', 'Templates', 'Templates'], ['skills', 'Skills', 'Skills'], ['plugins', 'Plugins', 'Plugins'], ['mcp', 'MCPs', 'MCP'], ['logs', 'Logs', 'Logs'], ['settings', 'Settings', 'Settings']],
    };
    for (const width of [640, 480]) {
      for (const developer of [false, true]) {
        await page.setViewportSize({ width, height: 800 });
        await reloadWith(page, { 'developer-mode': String(developer) });
        await dashboardShown(page, host, T);
        await page.waitForSelector('[data-tab-bar]', { state: 'visible', timeout: T });
        assert.equal(await visible(page, '[data-sidebar]'), false, `no sidebar at ${width} px`);
        const buttons = await page.$$eval('[data-bar-tab]', (es) => es.map((e) => [e.getAttribute('data-bar-tab'), e.textContent.trim()]));
        assert.deepEqual(buttons, expected[developer].map(([tab, label]) => [tab, label]));
        const columns = await page.$eval('[data-tab-bar]', (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
        assert.equal(columns, developer ? 4 : 3);
        // Pressed from the last to the first, so that each press changes the tab.
        for (const [tab, , title] of [...expected[developer]].reverse()) {
          await page.click(`[data-bar-tab="${tab}"]`);
          await page.waitForFunction((t) => document.querySelector('[data-dashboard-title]')?.textContent?.trim() === t, title, { timeout: T });
          assert.equal(await page.getAttribute(`[data-bar-tab="${tab}"]`, 'aria-current'), 'page');
          if (tab === 'logs') await page.waitForSelector('[data-tab-view="logs"]', { timeout: T });
        }
        // The header's workspace chip keeps its room beside the new-task button, and nothing of
        // the header runs past the window.
        const chip = await rect(page, '[data-workspace-switch]');
        const name = await rect(page, '[data-workspace-name]');
        const newTask = await rect(page, '[data-new-task]');
        assert.ok(chip.width >= 120, `the chip at ${width} px is ${chip.width} px wide`);
        assert.ok(name.width >= 60, `the workspace name at ${width} px is ${name.width} px wide`);
        assert.ok(chip.right <= newTask.left, `the chip ends before the new-task button at ${width} px`);
        assert.ok(newTask.right <= width, 'the new-task button is in the window');
        if (developer) {
          const status = await page.$('[data-header-status]');
          const box = status && (await status.boundingBox());
          assert.ok(!box || box.x >= chip.right, 'the connection text does not lie over the chip');
        }
        // The recent sessions' titles keep room for their text.
        await page.waitForSelector('[data-session-title]', { timeout: T });
        for (const t of await page.$$eval('[data-session-title]', (es) => es.map((e) => ({ w: e.getBoundingClientRect().width, text: e.textContent.trim() })))) {
          assert.ok(t.text.length > 0, 'a title');
          assert.ok(t.w >= 80, `a title at ${width} px is ${t.w} px wide`);
        }
      }
    }
    for (const width of [480, 640]) {
      for (const [lang, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
        await page.setViewportSize({ width, height: 800 });
        await reloadWith(page, { 'velka.language': lang, 'velka.themePref': theme, 'developer-mode': 'true' });
        await dashboardShown(page, host, T);
        await page.waitForSelector('[data-session-title]', { timeout: T });
        // The page is done connecting once its new-task button is ready: until then the button
        // is dimmed, and it brightens (a transition) when the connection is made.
        await page.waitForSelector('[data-new-task]:not([disabled])', { timeout: T });
        await settled(page);
        await page.screenshot({ path: join(shots, `browser-narrow-${width}-${lang}-${theme}.png`) });
        await expectNoAxeViolations(page, `the narrow dashboard at ${width} px, ${lang}, ${theme}`);
      }
    }
    await page.setViewportSize({ width: 1180, height: 820 });
    await reloadWith(page, { 'velka.language': 'en', 'velka.themePref': 'light', 'developer-mode': 'false' });
    await dashboardShown(page, host, T);
    assert.equal(await visible(page, '[data-sidebar]'), true);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
  });

  // A remote server that cannot be reached: the dialog shows why, and once it is closed the
  // dashboard's banner does.
  async function failRemote() {
    await page.click('[data-workspace-switch]');
    await page.click('[data-new-remote-workspace]');
    await page.fill('[data-remote-url]', 'ws://127.0.0.1:9/acp');
    await page.fill('[data-remote-directory]', '/srv/nowhere');
    await page.click('[data-remote-confirm]');
    try {
      await page.waitForSelector('[data-modal="add-remote"] [data-error]', { timeout: T });
    } catch (e) {
      const dialog = await page.$eval('[data-modal="add-remote"]', (d) => d.outerHTML.slice(0, 4000)).catch(() => '(no dialog)');
      throw new Error(`the dialog shows no error: ${dialog}; program's log (end): ${newestLogTail(host.dirs.root, 12000)}`, { cause: e });
    }
    const text = (await page.textContent('[data-modal="add-remote"] [data-error]')).trim();
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached', timeout: T });
    await page.waitForSelector('[data-error-banner]', { timeout: T });
    assert.equal((await page.textContent('[data-error-banner] [data-error]')).trim(), text);
    return text;
  }

  test('the error banner closes, and an old error neither follows into a dialog nor to another tab', async () => {
    await failRemote();
    assert.equal(await page.$('[data-action="banner-repair-cache"]'), null, 'no repair outside developer mode');
    await page.click('[data-action="dismiss-error"]');
    await page.waitForSelector('[data-error-banner]', { state: 'detached', timeout: T });

    await failRemote();
    await page.click('[data-workspace-switch]');
    await page.click('[data-new-workspace]');
    await page.waitForSelector('[data-modal="create-workspace"]', { timeout: T });
    assert.equal(await page.$('[data-modal="create-workspace"] [data-error]'), null, 'the create dialog opens without the old error');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="create-workspace"]', { state: 'detached', timeout: T });
    assert.equal(await page.$('[data-error-banner]'), null, 'and the banner has no old error after it');

    await failRemote();
    await page.click('[data-tab="templates"]');
    await page.waitForFunction(() => document.querySelector('[data-dashboard-title]')?.textContent?.trim() === 'Templates', null, { timeout: T });
    assert.equal(await page.$('[data-error-banner]'), null, 'another tab starts without the old error');
    await page.click('[data-tab="home"]');
  });

  test("a developer repairs the tool's cache and retries from the banner", async () => {
    await reloadWith(page, { 'developer-mode': 'true', 'velka.language': 'zh' });
    await dashboardShown(page, host, T);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await failRemote();
    assert.equal((await page.textContent('[data-action="banner-repair-cache"]')).trim(), '修复缓存');
    assert.equal((await page.textContent('[data-action="banner-retry"]')).trim(), '重试');
    await page.screenshot({ path: join(shots, 'browser-error-banner-developer-zh.png') });
    await settled(page);
    await expectNoAxeViolations(page, "the error banner with a developer's repair and retry");
    // A cache folder of the tool in the program's home: the repair removes it and says so.
    const cache = join(host.dirs.root, '.cache', 'dovuduvo');
    mkdirSync(join(cache, 'bin'), { recursive: true });
    await page.click('[data-action="banner-repair-cache"]');
    await page.waitForSelector('[data-banner-repair-result]', { timeout: T });
    const result = (await page.textContent('[data-banner-repair-result]')).trim();
    assert.equal(result, 'DovuDuvo cache repaired. Restart the engine if it was running.');
    assert.equal(existsSync(cache), false, 'the cache folder is gone');
    assert.equal(await page.isDisabled('[data-action="banner-repair-cache"]'), false, 'ready again once the repair ends');
    // The result stays in the banner until it is closed.
    await page.click('[data-action="dismiss-error"]');
    await page.waitForSelector('[data-error-banner]', { state: 'detached', timeout: T });

    // Retry stops the engine: the banner goes and the status card says so.
    await failRemote();
    await page.click('[data-action="banner-retry"]');
    await page.waitForSelector('[data-error-banner]', { state: 'detached', timeout: T });
    await page.waitForSelector('[data-connection-state="disconnected"]', { timeout: T });
    assert.deepEqual(errors, []);
  });
});

describe('the onboarding host step of a developer', () => {
  // The CLI is a link to the fake agent that a test can take away and put back.
  let cli;
  const run = serveWithBrowser(() => {
    const dirs = removableCliDirs();
    cli = dirs.cli;
    return dirs;
  });
  let host;
  let page;
  before(async () => {
    host = run.host;
    ({ page } = await newTab(run.browser, host));
    await reloadWith(page, { 'developer-mode': 'true', 'velka.themePref': 'light', 'velka.language': 'en' });
    await viewShown(page, host, 'onboarding', T);
  });

  test('the welcome shows the host label; the engine card checks the CLI again', async () => {
    // Both labels are read at one moment: the engine's own address may come in between two reads.
    const [label, footer] = await page.evaluate(() =>
      ['[data-mode-card="host"] [data-host-label]', '[data-host-label-footer]'].map((s) => document.querySelector(s)?.textContent.trim()),
    );
    assert.match(label, /^[\w.-]+:\d+$/);
    assert.equal(footer, label);
    await page.click('[data-mode-card="host"]');
    await page.waitForSelector('[data-onboarding-host]', { timeout: T });
    assert.equal((await page.textContent('[data-theme-current]')).trim(), 'Current: light');
    await page.click('[data-advanced] summary');
    await page.waitForSelector('[data-engine-checked]', { timeout: T });
    const summary = (await page.textContent('[data-engine-summary]')).trim();
    assert.match(summary, / · \/\S+$/, summary);
    assert.equal(await page.$('[data-action="engine-install"]'), null, 'a found CLI needs no install');
    assert.match((await page.textContent('[data-engine-checked]')).trim(), /^Last checked \d/);
    // Checking again asks the program for a new report.
    let checks = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/__invoke/engine_doctor')) checks += 1;
    });
    await page.click('[data-action="engine-recheck"]');
    const end = Date.now() + T;
    while (checks === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.equal(checks, 1, 'one new check');
    await page.waitForSelector('[data-engine-summary]', { timeout: T });
    // A cleared folder field shows the default it will use.
    await page.fill('[data-onboarding-folder]', '');
    assert.equal(await page.inputValue('[data-onboarding-folder]'), '~/Velka/Workspace');
    for (const [lang, theme] of [['en', 'light'], ['zh', 'dark']]) {
      await reloadWith(page, { 'velka.language': lang, 'velka.themePref': theme });
      await viewShown(page, host, 'onboarding', T);
      await page.click('[data-mode-card="host"]');
      await page.waitForSelector('[data-onboarding-host]', { timeout: T });
      await page.click('[data-advanced] summary');
      await page.waitForSelector('[data-engine-checked]', { timeout: T });
      await settled(page);
      await page.screenshot({ path: join(shots, `browser-onboarding-engine-${lang}-${theme}.png`), fullPage: true });
      await expectNoAxeViolations(page, `the onboarding host step with the engine card, ${lang}, ${theme}`);
    }
  });

  test('without the CLI the engine card says so: its search notes, an install that says why it cannot, and checking again finds it back', async () => {
    await reloadWith(page, { 'velka.language': 'en', 'velka.themePref': 'light' });
    await viewShown(page, host, 'onboarding', T);
    await page.click('[data-mode-card="host"]');
    await page.waitForSelector('[data-onboarding-host]', { timeout: T });
    await page.click('[data-advanced] summary');
    await page.waitForSelector('[data-engine-checked]', { timeout: T });
    const summary = () => page.textContent('[data-engine-summary]').then((t) => t.trim());
    const log = () => page.$eval('[data-engine-log]', (e) => e.textContent).catch(() => null);
    const waitSummary = (pattern) =>
      page.waitForFunction((src) => new RegExp(src).test(document.querySelector('[data-engine-summary]')?.textContent ?? ''), pattern.source, {
        timeout: T,
      });
    try {
      rmSync(cli);
      await page.click('[data-action="engine-recheck"]');
      await waitSummary(/^Not found/);
      assert.equal(await summary(), 'Not found. Install to run Host mode.');
      // The places searched, as the program wrote them.
      assert.equal(await log(), null);
      await page.click('[data-action="engine-search-notes"]');
      await page.waitForSelector('[data-engine-log]');
      assert.match(await log(), new RegExp(`VELKA_BIN_PATH set but missing: ${cli.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
      assert.match(await log(), /Not found on PATH/);
      await settled(page);
      await expectNoAxeViolations(page, 'the engine card without the CLI, its search notes shown');
      // Install: this system has no guided install; the card's log and the error line say so,
      // and the card checks again (still not found).
      await page.click('[data-action="engine-install"]');
      await page.waitForFunction(() => /Guided install is not supported/.test(document.querySelector('[data-engine-log]')?.textContent ?? ''), null, { timeout: T });
      await page.waitForFunction(() => /Guided install is not supported/.test(document.querySelector('[role="alert"]')?.textContent ?? ''), null, { timeout: T });
      await page.waitForSelector('[data-action="engine-install"]:not([disabled])', { timeout: T });
      assert.equal(await summary(), 'Not found. Install to run Host mode.');
      // The CLI put back: Check again clears the log and finds it, with nothing left to install.
      symlinkSync(fakeAgentEntry, cli);
      await page.click('[data-action="engine-recheck"]');
      await waitSummary(/ · \//);
      assert.equal(await log(), null);
      assert.equal(await page.$('[data-action="engine-install"]'), null);
    } finally {
      if (!existsSync(cli)) symlinkSync(fakeAgentEntry, cli);
    }
  });

  test('the status card: a reconnect that fails says so, Change opens the workspace picker, Retry connects once the CLI is back', async () => {
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'velka.language': 'en', 'velka.themePref': 'light' });
    await dashboardShown(page, host, T);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await page.click('[data-engine-toggle="stop"]');
    await page.waitForSelector('[data-connection-state="disconnected"]', { timeout: T });
    try {
      rmSync(cli);
      const failed = async () => {
        await page.click('[data-engine-toggle="start"]:not([disabled])', { timeout: T });
        await page.waitForSelector('[data-reconnect-failed]', { timeout: T });
        assert.match((await page.textContent('[data-reconnect-failed] p')).trim(), /^Could not connect to \S/);
        assert.ok(await page.$('[data-connection-state="disconnected"]'));
      };
      await failed();
      await settled(page);
      await expectNoAxeViolations(page, 'the status card with its reconnect failure');
      await page.click('[data-action="reconnect-change"]');
      await page.waitForSelector('[data-workspace-picker]', { timeout: T });
      assert.equal(await page.$('[data-reconnect-failed]'), null);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: T });
      await failed();
      symlinkSync(fakeAgentEntry, cli);
      await page.click('[data-action="reconnect-retry"]:not([disabled])');
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      await page.waitForSelector('[data-reconnect-failed]', { state: 'detached', timeout: T });
    } finally {
      if (!existsSync(cli)) symlinkSync(fakeAgentEntry, cli);
    }
  });
});

describe('remember my choice on the welcome step', () => {
  const run = serveWithBrowser();
  let page;
  before(async () => {
    // The active workspace is a server that does not answer: every start stops at its step, and
    // Back leads to the welcome, whatever mode was remembered.
    await callCommand(run.host, 'workspace_create_remote', { baseUrl: 'ws://127.0.0.1:9/acp', directory: null, displayName: 'Silent server' });
    ({ page } = await newTab(run.browser, run.host));
  });

  const MODE_KEYS = ['velka.modePref', 'sorvanti_mode_pref'];
  const modeKeys = () => page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), MODE_KEYS);
  const checked = () => page.$eval('[data-remember]', (e) => e.checked);

  /** Starts the page with these mode keys (the others removed) and goes back to the welcome step
   *  once the remote server has failed to answer. */
  async function welcome(keys) {
    await page.evaluate(
      ([keys, all]) => {
        for (const k of all) localStorage.removeItem(k);
        for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
        localStorage.setItem('velka.language', 'en');
        localStorage.setItem('velka.themePref', 'light');
      },
      [keys, MODE_KEYS],
    );
    await page.reload();
    await page.waitForSelector('[data-view="onboarding"][data-step="client"] [data-client-back]:not([disabled])', { timeout: T });
    await page.waitForSelector('[data-view="onboarding"] [role="alert"]', { timeout: T });
    await page.click('[data-client-back]');
    await page.waitForSelector('[data-view="onboarding"][data-step="mode"] [data-remember]', { timeout: T });
  }

  // [name, mode keys at start, the option, the keys once started, the card chosen, the keys after]
  for (const [name, keys, on, started, card, after] of [
    ['a remembered mode', { 'velka.modePref': 'host' }, true, ['host', null], 'client', ['client', 'client']],
    ['a legacy remembered mode alone, copied to the current key', { sorvanti_mode_pref: 'client' }, true, ['client', 'client'], 'host', ['host', 'host']],
    ['no remembered mode', {}, false, [null, null], 'client', [null, null]],
    ['a current key that is no mode: the legacy one is not read', { 'velka.modePref': 'desk', sorvanti_mode_pref: 'host' }, false, ['desk', 'host'], 'client', ['desk', 'host']],
  ]) {
    test(`${name}: the option is ${on ? 'on' : 'off'}, and choosing the ${card} card ${on ? 'saves it' : 'saves nothing'}`, async () => {
      await welcome(keys);
      assert.equal(await checked(), on);
      assert.deepEqual(await modeKeys(), started);
      await page.click(`[data-mode-card="${card}"]`);
      await page.waitForSelector(`[data-view="onboarding"][data-step="${card}"]`, { timeout: T });
      assert.deepEqual(await modeKeys(), after);
    });
  }

  test('the option turned on by hand saves the next choice; turned off again, the following one is not saved', async () => {
    await welcome({});
    await page.click('[data-remember]');
    assert.equal(await checked(), true);
    assert.deepEqual(await modeKeys(), [null, null], 'nothing is written until a mode is chosen');
    await settled(page);
    await expectNoAxeViolations(page, 'the welcome step with remember-my-choice on');
    await page.click('[data-mode-card="host"]');
    await page.waitForSelector('[data-view="onboarding"][data-step="host"]', { timeout: T });
    assert.deepEqual(await modeKeys(), ['host', 'host']);
    await page.click('[data-onboarding-back]');
    await page.waitForSelector('[data-view="onboarding"][data-step="mode"] [data-remember]', { timeout: T });
    assert.equal(await checked(), true);
    await page.click('[data-remember]');
    await page.click('[data-mode-card="client"]');
    await page.waitForSelector('[data-view="onboarding"][data-step="client"]', { timeout: T });
    assert.deepEqual(await modeKeys(), ['host', 'host']);
  });
});
