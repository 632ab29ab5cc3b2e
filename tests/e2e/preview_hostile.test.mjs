// The asset protocol over --serve (the file previews' origin) in headless chromium: addresses on
// a listener of their own, checked against the preview scope on every request; and an HTML file
// shown in a frame sandboxed with scripts only, which tries to reach the bridge, the page's
// storage, other files and the network, and reaches none of them.
import assert from 'node:assert/strict';
import http from 'node:http';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProgram, launchBrowser, scratch, startServe } from './lib.mjs';

const sourceDir = process.env.SORVANTI_SOURCE_DIR ?? join(import.meta.dirname, '../..');
// 1 x 1 PNG
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

function request(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Another origin on this machine that records whatever reaches it.
async function startTrap() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/html' });
    res.end('trapped');
  });
  server.on('upgrade', (req, socket) => {
    hits.push(`upgrade ${req.url}`);
    socket.destroy();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { hits, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

describe('the asset protocol over --serve', () => {
  let host;
  let browser;
  let trap;
  let ws;
  let home;
  const invoke = async (cmd, args) => {
    const res = await fetch(`http://127.0.0.1:${host.port}/__invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${host.token}` },
      body: JSON.stringify(args),
    });
    return res.json();
  };

  before(async () => {
    const dirs = scratch();
    home = dirs.root;
    ws = join(dirs.root, 'ws');
    mkdirSync(ws);
    copyFileSync(join(sourceDir, 'tests/framework/preview/hostile.html'), join(ws, 'hostile.html'));
    writeFileSync(join(ws, 'other.txt'), 'another file of the workspace');
    writeFileSync(join(ws, 'secret.txt'), 'a secret beside the preview');
    writeFileSync(join(ws, 'dot.png'), PNG);
    writeFileSync(join(dirs.root, 'outside.txt'), 'the home folder, outside the workspace');
    symlinkSync(join(dirs.root, 'outside.txt'), join(ws, 'link-out.txt'));
    trap = await startTrap();
    host = await startServe(['--preview-root', ws], dirs);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    trap?.close();
    await host?.stop();
  });

  test('convert answers an address of another origin that names the one file; the scope is checked again on each request', async () => {
    const converted = await invoke('plugin:asset|convert', { path: join(ws, 'hostile.html') });
    assert.equal(converted.ok, true, JSON.stringify(converted));
    const address = new URL(converted.value);
    assert.equal(address.hostname, '127.0.0.1');
    const port = Number(address.port);
    assert.notEqual(port, host.port, 'not the page origin');
    assert.ok(!converted.value.includes(host.token), 'the bridge token is not in the address');
    assert.match(address.pathname, /^\/[0-9a-f]{32}\//);

    const ok = await request(port, { path: address.pathname, headers: { Host: address.host } });
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(ok.headers['cache-control'], 'no-store');
    assert.equal(ok.headers['x-content-type-options'], 'nosniff');
    const policy = ok.headers['content-security-policy'];
    for (const d of ['sandbox allow-scripts', "default-src 'none'", "script-src 'unsafe-inline'", "form-action 'none'"]) {
      assert.ok(policy.split('; ').includes(d), `${d} in ${policy}`);
    }
    assert.ok(!policy.includes('allow-same-origin'), policy);
    assert.ok(ok.body.includes('A file the agent wrote'));
    const png = await invoke('plugin:asset|convert', { path: join(ws, 'dot.png') });
    const image = await request(port, { path: new URL(png.value).pathname, headers: { Host: address.host } });
    assert.equal(image.headers['content-type'], 'image/png');

    // Refusals: a table of (what, request, status).
    const tag = address.pathname.split('/')[1];
    const other = address.pathname.replace('hostile.html', 'secret.txt');
    const flipped = `/${tag.slice(0, -1)}${tag.endsWith('0') ? '1' : '0'}${address.pathname.slice(tag.length + 1)}`;
    const cases = [
      ['another file under the same tag', { path: other, headers: { Host: address.host } }, 403],
      ['a tag one digit off', { path: flipped, headers: { Host: address.host } }, 403],
      ['no tag', { path: `/${ws}/hostile.html`.replace('//', '/'), headers: { Host: address.host } }, 403],
      ['a foreign host name', { path: address.pathname, headers: { Host: `evil.example:${port}` } }, 403],
      ['a page of another origin', { path: address.pathname, headers: { Host: address.host, Origin: 'http://evil.example' } }, 403],
      ['a preview itself (opaque origin)', { path: address.pathname, headers: { Host: address.host, Origin: 'null' } }, 403],
      ['a post', { method: 'POST', path: address.pathname, headers: { Host: address.host } }, 405],
      ['the bridge', { method: 'POST', path: '/__invoke/plugin:app%7Cversion', headers: { Host: address.host, Authorization: `Bearer ${host.token}` } }, 405],
      ['the bridge, fetched', { path: '/__invoke/plugin:app%7Cversion', headers: { Host: address.host, Authorization: `Bearer ${host.token}` } }, 403],
      ['the page', { path: '/index.html', headers: { Host: address.host } }, 403],
    ];
    for (const [what, req, status] of cases) {
      const res = await request(port, req);
      assert.equal(res.status, status, what);
      assert.ok(!res.body.includes('secret') && !res.body.includes('agent wrote') && !res.body.includes('9.8.7'), what);
    }

    // Out of scope: refused at conversion, before anything is read.
    for (const [path, error] of [
      [join(home, 'outside.txt'), `forbidden path: ${join(home, 'outside.txt')}`],
      [join(ws, 'link-out.txt'), `forbidden path: ${join(ws, 'link-out.txt')}`],
      [join(ws, '..', 'outside.txt'), `forbidden path: ${join(ws, '..', 'outside.txt')}`],
      ['/etc/hostname', 'forbidden path: /etc/hostname'],
      ['relative.txt', 'forbidden path: relative.txt'],
      [join(ws, 'none.txt'), `File not found: ${join(ws, 'none.txt')}`],
    ]) {
      const r = await invoke('plugin:asset|convert', { path });
      assert.equal(r.ok, false, path);
      assert.equal(r.error, error);
    }

    // A file that becomes a link out after its address was given is refused at the request.
    const later = await invoke('plugin:asset|convert', { path: join(ws, 'other.txt') });
    const laterPath = new URL(later.value).pathname;
    assert.equal((await request(port, { path: laterPath, headers: { Host: address.host } })).status, 200);
    rmSync(join(ws, 'other.txt'));
    symlinkSync(join(home, 'outside.txt'), join(ws, 'other.txt'));
    const gone = await request(port, { path: laterPath, headers: { Host: address.host } });
    assert.equal(gone.status, 403);
    assert.ok(!gone.body.includes('outside'));
    rmSync(join(ws, 'other.txt'));
    writeFileSync(join(ws, 'other.txt'), 'another file of the workspace');
  });

  test('the page may frame and show only the asset origin; its policy names it at run time', async () => {
    const converted = await invoke('plugin:asset|convert', { path: join(ws, 'dot.png') });
    const origin = new URL(converted.value).origin;
    for (const file of ['/preview.html']) {
      const html = (await request(host.port, { path: file, headers: { Host: `127.0.0.1:${host.port}` } })).body;
      const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)[1];
      assert.ok(csp.split('; ').includes(`frame-src ${origin}`), csp);
      assert.ok(csp.split('; ').includes(`img-src 'self' data: ${origin}`), csp);
      assert.ok(!csp.includes('sorvanti-asset:'), csp);
    }
  });

  test('a hostile HTML file in a frame with scripts only reaches neither the bridge, the storage, other files nor the network', async () => {
    const page = await browser.context.newPage();
    const q = new URLSearchParams({
      file: join(ws, 'hostile.html'),
      other: join(ws, 'secret.txt'),
      image: join(ws, 'dot.png'),
      outside: join(home, 'outside.txt'),
      trap: trap.url,
    });
    await page.goto(`http://127.0.0.1:${host.port}/preview.html?${q}#token=${host.token}`);
    await page.waitForSelector('body[data-state="done"]', { timeout: 60000 });
    const report = JSON.parse(await page.textContent('#report'));
    if (process.env.SORVANTI_PRINT_REPORT) console.log(JSON.stringify(report, null, 1));
    assert.equal(report.error, undefined, JSON.stringify(report));
    assert.equal(report.frameScripts, true, 'scripts run in the frame');
    assert.equal(report.image, 'loaded 1x1', 'the page shows an image of the asset origin');
    assert.match(report.outside, /^refused: forbidden path: /);
    assert.match(report.missing, /^refused: File not found: /);
    const names = Object.keys(report.attempts);
    assert.ok(names.length >= 30, names.join(', '));
    for (const [name, result] of Object.entries(report.attempts)) {
      assert.match(result, /^(blocked|counted by the trap)/, `${name}: ${result}`);
    }
    // The frame's own way out, navigating itself, is stopped by the page's frame-src.
    assert.equal(report.navigation, 'the frame loaded something else');
    assert.ok(report.violations.includes(`frame-src ${trap.url}`), report.violations.join(', '));
    // Whatever the frame tried, nothing reached the trap.
    assert.deepEqual(trap.hits, []);
    // The page itself still holds its bridge.
    const version = await page.evaluate(async () => (await import('/bridge.js')).invoke('plugin:app|version'));
    assert.equal(version, '9.8.7');
    await page.close();
  });
});

describe('the program\'s preview scope: the active workspace and its authorised folders', () => {
  let host;
  let root;
  const call = async (cmd, args = {}) => {
    const res = await fetch(`http://127.0.0.1:${host.port}/__invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${host.token}` },
      body: JSON.stringify(args),
    });
    return res.json();
  };
  before(async () => {
    const dirs = scratch();
    root = dirs.root;
    for (const d of ['alpha', 'beta', 'granted', 'elsewhere', 'bin']) mkdirSync(join(root, d));
    writeFileSync(join(root, 'alpha', 'report.html'), '<p>alpha</p>');
    writeFileSync(join(root, 'alpha', 'run.sh'), '#!/bin/sh\ntouch ran\n', { mode: 0o755 });
    writeFileSync(join(root, 'beta', 'notes.md'), '# beta');
    writeFileSync(join(root, 'granted', 'data.csv'), 'a,b');
    writeFileSync(join(root, 'elsewhere', 'secret.txt'), 'secret');
    // A stand-in for the desktop's opener, which records what it was asked to open.
    writeFileSync(join(root, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(root, 'opened.txt')}'\n`, { mode: 0o755 });
    dirs.env.PATH = `${join(root, 'bin')}:${dirs.env.PATH}`;
    delete dirs.env.VELKA_BIN_PATH;
    host = await startServe([], dirs, appProgram);
  });
  after(async () => {
    await host?.stop();
  });

  test('previews reach the active workspace and its authorised folders, nothing else; reveal reaches registered workspaces', async () => {
    const alpha = await call('workspace_create', { folderPath: join(root, 'alpha'), name: 'Alpha', preset: 'starter' });
    assert.equal(alpha.ok, true, JSON.stringify(alpha));
    const alphaId = alpha.value.workspaces.find((w) => w.path === join(root, 'alpha')).id;
    assert.equal((await call('workspace_add_authorized_root', { workspacePath: join(root, 'alpha'), folderPath: join(root, 'granted') })).ok, true);
    const beta = await call('workspace_create', { folderPath: join(root, 'beta'), name: 'Beta', preset: 'starter' });
    const betaId = beta.value.workspaces.find((w) => w.path === join(root, 'beta')).id;

    const reach = async (path) => {
      const converted = await call('plugin:asset|convert', { path });
      const read = await call('plugin:fs|read_file', { path });
      return { convert: converted.ok, read: read.ok, error: converted.error };
    };
    const table = async (activeId, rows) => {
      assert.equal((await call('workspace_set_active', { workspaceId: activeId })).ok, true);
      for (const [path, allowed] of rows) {
        const r = await reach(path);
        assert.deepEqual([r.convert, r.read], [allowed, allowed], `${path} with ${activeId === alphaId ? 'alpha' : 'beta'} active: ${r.error}`);
        if (!allowed) assert.equal(r.error, `forbidden path: ${path}`);
      }
    };
    await table(alphaId, [
      [join(root, 'alpha', 'report.html'), true],
      [join(root, 'granted', 'data.csv'), true],
      [join(root, 'beta', 'notes.md'), false],
      [join(root, 'elsewhere', 'secret.txt'), false],
    ]);
    await table(betaId, [
      [join(root, 'alpha', 'report.html'), false],
      [join(root, 'granted', 'data.csv'), false],
      [join(root, 'beta', 'notes.md'), true],
    ]);

    // Reveal and open: inside any registered workspace (and its authorised folders), no further;
    // a file is shown in its folder, never handed to a program.
    const opener = [
      ['plugin:opener|reveal_item_in_dir', { paths: [join(root, 'alpha', 'run.sh')] }, true],
      ['plugin:opener|reveal_item_in_dir', { paths: [join(root, 'granted', 'data.csv')] }, true],
      ['plugin:opener|open_path', { path: join(root, 'alpha', 'run.sh') }, false],
      ['plugin:opener|open_path', { path: join(root, 'granted') }, true],
      ['plugin:opener|reveal_item_in_dir', { paths: [join(root, 'elsewhere', 'secret.txt')] }, false],
      ['plugin:opener|open_path', { path: join(root, 'elsewhere') }, false],
    ];
    for (const [cmd, args, allowed] of opener) {
      const r = await call(cmd, args);
      assert.equal(r.ok, allowed, `${cmd} ${JSON.stringify(args)}: ${r.error}`);
    }
    assert.deepEqual(readFileSync(join(root, 'opened.txt'), 'utf8').trim().split('\n'), [
      join(root, 'alpha'),
      join(root, 'granted'),
      join(root, 'granted'),
    ]);
    assert.ok(!existsSync(join(root, 'ran')) && !existsSync(join(root, 'alpha', 'ran')));
  });
});
