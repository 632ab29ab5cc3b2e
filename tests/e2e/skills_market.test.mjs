// Skills through the program, in headless chromium against `sorvanti --serve`: the market's list
// fetched by the program from a local HTTPS market (a certificate authority made for the run,
// named to the program through SORVANTI_TEST_MARKET_FILE), a market skill installed with its
// progress bar moving, the Chinese names in Chinese; a skill folder imported through the folder
// picker (answered by the dialog hook) and removed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProgram, fakeAgentEntry, dashboardShown, launchBrowser, scratch, startServe } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const T = 90_000;

// A certificate authority and a server certificate for 127.0.0.1, made for this run.
function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Sorvanti Test Market CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'server.ext');
  return { ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) };
}

// A skill archive large enough that its download takes several progress steps.
function makeArchive(dir) {
  const skill = join(dir, 'archive', 'report-tools');
  mkdirSync(skill, { recursive: true });
  writeFileSync(join(skill, 'SKILL.md'), '---\nname: report-tools\ndescription: Makes weekly reports.\n---\nWrite the report.\n');
  // Random bytes do not compress, so the archive keeps their size.
  writeFileSync(join(skill, 'samples.bin'), execFileSync('openssl', ['rand', String(256 * 1024)]));
  execFileSync('zip', ['-q', '-r', join(dir, 'report-tools.zip'), 'report-tools'], { cwd: join(dir, 'archive') });
  return readFileSync(join(dir, 'report-tools.zip'));
}

describe('skills through the program', () => {
  let host;
  let browser;
  let page;
  let market;
  let marketPort;
  let folder;
  let answerFile;
  const listRequests = [];
  const errors = [];

  before(async () => {
    const dirs = scratch();
    const certs = makeCertificates(dirs.root);
    const archive = makeArchive(dirs.root);
    market = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
      if (req.method === 'POST' && req.url === '/v1/skills/list') {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          listRequests.push({ type: req.headers['content-type'], body: JSON.parse(body) });
          const item = {
            id: '7',
            name: JSON.stringify({ zh: '报表工具', en: 'Report Tools' }),
            category: JSON.stringify({ zh: '办公', en: 'Office' }),
            description: JSON.stringify({ zh: '生成每周报表', en: 'Makes weekly reports' }),
            extInfo: JSON.stringify({ url: `https://127.0.0.1:${marketPort}/files/report-tools.zip` }),
            skillId: 'skill-report-tools',
            version: '1.2.0',
          };
          res.writeHead(200, { 'Content-Type': 'application/json' });
          // A second skill whose archive lies on a host the program does not download from.
          const elsewhere = {
            ...item,
            id: '8',
            name: JSON.stringify({ zh: '外部工具', en: 'Elsewhere Tools' }),
            extInfo: JSON.stringify({ url: 'https://downloads.elsewhere.example/x.zip' }),
            skillId: 'skill-elsewhere',
          };
          res.end(JSON.stringify({ success: true, data: { data: [item, elsewhere] } }));
        });
        return;
      }
      if (req.method === 'GET' && req.url === '/files/report-tools.zip') {
        // Sent in slices, so that the page sees the download between its start and its end.
        res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': archive.length });
        let at = 0;
        const slice = () => {
          if (at >= archive.length) return res.end();
          res.write(archive.subarray(at, at + 16 * 1024));
          at += 16 * 1024;
          setTimeout(slice, 120);
        };
        slice();
        return;
      }
      res.writeHead(404).end();
    });
    await new Promise((resolve) => market.listen(0, '127.0.0.1', resolve));
    marketPort = market.address().port;
    const settings = join(dirs.root, 'market.json');
    writeFileSync(settings, JSON.stringify({
      listUrl: `https://127.0.0.1:${marketPort}/v1/skills/list`,
      allowedHosts: ['127.0.0.1'],
      caFile: certs.ca,
    }));
    dirs.env.SORVANTI_TEST_MARKET_FILE = settings;
    dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
    answerFile = join(dirs.root, 'dialog-answer.txt');
    dirs.env.SORVANTI_TEST_DIALOG_ANSWER_FILE = answerFile;
    host = await startServe([], dirs, appProgram);
    folder = join(dirs.root, 'Projects', 'skills-home');
    mkdirSync(folder, { recursive: true });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 820 });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.waitForSelector('[data-view]');
    await page.evaluate(() => {
      localStorage.setItem('velka.onboardingComplete', '1');
      localStorage.setItem('velka.themePref', 'light');
      localStorage.setItem('velka.language', 'en');
    });
    await page.reload();
    await dashboardShown(page, host, T);
    // The workspace of these tests, created through the picker.
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
    await page.click('[data-workspace-switch]');
    await page.waitForSelector('[data-workspace-picker]');
    await page.click('[data-new-workspace]');
    await page.waitForSelector('[data-modal="create-workspace"]');
    writeFileSync(answerFile, `${folder}\n`);
    await page.click('[data-create-pick]');
    await page.waitForFunction(() => !document.querySelector('[data-create-confirm]')?.disabled, null, { timeout: T });
    await page.click('[data-create-confirm]');
    try {
      await page.waitForFunction(() => document.querySelector('[data-workspace-name]')?.textContent?.trim() === 'skills-home', null, { timeout: T });
    } catch (e) {
      await page.screenshot({ path: join(shots, 'skills-market-before-failed.png') });
      throw new Error(`${e}: ${await page.evaluate(() => document.body.innerText.slice(0, 2000))}`);
    }
    await page.waitForSelector('[data-connection-state="connected"]', { timeout: T });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await new Promise((resolve) => market?.close(resolve) ?? resolve());
  });

  test('the market list comes through the program; an install shows its progress and lands in the workspace', async () => {
    await page.click('[data-tab="skills"]');
    await page.waitForSelector('[data-tab-view="skills"]');
    await page.click('[data-action="browse-market"]');
    await page.waitForSelector('[data-market-skill="skill-report-tools"]', { timeout: T }).catch(async (e) => {
      throw new Error(`${e}: ${await page.textContent('[data-dialog="market"]').catch(() => 'no dialog')}`);
    });
    assert.match(await page.textContent('[data-market-skill="skill-report-tools"]'), /Report Tools.*Office.*Makes weekly reports.*v1\.2\.0/s);
    assert.deepEqual(listRequests.at(-1), {
      type: 'application/json',
      body: { page: 1, size: 1000, usePage: true, visibility: 'public', publishStatus: 'published' },
    });
    await page.screenshot({ path: join(shots, 'browser-skills-market-list-en-light.png') });

    // Record every width the bar takes while the archive arrives.
    await page.evaluate(() => {
      window.__widths = [];
      const seen = () => {
        const bar = document.querySelector('[data-progress-bar]');
        if (bar) window.__widths.push(parseFloat(bar.style.width));
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
    });
    await page.click('[data-market-skill="skill-report-tools"] [data-action="install"]');
    await page.waitForSelector('[data-dialog="install-progress"]');
    await page.waitForFunction(() => {
      const w = parseFloat(document.querySelector('[data-progress-bar]')?.style.width ?? '0');
      return w > 0 && w < 100;
    }, null, { timeout: T });
    assert.match(await page.textContent('[data-progress-percent]'), /^\d+%$/);
    assert.match(await page.textContent('[data-progress-size]'), / \/ 25\d\.\d+ KB$/);
    await page.screenshot({ path: join(shots, 'browser-skills-install-progress-en-light.png') });
    await page.waitForSelector('[data-dialog="install-progress"]', { state: 'detached', timeout: T });
    const widths = await page.evaluate(() => window.__widths);
    assert.ok(widths.some((w) => w > 0 && w < 100) && widths.includes(100), `the bar moved: ${widths.join(' ')}`);
    assert.ok(existsSync(join(folder, '.velka', 'skills', 'report-tools', 'SKILL.md')), 'the skill is in the workspace');
    assert.equal((await page.textContent('[data-market-skill="skill-report-tools"] [data-action="install"]')).trim(), 'Installed');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-skill="report-tools"]', { timeout: T });
  });

  test('an install the program refuses shows its reason in the progress dialog', async () => {
    await page.click('[data-action="browse-market"]');
    await page.click('[data-market-skill="skill-elsewhere"] [data-action="install"]', { timeout: T });
    await page.waitForSelector('[data-dialog="install-progress"] [data-install-error]', { timeout: T });
    assert.equal(
      (await page.textContent('[data-install-error]')).trim(),
      "Domain 'downloads.elsewhere.example' is not in the allowed list",
    );
    await page.screenshot({ path: join(shots, 'browser-skills-install-error-en-light.png') });
    await page.click('[data-dialog="install-progress"] button');
    await page.waitForSelector('[data-dialog="install-progress"]', { state: 'detached' });
    assert.equal(existsSync(join(folder, '.velka', 'skills', 'elsewhere-tools')), false);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-dialog="market"]', { state: 'detached' });
  });

  test('in Chinese: the market shows the Chinese names', async () => {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => {
        localStorage.setItem('velka.language', 'zh');
        localStorage.setItem('velka.themePref', t);
      }, theme);
      await page.reload();
      await dashboardShown(page, host, T);
      await page.click('[data-tab="skills"]');
      await page.click('[data-action="browse-market"]');
      await page.waitForSelector('[data-market-skill="skill-report-tools"]', { timeout: T });
      assert.match(await page.textContent('[data-market-skill="skill-report-tools"]'), /报表工具.*办公.*生成每周报表/s);
      // Installed already: the workspace holds report-tools (known once the workspace's skill list,
      // read beside the market's, has come in).
      await page.waitForSelector('[data-market-skill="skill-report-tools"] [data-action="install"]:disabled', { timeout: T });
      await page.screenshot({ path: join(shots, `browser-skills-market-list-zh-${theme}.png`) });
      await page.keyboard.press('Escape');
    }
    await page.evaluate(() => {
      localStorage.setItem('velka.language', 'en');
      localStorage.setItem('velka.themePref', 'light');
    });
    await page.reload();
    await dashboardShown(page, host, T);
  });

  test('a skill folder imported through the folder picker, then removed', async () => {
    const source = join(host.dirs.root, 'incoming', 'note-taker');
    mkdirSync(source, { recursive: true });
    writeFileSync(join(source, 'SKILL.md'), '---\nname: note-taker\ndescription: Takes notes.\n---\nTake notes.\n');
    await page.click('[data-tab="skills"]');
    // The reloaded page reads its workspaces again: until the tab has the workspace's list, an
    // import would only be told to pick a workspace first.
    await page.waitForSelector('[data-skill="report-tools"]', { timeout: T });
    // What the presses below reach, and when the tab's rows are drawn again, for a failure to tell.
    await page.evaluate(() => {
      const t0 = performance.now();
      const log = (window.__presses = []);
      const name = (e) => (e instanceof Element ? `${e.tagName.toLowerCase()}${e.getAttribute('data-action') ? `[${e.getAttribute('data-action')}]` : ''}${e.isConnected ? '' : ' (gone)'}` : String(e));
      for (const type of ['pointerdown', 'pointerup', 'click']) {
        document.addEventListener(type, (e) => log.push(`${Math.round(performance.now() - t0)} ${type} ${name(e.target)}`), true);
      }
      new MutationObserver((changes) => {
        for (const c of changes) {
          for (const n of c.removedNodes) if (n instanceof Element && n.matches('[data-skill], [data-tab-view], [data-skills-status]')) log.push(`${Math.round(performance.now() - t0)} removed ${n.getAttribute('data-skill') ?? n.getAttribute('data-tab-view') ?? 'status'}`);
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const presses = () => page.evaluate(() => window.__presses.slice(-40));
    // A cancelled pick imports nothing and says nothing.
    writeFileSync(answerFile, '');
    await page.click('[data-action="import-skill"]');
    await page.waitForFunction(() => !document.querySelector('[data-action="import-skill"]')?.disabled, null, { timeout: T });
    assert.equal(await page.$('[data-skill="note-taker"]'), null);
    assert.equal(await page.$('[data-tab-view="skills"] [role="alert"]'), null);
    // A folder without SKILL.md is refused with the reason, and nothing of it is copied.
    const plain = join(host.dirs.root, 'incoming', 'just-notes');
    mkdirSync(plain, { recursive: true });
    writeFileSync(join(plain, 'notes.txt'), 'n');
    writeFileSync(answerFile, `${plain}\n`);
    await page.click('[data-action="import-skill"]');
    await page.waitForSelector('[data-skills-status]', { timeout: T });
    assert.equal(await page.textContent('[data-skills-status]'), `${plain} is not a skill folder: it has no SKILL.md. Nothing was imported.`);
    assert.equal(existsSync(join(folder, '.velka', 'skills', 'just-notes')), false);
    writeFileSync(answerFile, `${source}\n`);
    await page.click('[data-action="import-skill"]');
    await page.waitForSelector('[data-skill="note-taker"]', { timeout: T }).catch(async (e) => {
      const shown = await page.evaluate(() => ({
        status: document.querySelector('[data-skills-status]')?.textContent ?? null,
        alert: document.querySelector('[data-tab-view="skills"] [role="alert"]')?.textContent ?? null,
        skills: [...document.querySelectorAll('[data-skill]')].map((e) => e.getAttribute('data-skill')),
        busy: document.querySelector('[data-action="import-skill"]')?.disabled,
      }));
      throw new Error(`no note-taker after the import: ${JSON.stringify({ shown, copied: existsSync(join(folder, '.velka', 'skills', 'note-taker')), presses: await presses() })}`, { cause: e });
    });
    // The page's own words, in the page's language.
    assert.equal(await page.textContent('[data-skills-status]'), 'Imported.');
    assert.ok(existsSync(join(folder, '.velka', 'skills', 'note-taker', 'SKILL.md')));
    await page.click('[data-skill="note-taker"] [data-action="uninstall"]');
    await page.waitForSelector('[data-action="confirm-uninstall"]', { timeout: T }).catch(async (e) => {
      throw new Error(`no question after the uninstall press: ${JSON.stringify(await presses())}`, { cause: e });
    });
    await page.click('[data-action="confirm-uninstall"]');
    await page.waitForSelector('[data-skill="note-taker"]', { state: 'detached', timeout: T });
    assert.equal(existsSync(join(folder, '.velka', 'skills', 'note-taker')), false);
    assert.deepEqual(errors, []);
  });
});
