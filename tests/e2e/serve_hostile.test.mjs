// The loopback server against hostile clients: a request is checked on its header before any
// body is read, call bodies are small and shallow, repeated Host or Origin headers are refused,
// a connection that never finishes its header is closed, a subscriber that stops reading is
// dropped, and a flood of connections at a low descriptor limit leaves calls answered.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { spawn } from 'node:child_process';
import { hostProgram, scratch, startServe } from './lib.mjs';
import { callText, cpuMs, openHalfOpen, rawExchange, runLoad, stalledSubscriber, timeCalls } from './serve_load.mjs';

// Few enough descriptors that connections run the server out of them.
const LOW_LIMIT = 40;

describe('loopback server against hostile clients', () => {
  let host;
  before(async () => {
    host = await startServe();
  });
  after(async () => {
    await host?.stop();
  });

  test('a request is refused on its header, before its body arrives', async () => {
    const big = 'Content-Type: application/json\r\nContent-Length: 200000000\r\n\r\n';
    const cases = [
      { name: 'no token', text: `POST /__invoke/test_echo HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${big}`, status: 401 },
      {
        name: 'foreign host',
        text: `POST /__invoke/test_echo HTTP/1.1\r\nHost: evil.example:${host.port}\r\nAuthorization: Bearer ${host.token}\r\n${big}`,
        status: 403,
      },
      // With the token, a body beyond the small limit of calls is refused unread.
      { name: 'too large a call', text: callText(host, 'test_echo', '').replace('Content-Length: 0', 'Content-Length: 200000000'), status: 413 },
      { name: 'body on an asset', text: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nContent-Length: 200000000\r\n\r\n`, status: 413 },
    ];
    for (const c of cases) {
      // Only the header is sent: the answer must come without the 200 MB.
      const r = await rawExchange(host.port, c.text);
      assert.equal(r.status, c.status, c.name);
    }
  });

  test('a body over the cap gets its answer before the connection closes', async () => {
    // The whole body is sent at once, as a client does that does not wait for an answer: the
    // server answers without reading it, and must not reset the connection under its answer.
    const body = 'x'.repeat(5 * 1024 * 1024);
    const head = (path, auth) =>
      `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${auth ? `Authorization: Bearer ${host.token}\r\n` : ''}` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`;
    const cases = [
      { name: 'call over the cap', text: head('/__invoke/test_echo', true) + body, status: 413 },
      { name: 'chunked call over the cap', text: head('/__invoke/test_echo', true).replace(`Content-Length: ${body.length}`, 'Transfer-Encoding: chunked') + `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`, status: 413 },
      { name: 'body on an asset', text: head('/', false) + body, status: 413 },
      { name: 'no token', text: head('/__invoke/test_echo', false) + body, status: 401 },
    ];
    for (let round = 0; round < 3; ++round) {
      for (const c of cases) {
        const r = await rawExchange(host.port, c.text, { timeout: 30000 });
        assert.equal(r.status, c.status, `${c.name}, round ${round}`);
      }
    }
  });

  test('a request target in absolute form is a bad request', async () => {
    const h = `Host: 127.0.0.1:${host.port}\r\n`;
    for (const target of [`http://127.0.0.1:${host.port}/`, `http://evil.example/`, '*', 'index.html']) {
      const r = await rawExchange(host.port, `GET ${target} HTTP/1.1\r\n${h}\r\n`);
      assert.equal(r.status, 400, target);
    }
    const ok = await rawExchange(host.port, `GET / HTTP/1.1\r\n${h}\r\n`);
    assert.equal(ok.status, 200);
  });

  test('a repeated Host or Origin header is a bad request', async () => {
    const h = `Host: 127.0.0.1:${host.port}\r\n`;
    const o = `Origin: http://127.0.0.1:${host.port}\r\n`;
    const cases = [
      { name: 'two hosts, ours first', headers: h + `Host: evil.example\r\n`, status: 400 },
      { name: 'two hosts, both ours', headers: h + h, status: 400 },
      { name: 'two origins, ours first', headers: h + o + `Origin: http://evil.example\r\n`, status: 400 },
      { name: 'one of each', headers: h + o, status: 200 },
    ];
    for (const c of cases) {
      const r = await rawExchange(host.port, `GET / HTTP/1.1\r\n${c.headers}\r\n`);
      assert.equal(r.status, c.status, c.name);
    }
  });

  test('call bodies are read with the depth limit of the strict reader', async () => {
    const deep = '['.repeat(1000000) + ']'.repeat(1000000);
    const r = await rawExchange(host.port, callText(host, 'test_echo', deep), { timeout: 60000 });
    assert.equal(r.status, 400);
    assert.match(JSON.parse(r.body).error, /recursion limit exceeded/);
    const nested = '['.repeat(100) + ']'.repeat(100);
    const ok = await rawExchange(host.port, callText(host, 'test_echo', nested));
    assert.equal(ok.status, 200);
    assert.equal(JSON.stringify(JSON.parse(ok.body).value), nested);
  });

  test('file bytes travel as base64, not as an array of numbers', async () => {
    const bytes = Buffer.alloc(300000);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) & 255;
    const file = join(host.dirs.root, 'bytes.bin');
    writeFileSync(file, bytes);
    const r = await rawExchange(host.port, callText(host, 'plugin:fs|read_file', JSON.stringify({ path: file })));
    assert.equal(r.status, 200);
    assert.ok(r.body.length < bytes.length * 1.4, `${r.body.length} bytes of answer for ${bytes.length} of file`);
    const answer = JSON.parse(r.body);
    assert.equal(answer.ok, true);
    assert.ok(Buffer.from(answer.bytes, 'base64').equals(bytes));
  });

  test('a connection that never finishes its header is closed', async () => {
    const socket = net.connect(host.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.write('GET / HTTP/1.1\r\nHost: 127.0');
    const closed = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 30000);
      socket.on('close', () => {
        clearTimeout(timer);
        resolve(true);
      });
      socket.resume();
    });
    assert.ok(closed, 'the server closed the half-open connection');
  });

  test('a subscriber that stops reading is dropped once it falls too far behind', async () => {
    const stalled = await stalledSubscriber(host);
    let received = 0;
    const closed = new Promise((resolve) => stalled.on('close', resolve));
    const emit = await rawExchange(host.port, callText(host, 'test_emit', JSON.stringify({ event: 'flood', count: 60, size: 1000000 })));
    assert.equal(emit.status, 200);
    // The host says when it drops the subscriber; then read what reached the socket.
    await host.waitStderr(/event subscriber fell \d+ events behind/, 60000);
    stalled.on('data', (d) => (received += d.length));
    stalled.resume();
    await closed;
    assert.ok(received < 60 * 1000000, `the whole flood arrived (${received} bytes)`);
    // Calls are still answered.
    const r = await rawExchange(host.port, callText(host, 'test_echo', '{"a":1}'));
    assert.equal(r.status, 200);
  });
});

describe('loopback server start-up', () => {
  test('a start-up that fails prints no address', async () => {
    const dirs = scratch();
    try {
      const child = spawn(hostProgram, ['--serve', '--fail-setup'], { env: dirs.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      const code = await new Promise((resolve) => child.once('close', resolve));
      assert.equal(code, 1, stderr);
      assert.match(stderr, /setup failed on purpose/);
      assert.doesNotMatch(stdout, /Serving the interface/);
    } finally {
      dirs.remove();
    }
  });
});

describe('loopback server at a low descriptor limit', () => {
  test('the soft descriptor limit is raised at start-up', async () => {
    const host = await startServe([], undefined, undefined, { softDescriptorLimit: 256 });
    try {
      const limits = readFileSync(`/proc/${host.child.pid}/limits`, 'utf8');
      const [, soft, hard] = /Max open files\s+(\d+)\s+(\d+)/.exec(limits);
      assert.ok(Number(hard) <= 256 || Number(soft) > 256, `soft limit ${soft}, hard ${hard}`);
    } finally {
      await host.stop();
    }
  });

  test('out of descriptors, the accept loop backs off instead of spinning, and calls are answered', async () => {
    const host = await startServe([], undefined, undefined, { descriptorLimit: LOW_LIMIT });
    let held = [];
    try {
      // Far more connections than descriptors: they wait in the listen queue.
      held = await openHalfOpen(host.port, 400);
      // Measured over windows of a second: a spinning accept loop takes a whole core in every
      // one, while a server that backs off settles once it has worked through the queue.
      const windows = [];
      let settled = false;
      for (let i = 0; i < 8 && !settled; ++i) {
        const before = cpuMs(host.child.pid);
        const started = Date.now();
        await new Promise((res) => setTimeout(res, 1000));
        const used = cpuMs(host.child.pid) - before;
        const elapsed = Date.now() - started;
        windows.push(`${used} in ${elapsed}`);
        settled = used < elapsed / 2;
      }
      assert.ok(settled, `CPU ms per window: ${windows.join(', ')}`);
      const calls = await timeCalls(host, 5);
      assert.ok(calls.slowest < 5000, `slowest call ${calls.slowest} ms`);
    } finally {
      for (const s of held) s.destroy();
      await host.stop();
    }
  });

  test('at 1,024 descriptors, half-open connections, huge bodies and a stalled subscriber leave calls answered', async () => {
    // The load script measures the time (50 ms in a Release build); under the sanitizers on a
    // loaded machine only that calls are answered promptly is checked.
    const r = await runLoad({ limit: 1024, halfOpen: 1100, hugeBodies: 20, stalled: 2, rounds: 10 });
    assert.ok(r.slowest < 5000, `slowest call ${r.slowest} ms`);
  });
});
