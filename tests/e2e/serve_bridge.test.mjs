// The page and its bridge over --serve, in headless chromium; and the refusals of the
// loopback server.
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, scratch, startServe } from './lib.mjs';

// A raw request, so that Host, Origin and upgrade headers can be set freely.
function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, body: '' });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A file of `size` bytes in a pattern (byte i is i * step), for answers larger than a socket
// takes at once.
function patternFile(path, step, size = 12 * 1024 * 1024) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * step) & 255;
  writeFileSync(path, bytes);
  return bytes;
}

// One call as it goes on the wire.
function callRequest(host, { cmd, args }) {
  const body = JSON.stringify(args);
  return (
    `POST /__invoke/${encodeURIComponent(cmd)} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nAuthorization: Bearer ${host.token}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
  );
}

// The first whole answer in `pending` and what follows it, or null while it is not all there.
function takeAnswer(pending) {
  const end = pending.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const head = pending.subarray(0, end).toString();
  const length = Number(/content-length: (\d+)/i.exec(head)[1]);
  if (pending.length < end + 4 + length) return null;
  const answer = { status: Number(head.split(' ')[1]), body: JSON.parse(pending.subarray(end + 4, end + 4 + length)) };
  return { answer, rest: pending.subarray(end + 4 + length) };
}

// A call's answer is its own: the file's bytes, the failure, or the echo of its arguments.
function assertAnswers(call, answer, bytes, i) {
  assert.equal(answer.status, 200, `call ${i}`);
  if (call.cmd === 'plugin:fs|read_file') assert.ok(Buffer.from(answer.body.bytes, 'base64').equals(bytes), `call ${i}`);
  else if (call.cmd === 'test_fail') assert.deepEqual(answer.body, { ok: false, error: 'it failed on purpose' }, `call ${i}`);
  else assert.deepEqual(answer.body, { ok: true, value: call.args }, `call ${i}`);
}

describe('page over --serve in chromium', () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(host.url);
  });
  after(async () => {
    await browser?.close();
    const end = await host?.stop();
    assert.equal(end.code, 0, 'SIGTERM ends the program normally');
  });

  test('the page calls a command and receives an event', async () => {
    await page.waitForSelector('body[data-state="ok"]', { timeout: 15000 });
    assert.equal(await page.textContent('#transport'), 'serve');
    assert.equal(await page.textContent('#answer'), '9.8.7');
    assert.deepEqual(JSON.parse(await page.textContent('#event')), { version: '9.8.7' });
    // the token left the address bar
    assert.ok(!page.url().includes('token='), page.url());
  });

  test('an event emitted the moment a stream opens reaches that stream', async () => {
    // The page counts its events as flowing once the socket is open; the program must have
    // subscribed the stream by then, not a moment after.
    const missed = await page.evaluate(async (token) => {
      const missed = [];
      const emit = encodeURIComponent('plugin:event|emit');
      for (let round = 0; round < 100; round++) {
        const ws = new WebSocket(`ws://${location.host}/__events?token=${token}`);
        const got = new Promise((resolve) => {
          const timer = setTimeout(() => resolve(false), 10000);
          ws.onmessage = (m) => {
            if (JSON.parse(m.data).event !== `opened-${round}`) return;
            clearTimeout(timer);
            resolve(true);
          };
        });
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = reject;
        });
        await fetch(`/__invoke/${emit}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ event: `opened-${round}`, payload: {} }),
        });
        if (!(await got)) missed.push(round);
        ws.close();
      }
      return missed;
    }, host.token);
    assert.deepEqual(missed, []);
  });

  test('calls sent back to back on one connection are each answered, in order, with their own answer', async () => {
    // Many requests in one write: answers are written by the thread that made them while the
    // next requests already wait in the socket; large ones take more than the socket holds at once.
    const file = join(host.dirs.root, 'large.bin');
    const bytes = patternFile(file, 13);
    const calls = [];
    for (let i = 0; i < 60; i++) {
      if (i === 30) calls.push({ cmd: 'plugin:fs|read_file', args: { path: file } });
      else if (i % 20 === 10) calls.push({ cmd: 'test_echo', args: { id: i, pad: 'x'.repeat(3 * 1024 * 1024) } });
      else if (i % 7 === 3) calls.push({ cmd: 'test_fail', args: { id: i } });
      else calls.push({ cmd: 'test_echo', args: { id: i, text: `call ${i}` } });
    }
    const wire = calls.map((c) => callRequest(host, c)).join('');
    const answers = await new Promise((resolve, reject) => {
      const socket = net.connect(host.port, '127.0.0.1');
      // The pieces are joined only once the next answer is all there: joining every piece as it
      // came copied the 16 MB answer over and over, and on a busy machine the reader fell so far
      // behind that the server's time limit for taking an answer ended the connection.
      let pending = Buffer.alloc(0);
      let pieces = [];
      let have = 0;
      let want = 0;
      const got = [];
      const timer = setTimeout(() => reject(new Error(`only ${got.length} answers in time`)), 60000);
      socket.on('error', reject);
      socket.on('data', (chunk) => {
        pieces.push(chunk);
        have += chunk.length;
        if (have < want) return;
        pending = Buffer.concat([pending, ...pieces]);
        pieces = [];
        const next = () => {
          const taken = takeAnswer(pending);
          if (!taken) {
            const end = pending.indexOf('\r\n\r\n');
            want = end < 0 ? 0 : end + 4 + Number(/content-length: (\d+)/i.exec(pending.subarray(0, end).toString())[1]);
          }
          return taken;
        };
        for (let taken = next(); taken; taken = next()) {
          got.push(taken.answer);
          pending = taken.rest;
          have = pending.length;
          if (got.length === calls.length) {
            clearTimeout(timer);
            socket.end();
            resolve(got);
          }
        }
      });
      socket.write(wire);
    });
    assert.equal(answers.length, calls.length);
    answers.forEach((answer, i) => assertAnswers(calls[i], answer, bytes, i));
  });

  test('calls one after another on one connection are each answered whole, large ones too, and the connection goes on', async () => {
    // Each call is sent once the answer before it is in, as a page does. An answer larger than
    // the socket takes at once is finished by the server's thread; after it the same connection
    // still carries calls.
    const file = join(host.dirs.root, 'large-serial.bin');
    const bytes = patternFile(file, 7);
    const calls = [];
    for (let i = 0; i < 40; i++) {
      if (i % 10 === 4) calls.push({ cmd: 'plugin:fs|read_file', args: { path: file } });
      else if (i % 10 === 7) calls.push({ cmd: 'test_echo', args: { id: i, pad: 'y'.repeat(3 * 1024 * 1024) } });
      else if (i % 9 === 2) calls.push({ cmd: 'test_fail', args: { id: i } });
      else calls.push({ cmd: 'test_echo', args: { id: i, text: `serial ${i}` } });
    }
    const socket = net.connect(host.port, '127.0.0.1');
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    let pending = Buffer.alloc(0);
    let waiter = null;
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      waiter?.();
    });
    socket.on('close', () => waiter?.());
    // The next whole answer on the socket. A 12 MB file's answer is some 40 MB of JSON, which
    // the sanitizer build on a busy machine takes well over half a minute to make.
    const nextAnswer = () =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no whole answer in time')), 120000);
        waiter = () => {
          const taken = takeAnswer(pending);
          if (taken) {
            clearTimeout(timer);
            waiter = null;
            pending = taken.rest;
            resolve(taken.answer);
            return;
          }
          if (socket.destroyed) {
            clearTimeout(timer);
            reject(new Error('the connection ended before a whole answer'));
          }
        };
        waiter();
      });
    try {
      for (const [i, call] of calls.entries()) {
        socket.write(callRequest(host, call));
        assertAnswers(call, await nextAnswer(), bytes, i);
        assert.equal(pending.length, 0, `nothing but its answer came for call ${i}`);
      }
    } finally {
      socket.destroy();
    }
  });

  test('calls from many connections at once, one holding the command thread, each get their own answer', async () => {
    const call = (cmd, args) =>
      request(host.port, {
        method: 'POST',
        path: `/__invoke/${cmd}`,
        headers: { 'Content-Type': 'application/json', Host: `127.0.0.1:${host.port}`, Authorization: `Bearer ${host.token}` },
        body: JSON.stringify(args),
      }).then((r) => [r.status, JSON.parse(r.body)]);
    const busy = call('test_sleep', { ms: 300 });
    const callers = [];
    for (let c = 0; c < 8; c++) {
      callers.push(
        (async () => {
          const got = [];
          for (let i = 0; i < 25; i++) got.push(await call('test_echo', { caller: c, i }));
          return got;
        })(),
      );
    }
    assert.deepEqual(await busy, [200, { ok: true, value: null }]);
    const answers = await Promise.all(callers);
    answers.forEach((got, c) =>
      got.forEach((answer, i) => assert.deepEqual(answer, [200, { ok: true, value: { caller: c, i } }])),
    );
  });

  test('invoke answers values and rejects with the plain error text', async () => {
    const r = await page.evaluate(async () => {
      const { invoke } = await import('/bridge.js');
      const echo = await invoke('test_echo', { text: 'grüße', n: [1, 2], none: null });
      const failure = await invoke('test_fail').then(() => 'resolved', (e) => e);
      const missing = await invoke('no_such_command').then(() => 'resolved', (e) => e);
      const acl = await invoke('plugin:fs|write_file', { path: '/tmp/x' }).then(() => 'resolved', (e) => e);
      return { echo, failure, missing, acl };
    });
    assert.deepEqual(r.echo, { text: 'grüße', n: [1, 2], none: null });
    assert.equal(r.failure, 'it failed on purpose');
    assert.equal(r.missing, 'Command no_such_command not found');
    assert.equal(r.acl, 'Command plugin:fs|write_file not allowed by ACL');
  });

  test('events arrive in order, none dropped, and unlisten stops them', async () => {
    const r = await page.evaluate(async () => {
      const { invoke, listen, unlisten } = await import('/bridge.js');
      const got = [];
      let done;
      const finished = new Promise((res) => (done = res));
      const handler = (e) => {
        got.push(e.payload.i);
        if (got.length === 2000) done();
      };
      await listen('burst', handler);
      await invoke('test_emit', { event: 'burst', count: 2000 });
      await finished;
      unlisten('burst', handler);
      await invoke('test_emit', { event: 'burst', count: 5 });
      await new Promise((res) => setTimeout(res, 300));
      return got;
    });
    assert.equal(r.length, 2000);
    assert.ok(r.every((v, i) => v === i), 'in emit order');
  });

  test('a file inside the home folder is read; one outside is refused', async () => {
    const inside = join(host.dirs.root, 'note.txt');
    writeFileSync(inside, 'hi');
    const r = await page.evaluate(async (inside) => {
      const { invoke } = await import('/bridge.js');
      const ok = await invoke('plugin:fs|read_file', { path: inside });
      const outside = await invoke('plugin:fs|read_file', { path: '/etc/hostname' }).then(() => 'read', (e) => e);
      const dotdot = await invoke('plugin:fs|read_file', { path: inside + '/../../../etc/hostname' }).then(
        () => 'read',
        (e) => e,
      );
      return { ok: ok instanceof Uint8Array ? [...ok] : `not bytes: ${JSON.stringify(ok)}`, outside, dotdot };
    }, inside);
    assert.deepEqual(r.ok, [104, 105]);
    assert.match(r.outside, /^forbidden path: /);
    assert.notEqual(r.dotdot, 'read');
  });
});

describe('loopback refusals', () => {
  let host;
  before(async () => {
    host = await startServe();
  });
  after(async () => {
    await host?.stop();
  });

  test('assets need no token; calls and the event stream do', async () => {
    const hostHeader = `127.0.0.1:${host.port}`;
    const json = { 'Content-Type': 'application/json', Host: hostHeader };
    const page = await request(host.port, { headers: { Host: hostHeader } });
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    const script = await request(host.port, { path: '/main.js', headers: { Host: hostHeader } });
    assert.match(script.headers['content-type'], /^text\/javascript/);
    const missing = await request(host.port, { path: '/settings', headers: { Host: hostHeader } });
    assert.deepEqual([missing.status, missing.body], [404, 'Not Found'], 'a path that names no file is not the page');
    for (const r of [page, script, missing]) {
      assert.equal(r.headers['cache-control'], 'no-store');
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
    }

    const cases = [
      { name: 'no token', headers: json, status: 401 },
      { name: 'wrong token', headers: { ...json, Authorization: 'Bearer ' + '0'.repeat(64) }, status: 401 },
      { name: 'token prefix', headers: { ...json, Authorization: 'Bearer ' + host.token.slice(0, 10) }, status: 401 },
      { name: 'token in basic form', headers: { ...json, Authorization: 'Basic ' + host.token }, status: 401 },
      { name: 'foreign host', headers: { ...json, Host: `evil.example:${host.port}`, Authorization: `Bearer ${host.token}` }, status: 403 },
      { name: 'rebound name', headers: { ...json, Host: `attacker.test:${host.port}`, Authorization: `Bearer ${host.token}` }, status: 403 },
      { name: 'foreign origin', headers: { ...json, Origin: 'http://evil.example', Authorization: `Bearer ${host.token}` }, status: 403 },
      { name: 'other port origin', headers: { ...json, Origin: 'http://127.0.0.1:1', Authorization: `Bearer ${host.token}` }, status: 403 },
      { name: 'right token and origin', headers: { ...json, Origin: `http://127.0.0.1:${host.port}`, Authorization: `Bearer ${host.token}` }, status: 200 },
    ];
    for (const c of cases) {
      const r = await request(host.port, { method: 'POST', path: '/__invoke/test_echo', headers: c.headers, body: '{"a":1}' });
      assert.equal(r.status, c.status, c.name);
      if (c.status === 200) assert.deepEqual(JSON.parse(r.body), { ok: true, value: { a: 1 } });
    }
    const foreignAsset = await request(host.port, { headers: { Host: 'evil.example' } });
    assert.equal(foreignAsset.status, 403, 'a foreign Host gets no page either');
  });

  test('the event stream refuses a missing token and a foreign origin', async () => {
    const upgrade = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      Host: `127.0.0.1:${host.port}`,
    };
    const cases = [
      { path: '/__events', headers: upgrade, status: 401 },
      { path: '/__events?token=nope', headers: upgrade, status: 401 },
      { path: `/__events?token=${host.token}`, headers: { ...upgrade, Origin: 'http://evil.example' }, status: 403 },
      { path: `/__events?token=${host.token}`, headers: { ...upgrade, Origin: `http://127.0.0.1:${host.port}` }, status: 101 },
    ];
    for (const c of cases) {
      const r = await request(host.port, { path: c.path, headers: c.headers });
      assert.equal(r.status, c.status, c.path + ' ' + (c.headers.Origin ?? ''));
    }
  });
});

describe('the port from one start to the next', () => {
  const dirs = scratch();
  after(() => dirs.remove());
  const end = async (host) => {
    host.child.kill('SIGTERM');
    return host.exited;
  };
  const portFile = join(dirs.root, 'data', 'com.sorvanti.testhost', 'serve-port');

  test('a restart asks for the same port (so the page keeps its origin) with a new token; a taken port gives a new one', async () => {
    const first = await startServe([], dirs);
    await end(first);
    assert.equal(readFileSync(portFile, 'utf8').trim(), String(first.port));
    assert.ok(first.port >= 20000 && first.port < 32000, `a first port below the outgoing range: ${first.port}`);

    const second = await startServe([], dirs);
    await end(second);
    assert.equal(second.port, first.port, 'the same origin');
    assert.notEqual(second.token, first.token, 'a token of its own');

    // Another program holds the port: a new one, remembered for the next start.
    const holder = net.createServer();
    await new Promise((resolve, reject) => holder.once('error', reject).listen(first.port, '127.0.0.1', resolve));
    try {
      const third = await startServe([], dirs);
      await end(third);
      assert.notEqual(third.port, first.port);
      assert.equal(readFileSync(portFile, 'utf8').trim(), String(third.port));
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }

    // A port asked for on the command line is used as given and not remembered.
    const kept = readFileSync(portFile, 'utf8');
    const free = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const asked = await startServe(['--port', String(free)], dirs);
    await end(asked);
    assert.equal(asked.port, free);
    assert.equal(readFileSync(portFile, 'utf8'), kept);
  });

  test('a damaged port file is replaced by a new port', async () => {
    for (const text of ['not a port', '80', '70000', '']) {
      writeFileSync(portFile, text);
      const host = await startServe([], dirs);
      await end(host);
      assert.equal(readFileSync(portFile, 'utf8').trim(), String(host.port), JSON.stringify(text));
      assert.ok(host.port >= 1024);
    }
  });
});

describe('loopback exit', () => {
  test('a call that ends the program is still answered', async () => {
    const host = await startServe();
    const r = await request(host.port, {
      method: 'POST',
      path: '/__invoke/test_exit',
      headers: { 'Content-Type': 'application/json', Host: `127.0.0.1:${host.port}`, Authorization: `Bearer ${host.token}` },
      body: '{"code":3,"answer_after_ms":300}',
    });
    assert.deepEqual([r.status, JSON.parse(r.body)], [200, { ok: true, value: 'bye' }]);
    const end = await host.exited;
    assert.equal(end.code, 3);
  });
});
