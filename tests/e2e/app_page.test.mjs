// The interface served by `sorvanti --serve`, in headless chromium: it loads without script
// errors, follows the stored theme, switches language (and <html lang>), reflects the sign-in
// check (with the fake agent, and without any agent), keeps its local-storage defaults and
// migrations, serves its asset table, keeps its text at 4.5:1 contrast in both themes, and
// refuses what its content security policy does not allow (scripts, and any fetch, image or
// socket to another origin).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { agentDirs, assertContrast, dashboardShown, expectNoAxeViolations, settled, viewShown, serveWithBrowser } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });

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


// Holds the sign-in check until the returned release is called.
async function holdSignIn(page) {
  let release;
  const released = new Promise((r) => (release = r));
  await page.route('**/__invoke/auth_is_authorized', async (route) => {
    await released;
    await route.continue();
  });
  return release;
}

const box = (page, sel) => page.$eval(sel, (e) => JSON.stringify(e.getBoundingClientRect()));

const storage = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

describe('the interface with the fake agent', () => {
  const run = serveWithBrowser();

  test('signs in, opens onboarding, keeps the local-storage defaults, no script errors', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await viewShown(page, run.host, 'onboarding', 90_000);
    const s = await storage(page);
    assert.equal(s['velka.themePref'], 'system');
    assert.equal(s['velka.defaultModel'], 'default');
    assert.equal(s['velka.engineSource'], 'sidecar');
    // the default, or the address of the engine the sign-in check left running, which the
    // workspace bootstrap records
    assert.match(s['velka.baseUrl'], /^(http:\/\/127\.0\.0\.1:4096|ws:\/\/127\.0\.0\.1:\d+\/acp)$/);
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
    const { page, errors } = await openPage(run.browser, run.host);
    await page.waitForSelector('[data-view]');
    await page.route('**/__invoke/velka_connect', () => undefined);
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
    // The records move as the page starts. With a mode remembered, the local starter workspace
    // then connects on its own, passing through onboarding to the dashboard, and the connection
    // stores values of its own (a default model from the agent's list): it is held here, so the
    // checks read what the start-up alone stored.
    await viewShown(page, run.host, 'onboarding', 90_000);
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
      const { page, errors } = await openPage(run.browser, run.host, { colorScheme: c.system });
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
    const { page, errors } = await openPage(run.browser, run.host);
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'velka.themePref': 'light' });
    await dashboardShown(page, run.host, 90_000);
    await page.click('[data-tab="settings"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), 'Settings');
    await page.screenshot({ path: join(shots, 'browser-dashboard-en-light.png') });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('[data-language-choice="en"]', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('[data-language-choice="zh"]', 'aria-pressed'), 'false');
    await page.click('[data-language-choice="zh"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), '设置');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.getAttribute('[data-language-choice="zh"]', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('[data-tab="home"]'), '仪表盘');
    assert.equal(await page.evaluate(() => localStorage.getItem('velka.language')), 'zh');
    await page.click('[data-theme-choice="dark"]');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.getAttribute('[data-theme-choice="dark"]', 'aria-pressed'), 'true');
    // the theme choice is one group: the arrow keys move inside it
    await page.focus('[data-theme-choice="dark"]');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-theme-choice')), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('velka.themePref')), 'dark');
    await page.screenshot({ path: join(shots, 'browser-dashboard-zh-dark.png') });
    await page.reload();
    await dashboardShown(page, run.host, 90_000);
    assert.equal(await page.textContent('[data-tab="home"]'), '仪表盘', 'the language is kept');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN', '<html lang> after a reload');
    {
      // the page shell's bootstrap sets it before any module runs (here none runs at all)
      const bare = await run.browser.context.newPage();
      await bare.route('**/assets/*.js', (route) => route.abort());
      await bare.goto(run.host.url);
      assert.equal(await bare.getAttribute('html', 'lang'), 'zh-CN');
      await bare.close();
    }
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'the theme is kept');
    await page.click('[data-tab="settings"]');
    await page.click('[data-language-choice="en"]');
    assert.equal(await page.textContent('[data-dashboard-title]'), 'Settings');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('three Shift presses toggle developer mode with a toast; a held Shift does not', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'developer-mode': 'false' });
    await dashboardShown(page, run.host, 90_000);
    await page.keyboard.down('Shift');
    for (let i = 0; i < 4; i++) await page.keyboard.down('Shift'); // auto-repeat
    await page.keyboard.up('Shift');
    assert.equal(await page.$('[data-tab="mcp"]'), null, 'a held key is not three presses');
    // When the notice comes and goes, timed in the page: on a loaded machine the test hears of
    // it late, and its own clock would shorten the notice's life.
    await page.evaluate(() => {
      const times = (window.__toastTimes = {});
      new MutationObserver(() => {
        const shown = document.querySelector('[data-toast]') !== null;
        if (shown && times.shown === undefined) times.shown = performance.now();
        if (!shown && times.shown !== undefined && times.gone === undefined) times.gone = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
    });
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift');
    await page.waitForSelector('[data-toast]');
    assert.equal(await page.textContent('[data-toast]'), '开发者模式已开启');
    assert.equal(await page.getAttribute('[data-toast]', 'role'), 'status');
    assert.equal(await page.evaluate(() => localStorage.getItem('developer-mode')), 'true');
    assert.ok(await page.$('[data-tab="mcp"]'), 'developer tabs are shown');
    // The developer's sidebar: the MCP entry carries its Alpha badge, and the status card the
    // engine's address.
    assert.equal((await page.textContent('[data-tab="mcp"] [data-alpha-badge]')).trim(), 'Alpha');
    assert.equal(await page.$('[data-tab="plugins"] [data-alpha-badge]'), null);
    assert.match((await page.textContent('[data-status-card] [data-status-base-url]')).trim(), /^(ws|http):\/\/127\.0\.0\.1:\d+/);
    // the notice goes after its three seconds
    await page.waitForSelector('[data-toast]', { state: 'detached', timeout: 15_000 });
    const { shown, gone } = await page.evaluate(() => window.__toastTimes);
    assert.ok(gone - shown >= 2500, `gone after ${Math.round(gone - shown)} ms`);
    // Three more presses turn it off again: the developer's entries and the address go.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift');
    await page.waitForSelector('[data-tab="mcp"]', { state: 'detached' });
    assert.equal(await page.textContent('[data-toast]'), '开发者模式已关闭');
    assert.equal(await page.$('[data-status-base-url]'), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('settings in developer mode: Reset startup forgets the remembered mode, Switch mode stops the engine', async () => {
    const { page, errors } = await openPage(run.browser, run.host);
    await reloadWith(page, { 'velka.onboardingComplete': '1', 'developer-mode': 'true', 'velka.modePref': 'host', sorvanti_mode_pref: 'host' });
    await dashboardShown(page, run.host, 90_000);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: 90_000 });
    await page.click('[data-tab="settings"]');
    await page.waitForSelector('[data-section="startup"] [data-startup-mode="host"] svg');
    assert.equal((await page.textContent('[data-startup-mode]')).trim(), 'host mode');
    await settled(page);
    await expectNoAxeViolations(page, 'the settings tab in developer mode');
    const remembered = () => page.evaluate(() => [localStorage.getItem('velka.modePref'), localStorage.getItem('sorvanti_mode_pref')]);
    assert.deepEqual(await remembered(), ['host', 'host']);
    await page.click('[data-reset-startup]');
    await page.waitForFunction(() => localStorage.getItem('velka.modePref') === null && localStorage.getItem('sorvanti_mode_pref') === null);
    // Switch mode stops the engine and leaves no mode; the view stays (this page never signed in
    // through the browser's own sign-in record).
    await page.click('[data-switch-mode]');
    await page.waitForSelector('[data-connection-state="disconnected"]', { timeout: 90_000 });
    await page.waitForSelector('[data-startup-mode=""]', { timeout: 90_000 });
    assert.ok(await page.$('[data-view="dashboard"] [data-section="startup"]'));
    // Connected again for the tests after this one.
    await page.click('[data-engine-toggle="start"]');
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: 90_000 });
    // The fake agent's profile names an avatar on a host that does not resolve here.
    assert.deepEqual(errors.filter((e) => !/ERR_NAME_NOT_RESOLVED/.test(e)), []);
    await page.close();
  });

  test('signing in, then signed in, in both themes and languages', async () => {
    for (const [lang, scheme] of [
      ['en', 'light'],
      ['en', 'dark'],
      ['zh', 'light'],
      ['zh', 'dark'],
    ]) {
      const { page, errors } = await openPage(run.browser, run.host, { colorScheme: scheme });
      await page.waitForSelector('[data-view]');
      await page.evaluate((l) => {
        localStorage.setItem('velka.language', l);
        localStorage.removeItem('velka.onboardingComplete');
      }, lang);
      const release = await holdSignIn(page);
      await page.reload();
      await page.waitForSelector('[data-auth="checking"]', { timeout: 90_000 });
      await page.screenshot({ path: join(shots, `browser-signing-in-${lang}-${scheme}.png`) });
      assert.equal(await page.textContent('[data-auth="checking"] p'), lang === 'zh' ? '正在验证 Velka 账户……' : 'Authenticating Velka account...');
      release();
      await viewShown(page, run.host, 'onboarding', 90_000);
      await page.screenshot({ path: join(shots, `browser-signed-in-${lang}-${scheme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('text keeps 4.5:1 contrast in both themes (sign-in and settings)', async () => {
    for (const scheme of ['light', 'dark']) {
      for (const lang of ['en', 'zh']) {
        const { page } = await openPage(run.browser, run.host, { colorScheme: scheme });
        await page.waitForSelector('[data-view]');
        await page.evaluate((l) => localStorage.setItem('velka.language', l), lang);
        const release = await holdSignIn(page);
        await page.reload();
        await page.waitForSelector('[data-auth="checking"]', { timeout: 90_000 });
        await assertContrast(page, `signing in ${lang} ${scheme}`);
        release();
        await reloadWith(page, { 'velka.onboardingComplete': '1' });
        await dashboardShown(page, run.host, 90_000);
        await page.click('[data-tab="settings"]');
        await page.waitForSelector('[data-section="appearance"]');
        await assertContrast(page, `settings ${lang} ${scheme}`);
        await page.close();
      }
    }
  });

  test('the asset table is served: every file the page names, and the pictures it keeps', async () => {
    const base = `http://127.0.0.1:${run.host.port}`;
    const html = await (await fetch(`${base}/index.html`)).text();
    const built = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(built.some((p) => p.endsWith('.js')) && built.some((p) => p.endsWith('.css')), html);
    const table = [
      ['/index.html', 'text/html'],
      ['/velka-logo.svg', 'image/svg+xml'],
      ['/velka_gif.gif', 'image/gif'],
      ['/kestrova-logo.svg', 'image/svg+xml'],
      ['/kestrova-logo-square.svg', 'image/svg+xml'],
      ['/logo.png', 'image/png'],
      ['/icon-512.png', 'image/png'],
      ['/favicon-32x32.png', 'image/png'],
      ['/favicon-16x16.png', 'image/png'],
      ['/apple-touch-icon.png', 'image/png'],
      ...built.map((p) => [p, p.endsWith('.js') ? 'javascript' : 'text/css']),
    ];
    for (const [path, type] of table) {
      const res = await fetch(`${base}${path}`);
      assert.equal(res.status, 200, path);
      assert.ok((res.headers.get('content-type') ?? '').includes(type), `${path}: ${res.headers.get('content-type')}`);
      const bytes = Buffer.from(await res.arrayBuffer());
      assert.ok(bytes.length > 0, path);
      if (path === '/velka_gif.gif') assert.equal(bytes.subarray(0, 6).toString('latin1'), 'GIF89a');
    }
    // the policy the page carries, as written
    const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)[1];
    // frames and images: the asset protocol's listener only, another port than the page's
    const preview = /frame-src (http:\/\/127\.0\.0\.1:(\d+))(;|$)/.exec(csp);
    assert.ok(preview && Number(preview[2]) !== run.host.port, csp);
    for (const d of ["default-src 'self'", "connect-src 'self'", `img-src 'self' data: ${preview[1]}`, "object-src 'none'", `frame-src ${preview[1]}`, "base-uri 'none'", "form-action 'none'"]) {
      assert.ok(csp.split('; ').includes(d), `${d} in ${csp}`);
    }
  });

  test('the policy refuses a fetch, an image and a socket to another origin; the page\'s own still work', async () => {
    // Another origin on the same machine that counts what reaches it.
    const hits = [];
    const other = createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'Access-Control-Allow-Origin': '*' });
      res.end('ok');
    });
    other.on('upgrade', (req, socket) => {
      hits.push(`upgrade ${req.url}`);
      socket.destroy();
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const origin = `127.0.0.1:${other.address().port}`;
    try {
      const { page } = await openPage(run.browser, run.host);
      await page.waitForSelector('[data-view]');
      const r = await page.evaluate(async (origin) => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        const out = { violations };
        try {
          await fetch(`http://${origin}/fetch`);
          out.fetch = 'loaded';
        } catch (e) {
          out.fetch = 'refused';
        }
        out.image = await new Promise((res) => {
          const img = new Image();
          img.onload = () => res('loaded');
          img.onerror = () => res('refused');
          img.src = `http://${origin}/image.png`;
        });
        out.socket = await new Promise((res) => {
          try {
            const ws = new WebSocket(`ws://${origin}/socket`);
            ws.onopen = () => res('open');
            ws.onerror = () => res('refused');
          } catch (e) {
            res('refused');
          }
        });
        // the page's own: a file, a data: picture and the event socket
        out.ownFetch = (await fetch('/velka-logo.svg')).status;
        out.dataImage = await new Promise((res) => {
          const img = new Image();
          img.onload = () => res('loaded');
          img.onerror = () => res('refused');
          img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
        });
        const token = sessionStorage.getItem('sorvanti.serveToken');
        out.ownSocket = await new Promise((res) => {
          const ws = new WebSocket(`ws://${location.host}/__events?token=${token}`);
          ws.onopen = () => {
            ws.close();
            res('open');
          };
          ws.onerror = () => res('refused');
        });
        await new Promise((res) => setTimeout(res, 100));
        return out;
      }, origin);
      assert.equal(r.fetch, 'refused');
      assert.equal(r.image, 'refused');
      assert.equal(r.socket, 'refused');
      for (const d of ['connect-src', 'img-src']) assert.ok(r.violations.includes(d), JSON.stringify(r.violations));
      assert.deepEqual(hits, [], 'nothing reached the other origin');
      assert.equal(r.ownFetch, 200);
      assert.equal(r.dataImage, 'loaded');
      assert.equal(r.ownSocket, 'open');
      await page.close();
    } finally {
      other.close();
    }
  });

  test('the content security policy refuses an injected script', async () => {
    const { page } = await openPage(run.browser, run.host);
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
  const run = serveWithBrowser(() => agentDirs({ agent: false }));

  test('without the CLI: one sentence, the command, check again, the places folded; the brand stays still', async () => {
    for (const [lang, scheme] of [
      ['en', 'light'],
      ['en', 'dark'],
      ['zh', 'light'],
      ['zh', 'dark'],
    ]) {
      const { page, errors } = await openPage(run.browser, run.host, { colorScheme: scheme });
      await page.waitForSelector('[data-view]');
      await page.evaluate((l) => localStorage.setItem('velka.language', l), lang);
      const release = await holdSignIn(page);
      await page.reload();
      await page.waitForSelector('[data-auth="checking"]', { timeout: 90_000 });
      const first = await box(page, '[data-login-brand]');
      release();
      await page.waitForSelector('[data-auth="cli-missing"]', { timeout: 90_000 });
      assert.equal(await box(page, '[data-login-brand]'), first, 'the brand did not move');
      assert.equal(await page.textContent('[data-auth="cli-missing"] h2'), lang === 'zh' ? '未找到 Velka CLI' : 'Velka CLI not found');
      assert.equal(await page.textContent('[data-install-command]'), 'npm install -g velka-cli');
      const mono = await page.$eval('[data-install-command]', (e) => [getComputedStyle(e).fontFamily, getComputedStyle(e).userSelect]);
      assert.match(mono[0], /mono/i);
      assert.equal(mono[1], 'all');
      assert.equal(await page.getAttribute('[data-places]', 'open'), null, 'the places are folded');
      const body = await page.evaluate(() => {
        const clone = document.body.cloneNode(true);
        clone.querySelector('[data-places]')?.remove();
        return clone.textContent;
      });
      assert.ok(!/Search notes|Please install/.test(body), body);
      if (lang === 'zh') assert.ok(!/not found/i.test(body), body);
      await page.screenshot({ path: join(shots, `browser-login-${lang}-${scheme}.png`) });
      await assertContrast(page, `no CLI ${lang} ${scheme}`);
      // unfolded: every place wrapped inside the box, none cut
      await page.click('[data-places] summary');
      const cut = await page.$$eval('[data-places] li', (items) =>
        items.filter((li) => li.scrollWidth > li.clientWidth + 1).map((li) => li.textContent),
      );
      assert.deepEqual(cut, []);
      assert.ok((await page.$$('[data-places] li')).length > 0);
      await page.setViewportSize({ width: 800, height: 600 });
      await page.screenshot({ path: join(shots, `browser-login-places-${lang}-${scheme}-800.png`), fullPage: true });
      await assertContrast(page, `places ${lang} ${scheme}`);
      // checking again runs the check once more
      const seen = [];
      page.on('request', (req) => req.url().includes('/__invoke/auth_is_authorized') && seen.push(req.url()));
      await page.click('[data-check-again]');
      await page.waitForSelector('[data-auth="cli-missing"]', { timeout: 90_000 });
      assert.equal(seen.length, 1);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});
