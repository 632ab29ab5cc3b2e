// The interface served by `sorvanti --serve`, in headless chromium: it loads without script
// errors, follows the stored theme, switches language, reflects the sign-in check (with the
// fake agent, and without any agent), keeps its local-storage defaults and migrations, and
// refuses scripts its content security policy does not allow.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProgram, fakeAgentEntry, launchBrowser, scratch, startServe } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });

// A program whose agent is the fake one, or one that finds no agent at all.
function programDirs(withAgent) {
  const dirs = scratch();
  dirs.env.VELKA_BIN_PATH = withAgent ? fakeAgentEntry : '';
  if (!withAgent) delete dirs.env.VELKA_BIN_PATH;
  return dirs;
}

async function openPage(browser, host, { colorScheme = 'light' } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.emulateMedia({ colorScheme });
  await page.goto(host.url);
  return { page, errors };
}

// Sets local storage for the page's origin, then loads the page again.
async function reloadWith(page, entries, remove = []) {
  await page.evaluate(
    ([entries, remove]) => {
      for (const k of remove) localStorage.removeItem(k);
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    },
    [entries, remove],
  );
  await page.reload();
}

const storage = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

describe('the interface with the fake agent', () => {
  let host;
  let browser;
  before(async () => {
    host = await startServe([], programDirs(true), appProgram);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('signs in, opens onboarding, keeps the local-storage defaults, no script errors', async () => {
    const { page, errors } = await openPage(browser, host);
    await page.waitForSelector('[data-view="onboarding"]', { timeout: 90_000 });
    const s = await storage(page);
    assert.equal(s['velka.themePref'], 'system');
    assert.equal(s['velka.defaultModel'], 'default');
    assert.equal(s['velka.engineSource'], 'sidecar');
    assert.equal(s['velka.baseUrl'], 'http://127.0.0.1:4096');
    assert.equal(s['velka.clientDirectory'], '');
    assert.equal(s['velka.showThinking'], 'false');
    assert.equal(s['velka.updateAutoCheck'], '1');
    assert.equal(s['velka.demoMode'], '0');
    assert.equal(s['velka.demoSequence'], 'cold-open');
    assert.equal(s['velka.modelVariant'], undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('migrations: legacy records move, stored values are normalised', async () => {
    const { page, errors } = await openPage(browser, host);
    await page.waitForSelector('[data-view]');
    await reloadWith(
      page,
      {
        'default.dat:velka.ui': JSON.stringify({ view: 'dashboard', extra: true }),
        'velka.global.dat:local.preferences': JSON.stringify({ showThinking: true }),
        'velka.defaultModel': 'provider/model-x',
        'sorvanti_mode_pref': 'client',
        'velka.language': 'fr',
      },
      ['velka.modePref'],
    );
    await page.waitForSelector('[data-view="onboarding"]', { timeout: 90_000 });
    const s = await storage(page);
    assert.equal(s['default.dat:velka.ui'], undefined, 'the legacy key is gone');
    assert.equal(
      s['velka.global.dat:local.ui'],
      '{"view":"dashboard","tab":"home","demoMode":false,"demoSequence":"cold-open","extra":true}',
    );
    assert.equal(s['velka.global.dat:local.preferences'], '{"showThinking":true,"modelVariant":null,"defaultModel":null}');
    assert.equal(s['velka.defaultModel'], 'model-x');
    assert.equal(s['velka.modePref'], 'client');
    assert.equal(s['sorvanti_mode_pref'], 'client');
    assert.equal(s['velka.language'], 'fr', 'an unsupported language stays stored');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('theme follows the stored choice and the system', async () => {
    const cases = [
      { stored: 'dark', system: 'light', theme: 'dark', bg: 'rgb(17, 17, 17)' },
      { stored: 'light', system: 'dark', theme: 'light', bg: 'rgb(252, 252, 252)' },
      { stored: 'system', system: 'dark', theme: 'dark', bg: 'rgb(17, 17, 17)' },
      { stored: 'bogus', system: 'dark', theme: 'dark', bg: 'rgb(17, 17, 17)' },
      { stored: 'system', system: 'light', theme: 'light', bg: 'rgb(252, 252, 252)' },
    ];
    for (const c of cases) {
      const { page, errors } = await openPage(browser, host, { colorScheme: c.system });
      await reloadWith(page, { 'velka.themePref': c.stored });
      await page.waitForSelector('[data-view]');
      assert.equal(await page.getAttribute('html', 'data-theme'), c.theme, JSON.stringify(c));
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, c.bg, JSON.stringify(c));
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('the language switches between English and Chinese, and the choice is kept', async () => {
    const { page, errors } = await openPage(browser, host);
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'velka.themePref': 'light' });
    await page.waitForSelector('[data-view="dashboard"]', { timeout: 90_000 });
    await page.click('[data-tab="settings"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), 'Settings');
    await page.screenshot({ path: join(shots, 'browser-dashboard-en-light.png') });
    await page.click('[data-language-choice="zh"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), '设置');
    assert.equal(await page.textContent('[data-tab="home"]'), '仪表盘');
    assert.equal(await page.evaluate(() => localStorage.getItem('velka.language')), 'zh');
    await page.click('[data-theme-choice="dark"]');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('velka.themePref')), 'dark');
    await page.screenshot({ path: join(shots, 'browser-dashboard-zh-dark.png') });
    await page.reload();
    await page.waitForSelector('[data-view="dashboard"]', { timeout: 90_000 });
    assert.equal(await page.textContent('[data-tab="home"]'), '仪表盘', 'the language is kept');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'the theme is kept');
    await page.click('[data-tab="settings"]');
    await page.click('[data-language-choice="en"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), 'Settings');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('three Shift presses toggle developer mode with a toast; a held Shift does not', async () => {
    const { page, errors } = await openPage(browser, host);
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'developer-mode': 'false' });
    await page.waitForSelector('[data-view="dashboard"]', { timeout: 90_000 });
    await page.keyboard.down('Shift');
    for (let i = 0; i < 4; i++) await page.keyboard.down('Shift'); // auto-repeat
    await page.keyboard.up('Shift');
    assert.equal(await page.$('[data-tab="mcp"]'), null, 'a held key is not three presses');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift');
    await page.waitForSelector('[data-toast]');
    assert.equal(await page.textContent('[data-toast]'), '开发者模式已开启');
    assert.equal(await page.evaluate(() => localStorage.getItem('developer-mode')), 'true');
    assert.ok(await page.$('[data-tab="mcp"]'), 'developer tabs are shown');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the content security policy refuses an injected script', async () => {
    const { page } = await openPage(browser, host);
    await page.waitForSelector('[data-view]');
    const r = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__injected = 1';
      document.head.appendChild(s);
      const o = document.createElement('object');
      o.data = 'data:text/html,<p>x</p>';
      document.body.appendChild(o);
      await new Promise((res) => setTimeout(res, 200));
      return { injected: window.__injected, violations };
    });
    assert.equal(r.injected, undefined);
    assert.ok(r.violations.some((v) => v.startsWith('script-src')), JSON.stringify(r.violations));
    await page.close();
  });
});

describe('the interface without an agent', () => {
  let host;
  let browser;
  before(async () => {
    host = await startServe([], programDirs(false), appProgram);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the sign-in view shows the program\'s not-found text with its install hint', async () => {
    for (const [lang, scheme] of [
      ['en', 'light'],
      ['zh', 'dark'],
    ]) {
      const { page, errors } = await openPage(browser, host, { colorScheme: scheme });
      await reloadWith(page, { 'velka.language': lang });
      await page.waitForSelector('[data-auth="error"]', { timeout: 90_000 });
      const text = await page.textContent('[data-auth-error]');
      assert.match(text, /Velka CLI not found/);
      assert.match(text, /npm install -g velka-cli/);
      assert.ok(!(await page.textContent('body')).includes('无法连接到服务器'));
      assert.equal(await page.textContent('[data-auth="error"] h2'), lang === 'zh' ? '认证失败' : 'Authentication Failed');
      await page.screenshot({ path: join(shots, `browser-login-${lang}-${scheme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});
