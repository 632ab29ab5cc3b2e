// Updates, cache repair and reset in the settings tab, in headless chromium against a copy of
// `sorvanti --serve` installed in a folder of its own, in English and in Chinese. The update
// comes from a local HTTPS server (a certificate authority made for the run) and is signed with
// a minisign key pair made for the run: a tampered package or signature is refused and leaves
// the program as it was; the real one is downloaded with its progress bar, verified, installed
// over the program file, and the restarted program reports the new version. The cache repair
// removes the outside tool's cache; a reset is refused while a turn runs and, once it has
// stopped, really resets (the restarted program starts as on a first run).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, afterEach, before, describe, test } from 'node:test';
import { appProgram, fakeAgentEntry, dashboardShown, expectNoAxeViolations, viewShown, launchBrowser, newestLogTail, scratch, settled, startServe } from './lib.mjs';

const shots = join(process.env.SORVANTI_BINARY_DIR ?? '.', 'screenshots');
mkdirSync(shots, { recursive: true });
const sourceDir = process.env.SORVANTI_SOURCE_DIR ?? join(import.meta.dirname, '../..');
const nextProgram = process.env.SORVANTI_NEXT_PROGRAM ?? join(process.env.SORVANTI_BINARY_DIR ?? '../../build', 'tests/e2e/sorvanti_next_version');
const T = 90_000;

const TEXT = {
  en: { available: 'v0.3.0', ready: 'Update ready to install', upToDate: 'Velka is up to date', error: 'Update check failed' },
  zh: { available: 'v0.3.0', ready: '更新已就绪', upToDate: 'Velka 已是最新版本', error: '检查更新失败' },
};

// ---- minisign, with node's Ed25519 and BLAKE2b ----------------------------------------------
function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  return { privateKey, pk: publicKey.export({ format: 'der', type: 'spki' }).subarray(-32), id: randomBytes(8) };
}
const b64 = (b) => Buffer.from(b).toString('base64');
const pubkeyOf = (k) => b64(`untrusted comment: minisign public key\n${b64(Buffer.concat([Buffer.from('Ed'), k.id, k.pk]))}\n`);
function signatureOf(k, data) {
  const digest = createHash('blake2b512').update(data).digest();
  const sig = sign(null, digest, k.privateKey);
  const trusted = 'timestamp:1 file:velka';
  const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), k.privateKey);
  return b64(`untrusted comment: signature\n${b64(Buffer.concat([Buffer.from('ED'), k.id, sig]))}\ntrusted comment: ${trusted}\n${b64(global)}\n`);
}

// ---- the local update server ---------------------------------------------------------------
async function startUpdateServer(dir) {
  mkdirSync(join(dir, 'files'), { recursive: true });
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Sorvanti Test CA');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'san.ext');
  const child = spawn('python3', [join(sourceDir, 'tests/support/https_server.py'), join(dir, 'server.pem'), join(dir, 'server.key'), join(dir, 'files'), join(dir, 'requests.log')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(Number(l)));
    child.once('exit', (c) => reject(new Error(`update server ended with ${c}`)));
  });
  return { child, port, ca: join(dir, 'ca.pem'), files: join(dir, 'files'), url: (p) => `https://localhost:${port}${p}` };
}

const sha = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// The pids of the processes running the program file `path` (the restarted copies).
function pidsRunning(path) {
  const pids = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readlinkSync(`/proc/${d}/exe`) === path) pids.push(Number(d));
    } catch {
      // gone or not ours
    }
  }
  return pids;
}
const pidRunning = (path) => pidsRunning(path)[0] ?? null;

for (const lang of ['en', 'zh']) {
  describe(`updates, cache repair and reset in ${lang}`, () => {
    let server;
    let key;
    let host;
    let browser;
    let page;
    let installed;
    let stdout = '';
    const restarted = [];
    const errors = [];

    // With `axe`, axe-core also checks the page in each theme.
    const shot = async (name, section = '[data-section="updates"]', { axe = false } = {}) => {
      await page.locator(section).scrollIntoViewIfNeeded().catch(() => undefined);
      for (const scheme of ['light', 'dark']) {
        await page.evaluate((s) => document.documentElement.setAttribute('data-theme', s), scheme);
        await page.screenshot({ path: join(shots, `browser-${name}-${lang}-${scheme}.png`), animations: 'disabled' });
        if (axe) {
          await settled(page);
          await expectNoAxeViolations(page, `${name}, ${lang}, ${scheme}`);
        }
      }
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    };
    const manifest = (m) => writeFileSync(join(server.files, 'latest.json'), JSON.stringify(m));
    const packageManifest = (file, signature, route = 'files') => ({
      version: '0.3.0',
      notes: 'Signed updates for Linux.',
      pub_date: '2026-12-01T10:00:00Z',
      platforms: { 'linux-x86_64': { url: server.url(`/${route}/${file}`), signature } },
    });

    // Opens the served page at `url` on the settings tab (developer mode on).
    async function openSettings(url) {
      page = await browser.context.newPage();
      await page.setViewportSize({ width: 1180, height: 820 });
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(url);
      await page.waitForSelector('[data-view]');
      await page.evaluate((l) => {
        localStorage.setItem('velka.onboardingComplete', '1');
        localStorage.setItem('velka.language', l);
        localStorage.setItem('velka.themePref', 'light');
        localStorage.setItem('velka.updateAutoCheck', '0');
        localStorage.setItem('developer-mode', 'true');
      }, lang);
      await page.reload();
      await dashboardShown(page, host, T);
      await page.click('[data-tab="settings"]');
      await page.waitForSelector('[data-section="updates"] [data-action="check-update"]', { timeout: T });
    }

    const addressLines = () => stdout.split('\n').filter((l) => l.startsWith('Serving the interface at ')).length;
    // Resolves with the address the program prints once it has started again; `count`: the
    // number of address lines seen (since the start's own) once it has.
    function nextAddress(count) {
      return new Promise((resolve, reject) => {
        const end = Date.now() + T;
        const poll = () => {
          const lines = stdout.split('\n').filter((l) => l.startsWith('Serving the interface at '));
          if (lines.length >= count) return resolve(lines[count - 1].slice('Serving the interface at '.length));
          if (Date.now() > end) return reject(new Error(`no restart in time: ${stdout}`));
          setTimeout(poll, 50);
        };
        poll();
      });
    }

    async function checkAndDownload() {
      await page.click('[data-action="check-update"]');
      await page.waitForSelector('[data-update-state="available"]', { timeout: T });
      // Every state the section passes through while downloading, from the page itself.
      await page.evaluate(() => {
        window.__progress = [];
        new MutationObserver(() => {
          const bar = document.querySelector('[data-update-progress]');
          if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow') ?? -1));
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      await page.click('[data-action="download-update"]');
      // The whole package is the program itself, a few hundred MB in the sanitizer build, read
      // and checked as it comes: on a busy machine that alone can take minutes.
      await page.waitForSelector('[data-update-state="ready"], [data-update-state="error"]', { timeout: 3 * T });
    }

    before(async () => {
      const dirs = scratch();
      dirs.env.VELKA_BIN_PATH = fakeAgentEntry;
      server = await startUpdateServer(join(dirs.root, 'server'));
      key = makeKey();
      // The program, installed in a folder of the user's own.
      installed = join(dirs.root, 'opt', 'velka', 'velka');
      mkdirSync(join(dirs.root, 'opt', 'velka'), { recursive: true });
      copyFileSync(appProgram, installed);
      chmodSync(installed, 0o755);
      copyFileSync(nextProgram, join(server.files, 'velka-0.3.0'));
      // The package's first MiB with one byte changed: what a signature must not let through.
      const tampered = readFileSync(nextProgram).subarray(0, 1 << 20);
      writeFileSync(join(server.files, 'velka-part'), tampered);
      tampered[4096] ^= 1;
      writeFileSync(join(server.files, 'velka-tampered'), tampered);
      dirs.env.SORVANTI_UPDATER_ENDPOINT = server.url('/files/latest.json');
      dirs.env.SORVANTI_UPDATER_PUBKEY = pubkeyOf(key);
      dirs.env.SORVANTI_UPDATER_CA_FILE = server.ca;
      manifest({ version: '0.2.0', platforms: {} });
      host = await startServe([], dirs, installed);
      host.child.stdout.on('data', (d) => (stdout += d));
      browser = await launchBrowser();
      // Every click and wait gets the test's own deadline: the program's restarts and a turn
      // beside the page keep a busy machine's page re-rendering for a while.
      browser.context.setDefaultTimeout(T);
      await openSettings(host.url);
    });
    afterEach(async (t) => {
      const name = t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
      await page?.screenshot({ path: join(shots, `updates-last-${lang}-${name}.png`) }).catch(() => undefined);
    });
    after(async () => {
      await browser?.close();
      // Each restart is a new process: a copy started after the last one the tests noted (a
      // reset's restart can be seen while the copy before it is still ending) is ended too.
      if (installed) restarted.push(...pidsRunning(installed).filter((p) => !restarted.includes(p)));
      for (const pid of restarted) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // already ended
        }
        // Its files go with the scratch folder only once it has ended.
        for (let i = 0; i < 600 && existsSync(`/proc/${pid}`); i++) await new Promise((r) => setTimeout(r, 50));
      }
      server?.child.kill('SIGTERM');
      await host?.stop();
    });

    test('no newer version: up to date', async () => {
      await page.click('[data-action="check-update"]');
      await page.waitForSelector('[data-update-state="idle"] [data-update-detail]', { timeout: T });
      assert.equal((await page.textContent('[data-update-headline]')).trim(), TEXT[lang].upToDate);
      await shot('settings-updates-uptodate');
    });

    test('a tampered package, a foreign signature and a cut-short download are refused and nothing is installed', async () => {
      const before = sha(installed);
      // The refusals do not depend on the package's size: the package's first MiB stands in
      // for it (a whole copy of the sanitizer build's program is hundreds of MB to download).
      const part = readFileSync(join(server.files, 'velka-part'));
      const other = makeKey();
      const cases = [
        packageManifest('velka-tampered', signatureOf(key, part)),
        packageManifest('velka-part', signatureOf(other, part)),
        packageManifest('velka-part', signatureOf(key, part), 'short'),
      ];
      const wanted = [/signature does not verify/, /signed with another key/, /cut short/];
      for (const [i, m] of cases.entries()) {
        manifest(m);
        await checkAndDownload();
        await page.waitForSelector('[data-update-state="error"]');
        const detail = await page.textContent('[data-update-detail]');
        assert.match(detail, wanted[i]);
        assert.match(detail, /Nothing was installed/);
        assert.equal((await page.textContent('[data-update-headline]')).trim(), TEXT[lang].error);
        assert.equal(sha(installed), before, 'the program file is unchanged');
        if (i === 0) await shot('settings-updates-refused');
      }
    });

    test('a signed update is downloaded with progress, verified, installed and the restarted program reports it', async () => {
      const next = readFileSync(join(server.files, 'velka-0.3.0'));
      manifest(packageManifest('velka-0.3.0', signatureOf(key, next), 'pieces'));
      await page.click('[data-action="check-update"]');
      await page.waitForSelector('[data-update-state="available"]', { timeout: T });
      assert.match(await page.textContent('[data-update-headline]'), /v0\.3\.0/);
      assert.equal((await page.textContent('[data-update-notes]')).trim(), 'Signed updates for Linux.');
      await shot('settings-updates-available', undefined, { axe: true });
      await checkAndDownload();
      await page.waitForSelector('[data-update-state="ready"]');
      const progress = await page.evaluate(() => window.__progress);
      assert.ok(progress.length > 0, 'the progress bar showed');
      assert.ok(progress.some((p) => p > 0 && p <= 100), `progress went up: ${progress}`);
      assert.match(await page.textContent('[data-update-headline]'), new RegExp(TEXT[lang].ready));
      await shot('settings-updates-ready', undefined, { axe: true });
      // Install and restart: the program file is the new one, and the new program answers.
      const seen = addressLines();
      await page.click('[data-action="install-update"]');
      const address = await nextAddress(seen + 1);
      assert.equal(sha(installed), createHash('sha256').update(next).digest('hex'));
      assert.equal((await host.exited).code, 0, 'the old copy ended in order');
      const pid = await (async () => {
        for (let i = 0; i < 100; i++) {
          const p = pidRunning(installed);
          if (p) return p;
          await new Promise((r) => setTimeout(r, 50));
        }
        return null;
      })();
      assert.ok(pid, 'the new program runs from the installed file');
      restarted.push(pid);
      await page.close();
      await openSettings(address);
      await page.waitForFunction(() => document.querySelector('[data-section="updates"]')?.textContent?.includes('v0.3.0'), null, { timeout: T });
      await shot('settings-updates-new-version');
    });

    test('the cache repair removes the outside tool cache', async () => {
      const cache = join(host.dirs.root, 'cache', 'dovuduvo');
      mkdirSync(cache, { recursive: true });
      writeFileSync(join(cache, 'x'), 'x');
      await page.click('[data-action="repair-cache"]');
      await page.waitForSelector('[data-cache-repair-result]', { timeout: T });
      assert.equal((await page.textContent('[data-cache-repair-result]')).trim(), 'DovuDuvo cache repaired. Restart the engine if it was running.');
      assert.equal(existsSync(cache), false);
      await page.click('[data-action="repair-cache"]');
      await page.waitForFunction(() => document.querySelector('[data-cache-repair-result]')?.textContent?.includes('Nothing to repair'), null, { timeout: T });
      await page.locator('[data-section="developer"]').screenshot({ path: join(shots, `browser-settings-developer-${lang}.png`) });
    });

    test('a reset is refused while a turn runs, then really resets', async () => {
      // A turn that does not end by itself.
      await page.click('[data-tab="sessions"]');
      await page.waitForSelector('[data-dashboard-header] [data-new-task]:not([disabled])', { timeout: T });
      await page.click('[data-dashboard-header] [data-new-task]');
      await page.waitForSelector('[data-view="session"] [data-prompt]', { timeout: T });
      await page.waitForSelector('[data-ready]');
      const hanging = await page.getAttribute('[data-session-title]', 'data-session-id');
      await page.fill('[data-prompt]', 'hang');
      await page.press('[data-prompt]', 'Enter');
      await page.waitForSelector('[data-stop]', { timeout: T });
      await page.click('[data-back]');
      await page.click('[data-tab="settings"]');
      await page.waitForSelector('[data-action="reset-app-data"][disabled]', { timeout: T });
      assert.ok(await page.getAttribute('[data-action="reset-app-data"]', 'title'));
      await shot('settings-reset-blocked', '[data-section="advanced"]');
      // Stop the turn, then reset.
      // The prompted session, listed by its prompt (the newest row may be another session's
      // while the list is still coming in on a slow machine).
      await page.click('[data-tab="home"]');
      await page.click(`[data-recent-sessions] [data-session-row="${hanging}"]:has-text("hang")`, { timeout: T }).catch(async (e) => {
        // What the page lists instead, and what the program logged (the automatic title, the list).
        const rows = await page.$$eval('[data-recent-sessions] [data-session-row]', (els) =>
          els.map((el) => `${el.getAttribute('data-session-row')}: ${el.textContent}`),
        );
        throw new Error(`session ${hanging} is not in Recent under its prompt; Recent: ${JSON.stringify(rows)}; ` +
          `program's log (end): ${newestLogTail(host.dirs.root, 12000)}`, { cause: e });
      });
      const hangRow = '[data-session-sidebar] [data-recent-session]:has-text("hang")';
      await page.waitForSelector(hangRow, { timeout: T });
      const sessionId = await page.getAttribute(hangRow, 'data-recent-session');
      await page.click(hangRow);
      await page.waitForSelector('[data-stop]', { timeout: T });
      await page.click('[data-stop]');
      await page.waitForFunction(() => !document.querySelector('[data-stop]'), null, { timeout: T });
      await page.click('[data-back]');
      await page.click('[data-tab="settings"]');
      await page.waitForSelector('[data-action="reset-app-data"]:not([disabled])', { timeout: T });
      await page.click('[data-action="reset-app-data"]');
      await page.waitForSelector('[data-dialog="reset"]');
      await page.fill('[data-reset-confirmation]', ' reset ');
      await page.waitForSelector('[data-action="confirm-reset"]:not([disabled])');
      await shot('settings-reset-dialog', '[data-dialog="reset"]', { axe: true });
      const data = join(host.dirs.root, 'data', 'com.sorvanti.desktop');
      const storeText = () => (existsSync(join(data, 'velka-store.json')) ? readFileSync(join(data, 'velka-store.json'), 'utf8') : '');
      const restarts = addressLines();
      await page.click('[data-action="confirm-reset"]');
      const address = await nextAddress(restarts + 1);
      const pid = pidRunning(installed);
      if (pid) restarted.push(pid);
      // The page forgot its settings (developer mode stays), the program its folders.
      const keys = await page.evaluate(() => Object.keys(localStorage));
      assert.deepEqual(keys.filter((k) => k.startsWith('velka.')), []);
      assert.ok(keys.includes('developer-mode'));
      assert.ok(!storeText().includes(sessionId), 'the session is gone with the data folder');
      // A first run: the restarted program's page goes from sign-in to onboarding.
      page = await browser.context.newPage();
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(address);
      await viewShown(page, host, 'onboarding', T);
    });

    test('no page errors', () => assert.deepEqual(errors, []));
  });
}
