// The workspace road of the interface served by `sorvanti --serve` with the fake agent, in
// headless chromium, in English and in Chinese: a first run from onboarding to the dashboard
// (the folder and preset on screen become the workspace; the default "~/Velka/Workspace" becomes
// a folder in the home folder, whatever folder the program was started from), creating,
// switching and forgetting local and remote workspaces, the keyboard in the picker, stopping and
// starting the engine, workspace and global templates, and every setting kept across a restart
// of the program (the program asks for the same port again, so the page keeps its origin and
// its local storage).
// Then the roads of creating and forgetting workspaces, local and remote (a second stand-in agent
// as the server), each followed by what the header names, what the status card is connected to
// and where a new task runs. Folder pickers are answered through the dialog plugin's test hook
// (SORVANTI_TEST_DIALOG_ANSWER_FILE), never a real dialog.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  agentDirs,
  agentRecords,
  appProgram,
  callCommand,
  fakeAgentEntry,
  dashboardShown,
  expectNoAxeViolations,
  serveWithBrowser,
  sessionSteps,
  viewShown,
  whereThePageIs,
  launchBrowser,
  newTab,
  openPage,
  pressWhileScrolling,
  scratch,
  settled,
  startServe,
} from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const T = 90_000;

const TEXT = {
  en: {
    allowedOne: 'folder allowed',
    forget: 'becomes the active workspace',
    deleteTitle: 'Delete template?',
    recent: /(\d+[smh] ago|just now).*(idle|running|completed)/i,
    foreign: /秒前|分钟前|小时前|空闲|运行中/,
    created: /^(\d+[smh] ago|just now)$/,
  },
  zh: {
    allowedOne: '个文件夹',
    forget: '将成为当前工作区',
    deleteTitle: '删除模板？',
    recent: /(\d+ (秒|分钟|小时)前|刚刚).*(空闲|运行中|已完成)/,
    foreign: /ago|just now|idle|running/,
    created: /^(\d+ (秒|分钟|小时)前|刚刚)$/,
  },
};

// After each test, whether it passed or not: the open dialogs closed (Escape, the innermost
// first), the dashboard shown rather than a session, and the engine connected when the test left
// it stopped, so that one failure does not carry into the tests after it.
async function backToDashboard(page) {
  if (!page) return;
  const open = '[role="dialog"], [role="alertdialog"]';
  for (let i = 0; i < 5 && (await page.$(open)); i++) {
    await page.keyboard.press('Escape');
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, open, { timeout: 3000 }).catch(() => undefined);
  }
  if (await page.$('[data-back]')) await page.click('[data-back]', { timeout: 5000 }).catch(() => undefined);
  if (await page.$('[data-engine-toggle="start"]:not([disabled])')) {
    await page.click('[data-engine-toggle="start"]', { timeout: 5000 }).catch(() => undefined);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T }).catch(() => undefined);
  }
}

// Waits until the workspace picker shows rows: its virtual list draws them once it knows its
// size, in the frame after it opens (a filter typed before that is already applied then).
async function rowsShown(page) {
  await page.waitForSelector('[data-workspace-row]', { timeout: 90_000 });
}

// The area that scrolls `selector` (the dashboard's tab area, the picker's list), scrolled to `top`
// (Infinity: its end), then two frames for the virtual list to draw what is now on screen. The
// virtual list measures the rows it draws, so its end can move once it is reached: scrolled again
// until it stays, else a click lands while the rows under it are drawn anew.
async function scrollArea(page, selector, top) {
  for (let round = 0; round < 20; round++) {
    const still = await page.evaluate(
      async ([sel, to]) => {
        let area = document.querySelector(sel);
        while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
        area.scrollTop = to === null ? area.scrollHeight : to;
        const height = area.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return to !== null || (area.scrollHeight === height && area.scrollTop + area.clientHeight >= area.scrollHeight - 1);
      },
      [selector, top === Infinity ? null : top],
    );
    if (still) return;
  }
}

// Scrolls the area of `selector` from its top to its end in steps of half its height and calls
// `read` at each; answers the last answer of `read` that was not null.
async function scrollThrough(page, selector, read) {
  await scrollArea(page, selector, 0);
  let found = null;
  for (;;) {
    found = (await read()) ?? found;
    const end = await page.evaluate((sel) => {
      let area = document.querySelector(sel);
      while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
      if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) return true;
      area.scrollTop += Math.floor(area.clientHeight / 2);
      return false;
    }, selector);
    if (end) return found;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

for (const lang of ['en', 'zh']) {
  describe(`workspaces in ${lang}`, () => {
    let host;
    let browser;
    let page;
    const errors = [];
    let answerFile;
    const pick = (path) => writeFileSync(answerFile, path ? `${path}\n` : '');
    // With `axe`, axe-core also checks the page in each theme.
    const shot = async (name, { axe = false } = {}) => {
      for (const scheme of ['light', 'dark']) {
        await page.evaluate((s) => localStorage.setItem('velka.themePref', s), scheme);
        await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
        await page.screenshot({ path: join(shots, `browser-${name}-${lang}-${scheme}.png`), animations: 'disabled' });
        if (axe) {
          await settled(page);
          await expectNoAxeViolations(page, `${name}, ${lang}, ${scheme}`);
        }
      }
      await page.evaluate(() => localStorage.setItem('velka.themePref', 'light'));
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    };

    before(async () => {
      const dirs = scratch();
      dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
      answerFile = join(dirs.root, 'dialog-answer.txt');
      dirs.env.SORVANTI_TEST_DIALOG_ANSWER_FILE = answerFile;
      host = await startServe([], dirs, appProgram);
      browser = await launchBrowser();
      page = await browser.context.newPage();
      await page.setViewportSize({ width: 1180, height: 820 });
      page.on('pageerror', (e) => errors.push(String(e)));
      // The fake agent's profile names an avatar on a host that does not resolve here; the
      // settings tab shows the lettered square instead.
      page.on('console', (m) => m.type() === 'error' && !/ERR_NAME_NOT_RESOLVED/.test(m.text()) && errors.push(m.text()));
      await page.goto(host.url);
      await page.waitForSelector('[data-view]');
      await page.evaluate((l) => {
        localStorage.setItem('velka.language', l);
        localStorage.setItem('velka.themePref', 'light');
      }, lang);
      await page.reload();
    });
    // The page as each test left it, for a look when one fails; then back to the plain dashboard.
    afterEach(async (t) => {
      const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
      await page?.screenshot({ path: join(shots, `workspaces-last-${lang}-${name}.png`) }).catch(() => undefined);
      await backToDashboard(page);
    });
    after(async () => {
      await browser?.close();
      await host?.stop();
    });

    test('first run: onboarding with a picked folder and preset ends on the connected dashboard', async () => {
      await viewShown(page, host, 'onboarding', T);
      await shot('onboarding-welcome');
      await page.click('[data-mode-card="host"]');
      await page.waitForSelector('[data-onboarding-host]');
      // The active workspace's folder is the one allowed folder once the start-up has read it.
      await page.waitForFunction((t) => document.querySelector('[data-folders-allowed]')?.textContent?.includes(t), TEXT[lang].allowedOne, { timeout: T });
      const allowed = await page.textContent('[data-folders-allowed]');
      if (lang === 'zh') assert.ok(!/s$/.test(allowed.trim()), `no Latin plural in Chinese: ${allowed}`);
      const folder = join(host.dirs.root, 'Projects', 'first');
      mkdirSync(folder, { recursive: true });
      pick(folder);
      await page.click('[data-onboarding-pick]');
      await page.waitForFunction((f) => document.querySelector('[data-onboarding-folder]')?.value === f, folder);
      await page.click('[data-preset="minimal"]');
      await shot('onboarding-host', { axe: true });
      await page.click('[data-onboarding-start]');
      await dashboardShown(page, host, T);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      assert.equal((await page.textContent('[data-workspace-name]')).trim(), 'first');
      assert.equal(await page.evaluate(() => localStorage.getItem('velka.onboardingComplete')), '1');
      // The recent session's time and status in the page's language.
      await page.waitForSelector('[data-session-status]', { timeout: T });
      const row = await page.$eval('[data-session-status]', (e) => e.closest('button').textContent);
      assert.match(row, TEXT[lang].recent, row);
      assert.doesNotMatch(row, TEXT[lang].foreign, row);
      await shot('dashboard-home');
    });

    test('create and switch local workspaces through the picker', async () => {
      await page.click('[data-workspace-switch]');
      await page.waitForSelector('[data-workspace-picker]');
      await shot('picker', { axe: true });
      await page.click('[data-new-workspace]');
      await page.waitForSelector('[data-modal="create-workspace"]');
      assert.equal(await page.getAttribute('[data-modal="create-workspace"]', 'aria-modal'), 'true');
      const second = join(host.dirs.root, 'Projects', 'second');
      mkdirSync(second, { recursive: true });
      pick('');
      await page.click('[data-create-pick]');
      // A cancelled pick keeps the confirm button disabled.
      assert.equal(await page.isDisabled('[data-create-confirm]'), true);
      pick(second);
      await page.click('[data-create-pick]');
      await page.waitForFunction(() => !document.querySelector('[data-create-confirm]')?.disabled);
      await settled(page);
      await expectNoAxeViolations(page, `the new workspace dialog with a folder, ${lang}`);
      await page.click('[data-create-confirm]');
      await page.waitForFunction(() => document.querySelector('[data-workspace-name]')?.textContent?.trim() === 'second', null, { timeout: T });
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      // Back to the first one.
      await page.click('[data-workspace-switch]');
      await page.fill('[data-workspace-search]', 'FIRST');
      await rowsShown(page);
      const rows = await page.$$('[data-workspace-row]');
      assert.equal(rows.length, 1);
      await rows[0].click('button');
      await page.waitForFunction(() => document.querySelector('[data-workspace-name]')?.textContent?.trim() === 'first', null, { timeout: T });
      await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
    });

    test('the keyboard stays in the open picker, and goes back to the chip when Escape closes it', async () => {
      await page.focus('[data-dashboard-header] [data-workspace-switch]');
      await page.keyboard.press('Enter');
      await rowsShown(page);
      const panel = '[data-workspace-picker] [role="dialog"]';
      assert.equal(await page.getAttribute(panel, 'aria-modal'), 'true');
      await page.waitForFunction(() => document.activeElement?.hasAttribute('data-workspace-search'));
      const inside = () =>
        page.evaluate((sel) => {
          const a = document.activeElement;
          return a?.closest(sel) ? null : (a?.outerHTML ?? 'nothing').slice(0, 120);
        }, panel);
      // Twice round the picker's controls and a little more, forwards and then backwards.
      const controls = await page.$$eval(`${panel} :is(input, button)`, (l) => l.length);
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 2 * controls + 2; i++) {
          await page.keyboard.press(key);
          const outside = await inside();
          assert.equal(outside, null, `${key} press ${i + 1} took the focus out of the picker, to ${outside}`);
        }
      }
      // The ends meet: back from the search field is the last control, on from there the search field.
      await page.focus('[data-workspace-search]');
      await page.keyboard.press('Shift+Tab');
      assert.ok(await page.evaluate(() => document.activeElement?.hasAttribute('data-new-remote-workspace')));
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement?.hasAttribute('data-workspace-search')));
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.matches('[data-dashboard-header] [data-workspace-switch]'));
    });

    test('a remote workspace: the unencrypted warning offers wss://, a reachable server is added', async () => {
      const engineUrl = await page.evaluate(() => localStorage.getItem('velka.baseUrl'));
      assert.match(engineUrl, /^ws:\/\/127\.0\.0\.1:\d+\/acp$/);
      await page.click('[data-workspace-switch]');
      await page.click('[data-new-remote-workspace]');
      await page.waitForSelector('[data-modal="add-remote"]');
      assert.equal(await page.getAttribute('[data-modal="add-remote"]', 'aria-modal'), 'true');
      await page.fill('[data-remote-url]', 'ws://203.0.113.5:4096/acp');
      await page.waitForSelector('[data-insecure-warning]');
      await shot('add-remote-warning', { axe: true });
      await page.click('[data-use-secure]');
      assert.equal(await page.inputValue('[data-remote-url]'), 'wss://203.0.113.5:4096/acp');
      await page.fill('[data-remote-url]', engineUrl);
      assert.equal(await page.$('[data-insecure-warning]'), null, 'no warning for this computer');
      // The program's connection needs a folder on the server.
      await page.fill('[data-remote-directory]', join(host.dirs.root, 'Projects', 'first'));
      await page.fill('[data-remote-name]', 'Team server');
      await page.click('[data-remote-confirm]');
      try {
        await page.waitForFunction(() => document.querySelector('[data-workspace-name]')?.textContent?.trim() === 'Team server', null, { timeout: 20000 });
      } catch (e) {
        await page.screenshot({ path: join(shots, 'debug-remote.png') });
        console.log('DEBUG', await page.evaluate(() => document.body.innerText));
        throw e;
      }
      await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached' });
    });

    test('a remote server that cannot be reached is not added and the reason is shown', async () => {
      await page.click('[data-workspace-switch]');
      await page.click('[data-new-remote-workspace]');
      await page.fill('[data-remote-url]', 'ws://127.0.0.1:9/acp');
      // A folder no engine of this program serves: the connection has to reach the address.
      await page.fill('[data-remote-directory]', '/srv/nowhere');
      await page.click('[data-remote-confirm]');
      await page.waitForSelector('[data-modal="add-remote"] [data-error]', { timeout: T });
      assert.ok((await page.textContent('[data-modal="add-remote"] [data-error]')).trim().length > 0);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached' });
      await page.click('[data-workspace-switch]');
      await rowsShown(page);
      assert.equal((await page.$$('[data-workspace-row]')).length, 4, 'starter, first, second, Team server');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
    });

    test('forgetting the active workspace asks first and names the next active one', async () => {
      await page.click('[data-workspace-switch]');
      await page.waitForSelector('[data-workspace-row]:has([data-active-mark])');
      const active = await page.$eval('[data-workspace-row]:has([data-active-mark])', (e) => e.getAttribute('data-workspace-row'));
      await page.click(`[data-forget="${active}"]`);
      await page.waitForSelector('[data-modal="confirm"]');
      assert.equal(await page.getAttribute('[data-modal="confirm"]', 'aria-modal'), 'true');
      assert.ok((await page.textContent('[data-forget-next]')).includes(TEXT[lang].forget));
      await shot('forget-confirm', { axe: true });
      await page.click('[data-confirm-cancel]');
      await page.waitForSelector('[data-modal="confirm"]', { state: 'detached' });
      // Cancelling goes back to the picker, nothing forgotten.
      await page.waitForSelector(`[data-workspace-row="${active}"]`);
      await page.click(`[data-forget="${active}"]`);
      await page.click('[data-confirm-ok]');
      await page.waitForFunction((id) => {
        const names = [...document.querySelectorAll('[data-workspace-row]')].map((e) => e.getAttribute('data-workspace-row'));
        return names.length === 0 || !names.includes(id);
      }, active);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      if (await page.$('[data-workspace-picker]')) {
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
      }
    });

    test('stop and start the engine from the status card', async () => {
      await page.click('[data-engine-toggle="stop"]');
      await page.waitForSelector('[data-connection-state="disconnected"]', { timeout: T });
      await page.click('[data-engine-toggle="start"]');
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    });

    test('workspace and global templates: save, list, delete after a question', async () => {
      // Back on a local workspace for workspace templates.
      await page.click('[data-workspace-switch]');
      await page.fill('[data-workspace-search]', 'second');
      await rowsShown(page);
      await page.click('[data-workspace-row] button');
      await page.waitForFunction(() => document.querySelector('[data-workspace-name]')?.textContent?.trim() === 'second', null, { timeout: T });
      await page.click('[data-tab="templates"]');
      await page.waitForSelector('[data-tab-body="templates"]');
      for (const scope of ['workspace', 'global']) {
        await page.click('[data-template-new]');
        await page.waitForSelector('[data-modal="template-editor"]');
        assert.equal(await page.getAttribute('[data-modal="template-editor"]', 'aria-modal'), 'true');
        // The editor opens on its title field, ready for typing.
        await page.waitForFunction(() => document.activeElement?.hasAttribute('data-template-title-input'), null, { timeout: T }).catch(async () => {
          assert.fail(`the template editor opened with the focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
        });
        await page.fill('[data-template-title-input]', `${scope} standup`);
        await page.fill('[data-template-prompt-input]', 'Summarise what changed today');
        await page.click(`[data-template-scope="${scope}"]`);
        await page.click('[data-template-save]');
        await page.waitForSelector('[data-modal="template-editor"]', { state: 'detached', timeout: T });
        // The list is virtual and the built-ins come first: found through the filter, as a user would.
        await page.fill('[data-template-filter]', `${scope} standup`);
        await page.waitForFunction(
          ([scope, title]) =>
            [...document.querySelectorAll(`[data-template-section="${scope}"] [data-template-title]`)].some((e) => e.textContent === title),
          [scope, `${scope} standup`],
          { timeout: T },
        );
        await page.fill('[data-template-filter]', '');
      }
      // The workspace's built-in set (written when the workspace was made) as stored, its English
      // and Chinese titles alike, each with its creation time in the page's language: read while
      // the tab scrolls down through them.
      const builtins = {};
      const created = await scrollThrough(page, '[data-tab-body="templates"]', async () => {
        Object.assign(
          builtins,
          await page.$$eval('[data-template-section="workspace"] [data-template]', (cards) =>
            Object.fromEntries(cards.map((c) => [c.getAttribute('data-template'), c.querySelector('[data-template-title]').textContent])),
          ),
        );
        return page.$eval('[data-template="tmpl_meeting_minutes"] [data-template-created]', (e) => e.textContent.trim()).catch(() => null);
      });
      assert.equal(builtins.tmpl_interact_with_files, 'Learn to interact with files');
      assert.equal(builtins.tmpl_meeting_minutes, '会议纪要生成');
      assert.equal(Object.keys(builtins).filter((id) => /^tmpl_[a-z]/.test(id)).length, 37);
      assert.match(created ?? '', TEXT[lang].created, created);
      await scrollArea(page, '[data-tab-body="templates"]', 0);
      await shot('templates');
      // The global section is below the built-ins: scrolled to. A user who scrolls to a card and
      // presses at once presses while the list still counts as scrolling (for a moment after every
      // scroll event): the press is made then, by the mouse at the button's middle.
      await scrollArea(page, '[data-tab-body="templates"]', Infinity);
      await pressWhileScrolling(page, '[data-tab-body="templates"]', '[data-template-section="global"] [data-template-delete]');
      await page.waitForSelector('[data-modal="confirm"]').catch(async (e) => {
        const button = await page
          .$eval('[data-template-section="global"] [data-template-delete]', (b) => {
            const box = b.getBoundingClientRect();
            // What a press at the button's middle reaches now.
            const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
            return { disabled: b.disabled, box: box.toJSON(), hit: hit === b || b.contains(hit) ? 'the button' : (hit?.outerHTML ?? '').slice(0, 200) };
          })
          .catch((err) => String(err));
        throw new Error(`no question after the delete press: ${JSON.stringify({ button, page: await whereThePageIs(page) })}`, { cause: e });
      });
      assert.equal((await page.textContent('[data-modal="confirm"] h2')).trim(), TEXT[lang].deleteTitle);
      await page.click('[data-confirm-ok]');
      await page.waitForSelector('[data-template-section="global"]', { state: 'detached', timeout: T });
      await scrollArea(page, '[data-tab-body="templates"]', 0);
      assert.ok(await page.waitForSelector('[data-template-section="workspace"]'));
    });

    test('every setting is kept across a restart of the program', async () => {
      await page.click('[data-tab="settings"]');
      await page.waitForSelector('[data-section="appearance"]');
      await shot('settings');
      // Developer mode (three presses of Shift) shows the rest of the settings.
      for (let i = 0; i < 3; i++) await page.keyboard.press('Shift');
      await page.waitForSelector('[data-section="model"]');
      await page.click('[data-pill="thinking"]');
      page.once('dialog', (d) => d.accept('  high  '));
      await page.click('[data-edit-variant]');
      await page.waitForFunction(() => document.querySelector('[data-model-variant]')?.textContent?.trim() === 'high');
      await page.click('[data-pill="demo"]');
      await page.click('[data-demo-sequence="scheduler"]');
      await page.click('[data-engine-source="path"]');
      await page.click('[data-theme-choice="dark"]');
      await page.click('[data-pill="auto-update"]');
      const other = lang === 'en' ? 'zh' : 'en';
      await page.click(`[data-language-choice="${other}"]`);

      // The program ends and starts again: a new token, the same origin.
      const before = new URL(page.url()).origin;
      // The page leaves first, so that its event stream does not try the program while it is
      // down (or the new program with the old token).
      await page.goto('about:blank');
      host.child.kill('SIGTERM');
      await host.exited;
      const dirs = host.dirs;
      host = await startServe([], dirs, appProgram);
      assert.equal(new URL(host.url).origin, before, 'the page keeps its origin');
      await page.goto(host.url);
      await dashboardShown(page, host, T);
      await page.click('[data-tab="settings"]');
      await page.waitForSelector('[data-section="model"]');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await page.getAttribute('html', 'lang'), other === 'zh' ? 'zh-CN' : 'en');
      const state = await page.evaluate(() => ({
        autoUpdate: document.querySelector('[data-pill="auto-update"]')?.getAttribute('aria-checked'),
        thinking: document.querySelector('[data-pill="thinking"]')?.getAttribute('aria-checked'),
        demo: document.querySelector('[data-pill="demo"]')?.getAttribute('aria-checked'),
        variant: document.querySelector('[data-model-variant]')?.textContent?.trim(),
        sequence: document.querySelector('[data-demo-sequence="scheduler"]')?.getAttribute('aria-pressed'),
        // The engine source's buttons show only once the run mode is known again; the program's
        // start writes the value it restored (or the default) back at once.
        source: localStorage.getItem('velka.engineSource'),
      }));
      assert.deepEqual(
        state,
        { autoUpdate: 'false', thinking: 'true', demo: 'true', variant: 'high', sequence: 'true', source: 'path' },
      );
      await shot('settings-developer-restarted');
      // Back as the other tests of this language expect it.
      await page.click('[data-pill="demo"]');
      await page.evaluate(() => localStorage.setItem('velka.engineSource', 'sidecar'));
      await page.click(`[data-language-choice="${lang}"]`);
      assert.deepEqual(errors, []);
    });
  });
}

// A first run that keeps onboarding's folder, "~/Velka/Workspace", in a program started from a
// working folder of its own: the workspace is made in the home folder and its agent runs there,
// and nothing named "~" appears, neither in the working folder nor in the home folder.
describe('a first run with the default folder', () => {
  let host;
  let browser;
  let page;
  let work;
  before(async () => {
    const dirs = agentDirs();
    work = join(dirs.root, 'started-here');
    mkdirSync(work);
    dirs.cwd = work;
    host = await startServe([], dirs, appProgram);
    browser = await launchBrowser();
    ({ page } = await newTab(browser, host));
    await page.evaluate(() => localStorage.setItem('velka.language', 'en'));
    await page.reload();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  const focusOn = (selector, what) =>
    page
      .waitForFunction((sel) => document.activeElement?.matches(sel), selector, { timeout: T })
      .catch(async () => assert.fail(`${what}: the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100))}`));

  test('Start makes the workspace in $HOME/Velka/Workspace and runs the agent there', async () => {
    await viewShown(page, host, 'onboarding', T);
    await page.click('[data-mode-card="host"]');
    await page.waitForSelector('[data-onboarding-host]');
    await focusOn('[data-onboarding-folder]', 'the host step opens on its folder field');
    assert.equal(await page.inputValue('[data-onboarding-folder]'), '~/Velka/Workspace');
    await page.focus('[data-onboarding-start]');
    await page.keyboard.press('Enter');
    // The dashboard, or the reason the start failed.
    await page.waitForSelector('[data-view="dashboard"], [data-onboarding-host] [data-error]', { timeout: T });
    const refused = await page.$('[data-onboarding-host] [data-error]');
    assert.ok(!refused, `the start failed: ${JSON.stringify(await whereThePageIs(page))}`);
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await focusOn('[data-quick-prompt]', 'the dashboard after Start has the focus where a task starts');
    const home = host.dirs.env.HOME;
    const folder = join(home, 'Velka', 'Workspace');
    const registry = JSON.parse(readFileSync(join(host.dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop', 'velka-workspaces.json'), 'utf8'));
    const active = registry.workspaces.find((w) => w.id === registry.activeId);
    assert.deepEqual({ name: active.name, path: active.path }, { name: 'Workspace', path: folder });
    assert.ok(existsSync(join(folder, '.velka', 'sorvanti.json')), 'the workspace files are in the home folder');
    assert.equal((await page.textContent('[data-workspace-name]')).trim(), 'Workspace');
    const started = agentRecords(host).filter((r) => r.kind === 'start' && r.args?.acp);
    assert.ok(started.some((r) => r.cwd === folder), JSON.stringify(started.map((r) => r.cwd)));
    assert.deepEqual(readdirSync(work), [], 'nothing in the working folder');
    assert.equal(existsSync(join(home, '~')), false, 'no "~" in the home folder');
  });
});

// A registry of 300 workspaces: the picker draws only the rows on screen, and the keyboard still
// walks down past them, and the filter finds any row; either way the row opens its workspace.
describe('a long workspace registry', () => {
  let host;
  let browser;
  let page;
  const COUNT = 300;
  before(async () => {
    const dirs = scratch();
    dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
    const appData = join(dirs.env.XDG_DATA_HOME, 'com.sorvanti.desktop');
    mkdirSync(appData, { recursive: true });
    const workspaces = [];
    for (let i = 1; i <= COUNT; i++) {
      const path = join(dirs.root, 'folders', `project-${i}`);
      mkdirSync(path, { recursive: true });
      workspaces.push({ id: `ws-${i}`, name: `Project ${i}`, path, preset: 'minimal', workspaceType: 'local' });
    }
    writeFileSync(join(appData, 'velka-workspaces.json'), JSON.stringify({ version: 2, activeId: '', workspaces }));
    host = await startServe([], dirs, appProgram);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 820 });
    await page.goto(host.url);
    await page.waitForSelector('[data-view]');
    await page.evaluate(() => localStorage.setItem('velka.onboardingComplete', '1'));
    await page.reload();
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
  });
  afterEach(async (t) => {
    const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
    await page?.screenshot({ path: join(shots, `workspaces-last-long-${name}.png`) }).catch(() => undefined);
    await backToDashboard(page);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  const rowIds = () => page.$$eval('[data-workspace-row]', (rows) => rows.map((r) => r.getAttribute('data-workspace-row')));
  const chipName = () => page.evaluate(() => document.querySelector('[data-workspace-name]')?.textContent?.trim());
  // The picker puts the focus in its search field once it is open; keys count from there.
  const searchFocused = () =>
    page.waitForFunction(() => document.activeElement?.hasAttribute('data-workspace-search'), null, { timeout: T });

  test('Tab walks the picker down past the rows first drawn, and Enter opens the focused one', async () => {
    await page.click('[data-workspace-switch]');
    await page.waitForSelector('[data-workspace-row]');
    assert.match(await page.textContent('[data-workspace-count]'), new RegExp(`\\(${COUNT + 1}\\)`));
    const first = await rowIds();
    assert.ok(first.length < 60, `only the rows on screen are drawn (${first.length})`);
    // Each row holds two buttons (open, forget): from the search field, 2k - 1 presses reach the
    // open button of row k.
    const k = first.length + 15;
    await searchFocused();
    // A key at a time, each followed by two frames, as a person presses them: the list draws the
    // next rows in the frame after the focus reaches the last drawn one, and keys that come
    // faster than frames (a loaded machine) pass the rows not yet drawn.
    for (let i = 0; i < 2 * k - 1; i++) {
      await page.keyboard.press('Tab');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    const focused = await page.evaluate(() => {
      const row = document.activeElement?.closest('[data-workspace-row]');
      return row && !document.activeElement.hasAttribute('data-forget')
        ? { id: row.getAttribute('data-workspace-row'), name: row.querySelector('.truncate')?.textContent?.trim() }
        : null;
    });
    assert.ok(focused, 'the focus is on a row\'s open button');
    assert.ok(!first.includes(focused.id), `${focused.id} was not drawn when the picker opened`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelector('[data-workspace-name]')?.textContent?.trim() === n, focused.name, { timeout: T });
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: T });
  });

  test('the filter finds the last workspace of the registry, and Tab and Enter open it', async () => {
    await page.click('[data-workspace-switch]');
    await page.waitForSelector('[data-workspace-row]');
    assert.ok(!(await rowIds()).includes(`ws-${COUNT}`), 'the last row is not drawn at first');
    await searchFocused();
    await page.keyboard.type(`project ${COUNT}`);
    await page.waitForFunction((id) => {
      const rows = [...document.querySelectorAll('[data-workspace-row]')];
      return rows.length === 1 && rows[0].getAttribute('data-workspace-row') === id;
    }, `ws-${COUNT}`);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelector('[data-workspace-name]')?.textContent?.trim() === n, `Project ${COUNT}`, { timeout: T });
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: T });
    assert.equal(await chipName(), `Project ${COUNT}`);
  });

  test('scrolled to its end, the picker shows the last workspace', async () => {
    await page.click('[data-workspace-switch]');
    await page.waitForSelector('[data-workspace-row]');
    await scrollArea(page, '[data-workspace-row]', Infinity);
    await page.waitForSelector(`[data-workspace-row="ws-${COUNT}"]`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
  });
});

// After every create and forget, the workspace the header names is the one the page is connected
// to: the status card shows that workspace's address, and New task and the quick prompt make
// their session in its folder, at its agent; a workspace whose agent cannot start is named with
// the card saying it is not connected. The remote server is a second stand-in agent on a port of
// its own, started by the test in a folder of its own. Every agent writes to one record, where a
// session's id leads to the agent that made it and that agent's folder.
describe('the header, the status card and new tasks follow every create and forget', () => {
  const run = serveWithBrowser(() => {
    const dirs = agentDirs();
    dirs.env.SORVANTI_TEST_DIALOG_ANSWER_FILE = join(dirs.root, 'dialog-answer.txt');
    return dirs;
  });
  const { newTask } = sessionSteps(T);
  const { startAgent } = createRequire(import.meta.url)('../fake-agent/test/harness.js');
  let host;
  let page;
  let remote;
  let remoteFolder;
  let errors;
  const REMOTE = 'Remote agent';

  before(async () => {
    host = run.host;
    remoteFolder = join(host.dirs.root, 'remote-server');
    mkdirSync(remoteFolder, { recursive: true });
    remote = await startAgent({ cwd: remoteFolder, env: { FAKE_AGENT_RECORD: host.dirs.env.FAKE_AGENT_RECORD } });
    ({ page, errors } = await openPage(run.browser, host));
    // Developer mode shows the status card's address.
    await page.evaluate(() => localStorage.setItem('developer-mode', 'true'));
    await page.reload();
    await dashboardShown(page, host, T);
  });
  afterEach(async (t) => {
    const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
    await page?.screenshot({ path: join(shots, `workspaces-last-roads-${name}.png`) }).catch(() => undefined);
  });
  after(async () => {
    await remote?.stop();
  });

  const registry = () => callCommand(host, 'workspace_bootstrap');
  const named = async (name) => {
    const { workspaces } = await registry();
    const w = workspaces.find((x) => (x.displayName || x.name) === name);
    assert.ok(w, `${name} is registered: ${JSON.stringify(workspaces.map((x) => x.displayName || x.name))}`);
    return w;
  };
  const active = async () => {
    const { activeId, workspaces } = await registry();
    return workspaces.find((w) => w.id === activeId);
  };
  const engineAddress = async (id) => {
    const status = await callCommand(host, 'engine_workspace_info', { workspaceId: id });
    return status?.running ? `ws://${status.host}:${status.port}/acp` : null;
  };
  // What the page shows of its workspace and connection.
  const shown = () =>
    page.evaluate(() => ({
      name: document.querySelector('[data-dashboard-header] [data-workspace-name]')?.textContent?.trim() ?? null,
      card: document.querySelector('[data-connection-state]')?.getAttribute('data-connection-state') ?? null,
      address: document.querySelector('[data-status-base-url]')?.textContent?.trim() ?? null,
      header: document.querySelector('[data-header-status]')?.textContent?.trim() ?? null,
      newTask: document.querySelector('[data-dashboard-header] [data-new-task]')?.disabled === false,
      error: document.querySelector('[data-error-banner]')?.innerText?.trim() ?? null,
    }));
  // Polls `check` with what the page shows until it answers true; the error names what was last shown.
  async function pageShows(what, check) {
    const end = Date.now() + T;
    let last;
    for (;;) {
      last = await shown();
      if (await check(last)) return last;
      if (Date.now() > end) assert.fail(`${what}: the page shows ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // The agent (its folder) that made the session `id`: the one whose reply first named it.
  function agentFolderOf(id) {
    const records = agentRecords(host);
    const made = records.find((r) => {
      if (r.kind !== 'send' || typeof r.text !== 'string') return false;
      try {
        return JSON.parse(r.text).result?.sessionId === id;
      } catch {
        return false;
      }
    });
    assert.ok(made, `an agent made ${id}`);
    return records.find((r) => r.kind === 'start' && r.pid === made.pid)?.cwd;
  }
  // A new session by New task (or the quick prompt), then back to the dashboard: the session.
  async function newSession(how) {
    const before = new Set((await callCommand(host, 'velka_session_list')).map((s) => s.id));
    if (how === 'quick prompt') {
      await page.click('[data-tab="home"]');
      await page.fill('[data-quick-prompt]', 'Where am I?');
      await page.click('[data-quick-run]');
      await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: T });
    } else {
      await newTask(page, { empty: false });
    }
    const end = Date.now() + T;
    let made = [];
    while ((made = (await callCommand(host, 'velka_session_list')).filter((s) => !before.has(s.id))).length === 0) {
      assert.ok(Date.now() < end, `no session made by ${how}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(made.length, 1, `one session made by ${how}: ${JSON.stringify(made)}`);
    await page.click('[data-back]');
    await dashboardShown(page, host, T);
    return made[0];
  }
  // The header names `name`, the card is connected to `address` (a function for a local engine,
  // whose address is known once it runs), and a new task runs in `folder` at the agent of
  // `agentFolder`.
  async function follows(what, { name, address, folder, agentFolder, how = 'New task' }) {
    await pageShows(`${what}: the header, the card and New task on ${name}`, async (s) => {
      if (s.name !== name || s.card !== 'connected' || !s.newTask) return false;
      return s.address === (await address());
    });
    const session = await newSession(how);
    assert.equal(session.directory, folder, `${what}: the folder of the session made by ${how}`);
    assert.equal(agentFolderOf(session.id), agentFolder, `${what}: the agent that made the session of ${how}`);
  }
  const followsLocal = async (what, name, how) => {
    const w = await named(name);
    await follows(what, { name, address: () => engineAddress(w.id), folder: w.path, agentFolder: w.path, how });
  };
  const followsRemote = (what, how) =>
    follows(what, { name: REMOTE, address: async () => remote.url, folder: '/', agentFolder: remoteFolder, how });

  async function openPicker() {
    await page.click('[data-dashboard-header] [data-workspace-switch]');
    await page.waitForSelector('[data-workspace-picker]');
  }
  async function createLocal(name, agentSwitches) {
    const folder = join(host.dirs.root, 'Projects', name);
    mkdirSync(folder, { recursive: true });
    if (agentSwitches) writeFileSync(join(folder, '.fake-agent'), agentSwitches);
    await openPicker();
    await page.click('[data-new-workspace]');
    await page.waitForSelector('[data-modal="create-workspace"]');
    writeFileSync(host.dirs.env.SORVANTI_TEST_DIALOG_ANSWER_FILE, `${folder}\n`);
    await page.click('[data-create-pick]');
    // The dialog keeps the folder picked before: the new one is waited for.
    await page.waitForFunction((f) => document.querySelector('[data-create-folder]')?.textContent === f, folder);
    await page.click('[data-create-confirm]');
    await page.waitForSelector('[data-modal="create-workspace"]', { state: 'detached', timeout: T });
  }
  async function addRemote() {
    await openPicker();
    await page.click('[data-new-remote-workspace]');
    await page.waitForSelector('[data-modal="add-remote"]');
    await page.fill('[data-remote-url]', remote.url);
    await page.fill('[data-remote-name]', REMOTE);
    await page.click('[data-remote-confirm]');
    await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached', timeout: T });
  }
  async function select(name) {
    await openPicker();
    await page.fill('[data-workspace-search]', name);
    await rowsShown(page);
    await page.click('[data-workspace-row] button');
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached', timeout: T });
  }
  async function forgetActive() {
    await openPicker();
    await page.waitForSelector('[data-workspace-row]:has([data-active-mark])');
    const id = await page.$eval('[data-workspace-row]:has([data-active-mark])', (e) => e.getAttribute('data-workspace-row'));
    await page.click(`[data-forget="${id}"]`);
    await page.click('[data-confirm-ok]');
    await page.waitForFunction((x) => !document.querySelector(`[data-workspace-row="${x}"]`), id, { timeout: T });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-workspace-picker]', { state: 'detached' });
  }

  test('local and remote workspaces created and forgotten: each time the header, the card and the new task agree', async () => {
    const starter = await active();
    await followsLocal('at start', starter.name);

    await createLocal('alpha');
    await followsLocal('alpha created', 'alpha');
    await createLocal('beta');
    await followsLocal('beta created', 'beta');
    await forgetActive();
    const afterBeta = await active();
    await followsLocal('beta, the active local workspace, forgotten', afterBeta.name, 'quick prompt');

    // A server that cannot be reached is not added, and the connection before stays as it was.
    await openPicker();
    await page.click('[data-new-remote-workspace]');
    await page.fill('[data-remote-url]', 'ws://127.0.0.1:9/acp');
    // A folder no agent serves, so that the connection has to reach the address.
    await page.fill('[data-remote-directory]', '/srv/nowhere');
    await page.click('[data-remote-confirm]');
    await page.waitForSelector('[data-modal="add-remote"] [data-error]', { timeout: T });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached' });
    await followsLocal('an unreachable server not added', afterBeta.name);

    await addRemote();
    await followsRemote('the remote server added');
    await createLocal('gamma');
    await followsLocal('gamma created while the remote server was connected', 'gamma');

    await select(REMOTE);
    await followsRemote('the remote server picked');
    await forgetActive();
    const afterRemote = await active();
    assert.notEqual(afterRemote.workspaceType, 'remote');
    await followsLocal('the connected remote server forgotten', afterRemote.name, 'quick prompt');
    assert.deepEqual(errors, []);
  });

  test('with a remote server connected, picking a local workspace keeps the server and the header', async () => {
    await addRemote();
    await followsRemote('the remote server added again');
    await select('alpha');
    await followsRemote('alpha picked while the remote server was connected');
    await forgetActive();
    await followsLocal('the remote server forgotten after alpha was picked', 'alpha');
  });

  test('a workspace whose agent cannot start is named with the card and the header saying it is not connected', async () => {
    await createLocal('broken', 'exit_before_ready=1');
    const s = await pageShows('broken created', (x) => x.name === 'broken' && x.card === 'disconnected' && x.error !== null);
    assert.equal(s.newTask, false, 'no new task without a connection');
    assert.equal(s.header, 'Disconnected');
    await page.click('[data-tab="home"]');
    // The quick prompt's field takes typing; its Run is off.
    await page.fill('[data-quick-prompt]', 'Not without a connection');
    assert.equal(await page.isDisabled('[data-quick-run]'), true, 'no quick run without a connection');
    await page.fill('[data-quick-prompt]', '');
    // The card's Connect tries that workspace again, and says it could not.
    await page.click('[data-engine-toggle="start"]');
    await page.waitForSelector('[data-reconnect-failed]', { timeout: T });
    assert.equal((await shown()).name, 'broken');
    await select('alpha');
    await followsLocal('alpha picked after broken', 'alpha');
    assert.deepEqual(errors, []);
  });
  // Each server has its own sessions: with one server connected, a second one that nothing
  // answers at, added without a folder (the servers' shared default one), is refused with the
  // reason and never registered; the first stays connected. Nothing answers where nothing
  // listens, and where a server takes the connection and never says a word: that one is refused
  // within the program's bound of seconds too, naming it, and the dialog stops connecting.
  test('beside a connected server, one that cannot be reached is refused with its reason and not registered', async () => {
    const held = [];
    const silent = createServer((socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    try {
      await addRemote();
      await pageShows('the remote server added for the second one', (s) => s.name === REMOTE && s.card === 'connected');
      const before = (await registry()).workspaces.length;
      for (const url of ['ws://127.0.0.1:9/acp', `ws://127.0.0.1:${silent.address().port}/acp`]) {
        await openPicker();
        await page.click('[data-new-remote-workspace]');
        await page.fill('[data-remote-url]', url);
        await page.fill('[data-remote-name]', 'Nobody there');
        const started = Date.now();
        await page.click('[data-remote-confirm]');
        await page.waitForSelector('[data-modal="add-remote"] [data-error]', { timeout: T });
        const waited = Date.now() - started;
        // Its bound is 10 s; each of five attempts used to wait 30 s.
        assert.ok(waited < 45_000, `${url} refused after ${waited} ms`);
        const error = await page.textContent('[data-modal="add-remote"] [data-error]');
        assert.ok(error.includes(`Cannot reach the agent server at ${url}: `), error);
        assert.equal(await page.isEnabled('[data-remote-confirm]'), true, 'no longer connecting');
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-modal="add-remote"]', { state: 'detached' });
      }
      assert.equal((await registry()).workspaces.length, before, 'nothing registered');
      assert.equal((await active()).displayName, REMOTE);
      await followsRemote('the first server still connected');
      assert.deepEqual(errors, []);
    } finally {
      for (const socket of held) socket.destroy();
      silent.close();
    }
  });

  // The calendar opens a session of a local workspace while a remote server is connected: that
  // workspace is connected first (its engine), then the session is opened there.
  test('a calendar session of a local workspace, picked while a remote server is connected, opens on that workspace', async () => {
    await select('alpha');
    await forgetActive();
    await followsLocal('alpha after the remote server was forgotten', 'alpha');
    const session = await newSession('quick prompt');
    await addRemote();
    await pageShows('the remote server added before the calendar', (s) => s.name === REMOTE && s.card === 'connected');
    await page.click('[data-action="open-calendar"]');
    await page.waitForSelector('[data-tab-view="calendar"]');
    const event = page.locator(`[data-event^="${session.id}:"]`).first();
    await event.waitFor({ timeout: T });
    // Overlapping blocks of one hour leave each one's left edge free: the press aims there.
    await event.click({ position: { x: 4, y: 8 } });
    await page.click('[data-event-panel] [data-action="view-session"]');
    await page.waitForFunction(
      (id) => document.querySelector('[data-view="session"] [data-session-title]')?.getAttribute('data-session-id') === id,
      session.id,
      { timeout: T },
    );
    await page.waitForFunction(() => document.querySelector('[data-workspace-chip] [data-workspace-name]')?.textContent?.trim() === 'alpha', null, {
      timeout: T,
    });
    assert.equal((await active()).name, 'alpha');
    await page.click('[data-back]');
    await dashboardShown(page, host, T);
    await followsLocal('alpha after its calendar session', 'alpha');
    assert.deepEqual(errors, []);
  });

  // A new task refused because the workspace's agent cannot be reached (the program's refusal,
  // answered here for the session's creation: its agent was stopped) says so and offers to start
  // it; started, the next new task runs there.
  test('a new task while the local agent is stopped says so, and the banner starts the agent again', async () => {
    const alpha = await named('alpha');
    assert.equal((await active()).id, alpha.id);
    const address = await engineAddress(alpha.id);
    await page.route('**/__invoke/velka_session_create', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ ok: false, error: `Cannot reach the agent server at ${address}: connection error: failed to connect: Connection refused` }),
      }),
    );
    try {
      await page.click('[data-tab="sessions"]');
      await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: T });
      await page.click('[data-dashboard-header] [data-new-task]');
      await page.waitForSelector('[data-error-banner] [data-action="banner-start-agent"]', { timeout: T });
    } finally {
      await page.unroute('**/__invoke/velka_session_create');
    }
    // The banner's first line (its buttons follow).
    assert.equal(
      (await shown()).error.split('\n')[0],
      'No task was started: the agent of this workspace has stopped. Start it again, then start your task once more.',
    );
    await settled(page);
    await expectNoAxeViolations(page, 'a new task refused because the agent stopped');
    await page.click('[data-action="banner-start-agent"]');
    await page.waitForSelector('[data-error-banner]', { state: 'detached', timeout: T });
    await followsLocal('alpha with its agent started again', 'alpha');
    assert.deepEqual(errors, []);
  });
});
