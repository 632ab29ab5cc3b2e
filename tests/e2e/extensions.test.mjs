// Plugins, MCP servers, demo mode and the channel preview of the interface served by
// `sorvanti --serve` with the fake agent, in headless chromium, in English and in Chinese.
// The project's configuration file holds more than the tabs edit (providers, hooks, commands,
// a plugin's own commands, a server's secret environment value): after every add, change and
// removal the file on disk keeps all of it, and the secret is never shown unasked nor written
// to any log.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { appProgram, assertContrast, expectNoAxeViolations, fakeAgentEntry, dashboardShown, viewShown, launchBrowser, scratch, settled, startServe } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const T = 90_000;
const SECRET = 'ghp-e2e-5ecret-value-81f2';
const NEW_SECRET = 'ghp-e2e-rotated-value-77c0';

const STORED = {
  version: 1,
  providers: { acme: { env: { ACME_KEY: 'provider-key-kept' }, metadata: { region: 'eu' } } },
  plugins: [{ name: 'team-plugin', enabled: true, commands: [{ name: 'ship', content: 'ship it' }], hooks: {}, agents: [] }],
  mcpServers: [
    { name: 'github', command: 'npx', args: ['-y', 'gh-mcp'], env: [{ name: 'GITHUB_TOKEN', value: SECRET }], enabled: true },
    { name: 'docs', command: 'kestrova-remote-mcp', args: ['https://docs.example/mcp'], env: [], enabled: true },
  ],
  commands: [{ name: 'deploy', content: 'run the deploy' }],
  hooks: { PreToolUse: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'lint', timeout: 30 }] }] },
  agents: [],
};

const TEXT = {
  en: { reload: 'Reload required', demoUser: 'Summarize the latest notes.', step: 'Step 2 / 3', masked: 'GITHUB_TOKEN=••••••••' },
  zh: { reload: '需要重新加载', demoUser: 'Summarize the latest notes.', step: '2 / 3', masked: 'GITHUB_TOKEN=••••••••' },
};

// Every file under a folder, for a search of its bytes.
function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) out.push(...filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

for (const lang of ['en', 'zh']) {
  describe(`extensions in ${lang}`, () => {
    let host;
    let browser;
    let page;
    let project;
    let configFile;
    const errors = [];
    const consoleText = [];
    let answerFile;
    let agentRecord;
    const onDisk = () => JSON.parse(readFileSync(configFile, 'utf8'));
    const waitDisk = async (pred, what) => {
      const until = Date.now() + T;
      for (;;) {
        try {
          if (pred(onDisk())) return onDisk();
        } catch {
          // mid-write: try again
        }
        if (Date.now() > until) throw new Error(`file on disk never showed ${what}: ${readFileSync(configFile, 'utf8')}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    // The sections the tabs never edit stay exactly as stored.
    const assertRestKept = (f) => {
      assert.equal(f.version, STORED.version);
      assert.deepEqual(f.providers, STORED.providers);
      assert.deepEqual(f.commands, STORED.commands);
      assert.deepEqual(f.hooks, STORED.hooks);
      assert.deepEqual(f.agents, STORED.agents);
      assert.deepEqual(f.plugins[0], STORED.plugins[0]);
    };
    const shot = async (name) => {
      for (const scheme of ['light', 'dark']) {
        await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
        await page.screenshot({ path: join(shots, `browser-${name}-${lang}-${scheme}.png`), animations: 'disabled' });
        await assertContrast(page, `${name} ${lang} ${scheme}`);
        await settled(page);
        await expectNoAxeViolations(page, `${name}, ${lang}, ${scheme}`);
      }
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    };

    before(async () => {
      const dirs = scratch();
      dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
      answerFile = join(dirs.root, 'dialog-answer.txt');
      dirs.env.SORVANTI_TEST_DIALOG_ANSWER_FILE = answerFile;
      // What the agent received: the one place besides the configuration the value belongs.
      agentRecord = join(dirs.root, 'agent-record.jsonl');
      dirs.env.FAKE_AGENT_RECORD = agentRecord;
      project = join(dirs.root, 'Projects', 'ext');
      mkdirSync(join(project, '.sorvanti'), { recursive: true });
      configFile = join(project, '.sorvanti', 'velka.json');
      writeFileSync(configFile, JSON.stringify(STORED, null, 2));
      host = await startServe([], dirs, appProgram);
      browser = await launchBrowser();
      page = await browser.context.newPage();
      await page.setViewportSize({ width: 1180, height: 860 });
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => {
        consoleText.push(m.text());
        if (m.type() === 'error' && !/ERR_NAME_NOT_RESOLVED/.test(m.text())) errors.push(m.text());
      });
      await page.goto(host.url);
      await page.waitForSelector('[data-view]');
      await page.evaluate((l) => {
        localStorage.setItem('velka.language', l);
        localStorage.setItem('velka.themePref', 'light');
        localStorage.setItem('developer-mode', 'true');
      }, lang);
      await page.reload();
      // A first run onto the project folder.
      await viewShown(page, host, 'onboarding', T);
      await page.click('[data-mode-card="host"]');
      await page.waitForSelector('[data-onboarding-host]');
      writeFileSync(answerFile, `${project}\n`);
      await page.click('[data-onboarding-pick]');
      await page.waitForFunction((f) => document.querySelector('[data-onboarding-folder]')?.value === f, project);
      await page.click('[data-onboarding-start]');
      await dashboardShown(page, host, T);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    });
    afterEach(async (t) => {
      const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
      await page?.screenshot({ path: join(shots, `extensions-last-${lang}-${name}.png`) }).catch(() => undefined);
    });
    after(async () => {
      await browser?.close();
      await host?.stop();
    });

    test('MCP tab: the file servers shown with their values masked', async () => {
      await page.click('[data-tab="mcp"]');
      await page.waitForSelector('[data-config-server="github"]', { timeout: T });
      assert.equal((await page.textContent('[data-mcp-config-path]')).trim(), configFile);
      assert.ok((await page.textContent('[data-config-server="github"]')).includes(TEXT[lang].masked));
      assert.ok((await page.textContent('[data-config-server="docs"]')).includes('https://docs.example/mcp'));
      // Not on screen, not in the document at all, until asked for.
      assert.ok(!(await page.content()).includes(SECRET));
      // Context7 is never among the quick connect cards.
      assert.equal(await page.$('[data-quick-connect="Context7"]'), null);
      assert.ok(await page.$('[data-quick-connect="Notion"]'));
      await shot('mcp-tab');
      await page.locator('[data-section="mcp-config"]').scrollIntoViewIfNeeded();
      await shot('mcp-config');
    });

    test('quick connect adds a server, keeps the rest of the file and shows the reload banner', async () => {
      assert.equal(await page.$('[data-mcp-reload-banner]'), null);
      await page.click('[data-connect="Linear"]');
      await page.waitForSelector('[data-mcp-reload-banner]', { timeout: T });
      assert.ok((await page.textContent('[data-mcp-reload-banner]')).includes(TEXT[lang].reload));
      const f = await waitDisk((x) => x.mcpServers.some((s) => s.name === 'linear'), 'the linear server');
      assert.deepEqual(f.mcpServers.find((s) => s.name === 'linear'), {
        name: 'linear',
        command: 'kestrova-remote-mcp',
        args: ['https://mcp.linear.app/mcp'],
        env: [],
        enabled: true,
      });
      assert.deepEqual(f.mcpServers.slice(0, 2), STORED.mcpServers);
      assertRestKept(f);
      await page.waitForSelector('[data-config-server="linear"]', { timeout: T });
      await shot('mcp-reload-banner');
    });

    test('a server edited: its value shown only on request, the change written, the rest kept', async () => {
      await page.click('[data-edit-server="github"]');
      await page.waitForSelector('[data-server-editor="github"]');
      const value = '[data-server-editor="github"] [data-env-row="GITHUB_TOKEN"] [data-env-value]';
      assert.equal(await page.getAttribute(value, 'type'), 'password');
      await page.click('[data-server-editor="github"] [data-env-row="GITHUB_TOKEN"] [data-env-reveal]');
      assert.equal(await page.getAttribute(value, 'type'), 'text');
      assert.equal(await page.inputValue(value), SECRET);
      await page.fill(value, NEW_SECRET);
      await shot('mcp-edit');
      await page.click('[data-save-server="github"]');
      await page.waitForSelector('[data-server-editor="github"]', { state: 'detached', timeout: T });
      let f = await waitDisk((x) => x.mcpServers[0].env[0].value === NEW_SECRET, 'the new value');
      assert.deepEqual(f.mcpServers[0], { name: 'github', command: 'npx', args: ['-y', 'gh-mcp'], env: [{ name: 'GITHUB_TOKEN', value: NEW_SECRET }], enabled: true });
      assert.deepEqual(f.mcpServers[1], STORED.mcpServers[1]);
      assertRestKept(f);
      assert.ok(!(await page.content()).includes(NEW_SECRET));
      // A remote server: another address, turned off.
      await page.click('[data-edit-server="docs"]');
      await page.fill('[data-server-editor="docs"] [data-field="url"]', 'https://docs.example/v2');
      await page.uncheck('[data-server-editor="docs"] [data-field="enabled"]');
      await page.click('[data-save-server="docs"]');
      f = await waitDisk((x) => x.mcpServers[1].enabled === false, 'docs disabled');
      assert.deepEqual(f.mcpServers[1], { name: 'docs', command: 'kestrova-remote-mcp', args: ['https://docs.example/v2'], env: [], enabled: false });
      assert.equal(f.mcpServers[0].env[0].value, NEW_SECRET);
      assertRestKept(f);
      await page.waitForSelector('[data-config-server="docs"] [data-server-enabled="false"]', { timeout: T });
    });

    test('a server removed after a confirmation; the others and the rest stay', async () => {
      await page.click('[data-remove-server="docs"]');
      await page.click('[data-confirm-remove="docs"]');
      await page.waitForSelector('[data-config-server="docs"]', { state: 'detached', timeout: T });
      const f = await waitDisk((x) => !x.mcpServers.some((s) => s.name === 'docs'), 'docs removed');
      assert.deepEqual(f.mcpServers.map((s) => s.name), ['github', 'linear']);
      assert.equal(f.mcpServers[0].env[0].value, NEW_SECRET);
      assertRestKept(f);
    });

    test('the engine reload clears the banner', async () => {
      await page.click('[data-action="reload-engine"]');
      await page.waitForSelector('[data-mcp-reload-banner]', { state: 'detached', timeout: T });
    });

    test('plugins tab: a suggested plugin added next to the stored one, kept whole', async () => {
      await page.click('[data-tab="plugins"]');
      await page.waitForSelector('[data-plugin-row="team-plugin"]', { timeout: T });
      await page.click('[data-plugin-add="dovuduvo-scheduler"]');
      await page.waitForSelector('[data-plugin-row="dovuduvo-scheduler"]', { timeout: T });
      assert.equal((await page.textContent('[data-plugin-add="dovuduvo-scheduler"]')).trim(), 'Added');
      const f = await waitDisk((x) => x.plugins.length === 2, 'two plugins');
      assert.deepEqual(f.plugins[1], { name: 'dovuduvo-scheduler', enabled: true, commands: [], hooks: {}, agents: [] });
      assertRestKept(f);
      assert.equal(f.mcpServers[0].env[0].value, NEW_SECRET);
      // Listed again with a version: refused, nothing written.
      await page.fill('[data-plugin-input]', 'dovuduvo-scheduler@latest');
      await page.click('[data-plugin-add-field]');
      await page.waitForFunction(() => document.querySelector('[data-plugin-status]')?.textContent?.includes('settings.json'), null, { timeout: T });
      await page.click('[data-plugin-setup="dovuduvo-browser"]');
      await page.waitForSelector('[data-plugin-guide="dovuduvo-browser"]');
      await shot('plugins-tab');
      assert.equal(onDisk().plugins.length, 2);
    });

    test('demo mode: a scripted session stands in for the live one, a prompt goes nowhere', async () => {
      await page.click('[data-tab="settings"]');
      await page.click('[data-pill="demo"]');
      await page.click('[data-demo-sequence="summaries"]');
      await page.click('[data-tab="sessions"]');
      await page.waitForSelector('[data-session-row="demo-summaries"]', { timeout: T });
      assert.equal((await page.$$('[data-session-row]')).length, 1);
      assert.equal((await page.textContent('[data-workspace-name]')).trim(), 'Notes');
      await page.click('[data-session-row="demo-summaries"]');
      await page.waitForSelector('[data-view="session"] [data-demo="summaries"]', { timeout: T });
      await page.waitForFunction((t) => document.querySelector('[data-message-area]')?.textContent?.includes(t), TEXT[lang].demoUser, { timeout: T });
      const area = await page.textContent('[data-message-area]');
      assert.ok(area.includes('Compiled the latest meeting notes and flagged action items.'));
      assert.equal((await page.textContent('[data-session-title]')).trim(), 'Notes summary');
      assert.ok((await page.textContent('[data-workspace-chip]')).includes('Notes'));
      // A finished demo session carries no running or retrying chip.
      assert.equal(await page.$('[data-recent-session="demo-summaries"] .rounded-full'), null);
      await page.fill('[data-prompt]', 'Plan next week');
      await page.press('[data-prompt]', 'Enter');
      await page.waitForFunction(() => document.querySelector('[data-last-prompt]')?.getAttribute('data-last-prompt') === 'Plan next week');
      assert.equal(await page.inputValue('[data-prompt]'), '');
      await shot('demo-session');
      await page.click('[data-back]');
      await page.click('[data-tab="settings"]');
      await page.click('[data-pill="demo"]');
      assert.equal(await page.evaluate(() => localStorage.getItem('velka.demoMode')), '0');
      assert.equal(await page.evaluate(() => localStorage.getItem('velka.demoSequence')), 'summaries');
    });

    test('channel preview: a canned reply counts unread elsewhere; the wizard adds a channel', async () => {
      await page.click('[data-nav-channels]');
      await page.waitForSelector('[data-view="channel"]', { timeout: T });
      await page.click('[data-channel="2"]');
      // Spaces only: nothing to send.
      await page.fill('[data-channel-input]', '   ');
      assert.equal(await page.isDisabled('[data-channel-send]'), true);
      await page.fill('[data-channel-input]', 'hi');
      await page.press('[data-channel-input]', 'Enter');
      await page.click('[data-channel="1"]');
      await page.waitForFunction(() => document.querySelector('[data-channel="2"] [data-unread]')?.textContent?.trim() === '4', null, { timeout: T });
      await page.click('[data-channel="2"]');
      await page.waitForSelector('[data-message="assistant"]');
      await shot('channel');
      await page.click('[data-new-channel]');
      await page.click('[data-channel-type="officehub"]');
      await page.click('[data-wizard-next]');
      assert.ok((await page.textContent('[data-wizard-step]')).includes(TEXT[lang].step));
      await shot('channel-wizard');
      await page.click('[data-wizard-cancel]');
      // Reopened after a cancel: step 1, nothing chosen.
      await page.click('[data-new-channel]');
      assert.equal(await page.getAttribute('[data-wizard-step]', 'data-wizard-step'), '1');
      assert.equal(await page.isDisabled('[data-wizard-next]'), true);
      await page.click('[data-channel-type="officehub"]');
      await page.click('[data-wizard-next]');
      await page.click('[data-wizard-next]');
      assert.equal(await page.isDisabled('[data-wizard-complete]'), true);
      await page.click('[data-channel-workspace="ws-2"]');
      await page.click('[data-wizard-complete]');
      await page.waitForSelector('[data-channel-wizard]', { state: 'detached' });
      const channels = await page.$$('[data-channel]');
      assert.equal(channels.length, 4);
      assert.equal(await channels[3].getAttribute('aria-current'), 'true');
      assert.ok((await page.textContent('[data-chat]')).includes('开始对话...'));
      await page.click('[data-view="channel"] [data-back]');
      await page.waitForSelector('[data-view="dashboard"]');
      assert.deepEqual(errors, []);
    });
    test('a Notion connection left in progress: the banner at start, the reload connects it, the composer offers its prompt', async () => {
      await page.evaluate(() => {
        localStorage.setItem('velka.notionStatus', 'connecting');
        localStorage.removeItem('velka.notionStatusDetail');
        localStorage.setItem('velka.notionSkillInstalled', '1');
      });
      await page.reload();
      await dashboardShown(page, host, T);
      await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
      await page.click('[data-tab="mcp"]');
      await page.waitForSelector('[data-mcp-reload-banner]', { timeout: T });
      await page.click('[data-action="reload-engine"]');
      await page.waitForSelector('[data-mcp-reload-banner]', { state: 'detached', timeout: T });
      assert.equal(await page.evaluate(() => localStorage.getItem('velka.notionStatus')), 'connected');
      // The detail set at start ("Reload required") is kept as the connected state's detail.
      assert.equal(await page.evaluate(() => localStorage.getItem('velka.notionStatusDetail')), 'Reload required');
      await page.click('[data-tab="sessions"]');
      await page.click('[data-new-task]');
      await page.waitForSelector('[data-view="session"] [data-notion-banner]', { timeout: T });
      await page.click('[data-notion-banner]');
      assert.equal(await page.inputValue('[data-prompt]'), 'setup my crm');
      await page.waitForSelector('[data-notion-banner]', { state: 'detached' });
      assert.deepEqual(errors, []);
    });
    test('no secret in any log, after a session was started with the servers: the program\'s files, its output, the page\'s console and log database', async () => {
      // The session started above was given the server with its value: the check below is not
      // passed by a value that never left the file.
      assert.ok(readFileSync(agentRecord, 'utf8').includes(NEW_SECRET), 'the agent received the server');
      const leaks = [];
      for (const file of filesUnder(host.dirs.root)) {
        if (file === configFile || file === answerFile || file === agentRecord) continue;
        let text;
        try {
          text = readFileSync(file, 'latin1');
        } catch (e) {
          // A temporary file (the session store's fold) renamed into place since the listing.
          if (e.code === 'ENOENT') continue;
          throw e;
        }
        if (text.includes(SECRET) || text.includes(NEW_SECRET)) leaks.push(file);
      }
      assert.deepEqual(leaks, []);
      assert.ok(!host.stderr().includes(SECRET) && !host.stderr().includes(NEW_SECRET));
      assert.ok(consoleText.every((l) => !l.includes(SECRET) && !l.includes(NEW_SECRET)));
      const records = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const open = indexedDB.open('VelkaLogs');
            open.onerror = () => resolve('');
            open.onsuccess = () => {
              const db = open.result;
              if (!db.objectStoreNames.contains('logs')) return resolve('');
              const all = db.transaction('logs').objectStore('logs').getAll();
              all.onsuccess = () => resolve(JSON.stringify(all.result));
              all.onerror = () => resolve('');
            };
          }),
      );
      assert.ok(records.length > 0, 'the page keeps a log');
      assert.ok(!records.includes(SECRET) && !records.includes(NEW_SECRET));
    });

  });
}
