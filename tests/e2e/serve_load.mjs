// A load of hostile clients on the loopback server, and how fast it still answers a real call.
//
//   node tests/e2e/serve_load.mjs [descriptor limit] [half-open] [huge bodies] [stalled]
//
// Starts the test host under the given descriptor limit (soft and hard: the program cannot
// raise it), then at once: `half-open` connections that never finish a request header,
// `huge bodies` unauthenticated POSTs announcing 200 MB each, and `stalled` event
// subscribers that stop reading while 1 MB events are emitted. Meanwhile a legitimate call is
// made again and again; prints its slowest and median answer time, the server's CPU use and
// memory, and exits 1 when the slowest call took 50 ms or more. Run it on a Release build:
//
//   SORVANTI_TEST_HOST=build/sorvanti_test_host node tests/e2e/serve_load.mjs   (built with -DSORVANTI_TESTS=ON)
//
// The CTest e2e_serve_hostile runs the same load on the sanitizer build with a looser bound.
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { loadavg } from 'node:os';
import { startServe } from './lib.mjs';

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// One HTTP exchange on a raw socket: resolves with the status and body once the answer is
// complete (or the connection ends).
export function rawExchange(port, text, { timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let closed = false;
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no complete answer in ${timeout} ms: ${data.toString().slice(0, 200)}`));
    }, timeout);
    const complete = () => {
      const text = data.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return closed ? { status: 0, body: '', closed } : null;
      const m = /content-length:\s*(\d+)/i.exec(text.slice(0, end));
      const length = m ? Number(m[1]) : 0;
      if (data.length < end + 4 + length && !closed) return null;
      return { status: Number(text.slice(9, 12)), body: text.slice(end + 4, end + 4 + length), head: text.slice(0, end), closed };
    };
    const check = () => {
      const r = complete();
      if (!r) return;
      clearTimeout(timer);
      socket.destroy();
      resolve(r);
    };
    socket.on('data', (d) => {
      data = Buffer.concat([data, d]);
      check();
    });
    socket.on('close', () => {
      closed = true;
      check();
    });
    socket.on('error', () => {});
    socket.write(text);
  });
}

export function callText(host, command, body = '{}', extra = '') {
  return (
    `POST /__invoke/${encodeURIComponent(command)} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n` +
    `Authorization: Bearer ${host.token}\r\nContent-Type: application/json\r\n${extra}` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
  );
}

// Resolves once every socket has connected (or failed to): they then wait in the server's
// accept queue ahead of any connection opened afterwards. At the cap the server pushes out the
// connection that has waited longest for its header, so a legitimate call opened later must
// not be accepted before the flood it is measured against.
function connected(sockets) {
  return Promise.all(
    sockets.map((s) => new Promise((resolve) => {
      if (!s.connecting) return resolve();
      s.once('connect', resolve);
      s.once('error', resolve);
    })),
  );
}

// Opens `count` connections that send part of a header and then nothing.
export async function openHalfOpen(port, count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.write('GET / HTTP/1.1\r\nHost: 127.0');
    sockets.push(s);
    if (i % 100 === 99) await sleep(0);
  }
  await connected(sockets);
  return sockets;
}

// Sends headers of unauthenticated POSTs announcing 200 MB bodies, and a little of the body.
export async function sendHugeBodies(port, count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.write(
      `POST /__invoke/test_echo HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
        `Content-Length: 200000000\r\n\r\n` + 'x'.repeat(65536),
    );
    sockets.push(s);
  }
  await connected(sockets);
  return sockets;
}

// An event subscriber that completes the handshake and then stops reading.
export function stalledSubscriber(host) {
  return new Promise((resolve, reject) => {
    const s = net.connect(host.port, '127.0.0.1');
    s.on('error', () => {});
    let seen = '';
    s.on('data', (d) => {
      seen += d.toString('latin1');
      if (seen.includes('\r\n\r\n')) {
        s.pause();
        s.removeAllListeners('data');
        if (!seen.startsWith('HTTP/1.1 101')) reject(new Error(`no upgrade: ${seen.slice(0, 100)}`));
        else resolve(s);
      }
    });
    s.write(
      `GET /__events?token=${host.token} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`,
    );
  });
}

// Times `rounds` legitimate calls, one after the other.
export async function timeCalls(host, rounds) {
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = process.hrtime.bigint();
    const r = await rawExchange(host.port, callText(host, 'test_echo', `{"n":${i}}`));
    if (r.status !== 200 || JSON.parse(r.body).value?.n !== i) throw new Error(`bad answer: ${r.status} ${r.body}`);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return { slowest: times[times.length - 1], median: times[Math.floor(times.length / 2)] };
}

export async function runLoad({ limit = 1024, halfOpen = 1100, hugeBodies = 20, stalled = 4, rounds = 50 } = {}) {
  const host = await startServe([], undefined, undefined, { descriptorLimit: limit });
  const held = [];
  try {
    for (let i = 0; i < stalled; ++i) held.push(await stalledSubscriber(host));
    held.push(...(await openHalfOpen(host.port, halfOpen)));
    held.push(...(await sendHugeBodies(host.port, hugeBodies)));
    const emitted = await rawExchange(host.port, callText(host, 'test_emit', JSON.stringify({ event: 'load', count: 50, size: 1000000 })));
    if (emitted.status !== 200) throw new Error(`test_emit answered ${emitted.status}`);
    const cpuBefore = cpuMs(host.child.pid);
    const started = Date.now();
    const calls = await timeCalls(host, rounds);
    const cpuPercent = Math.round((100 * (cpuMs(host.child.pid) - cpuBefore)) / Math.max(1, Date.now() - started));
    return { ...calls, cpuPercent, rssMiB: rss(host.child.pid) };
  } finally {
    for (const s of held) s.destroy();
    await host.stop();
  }
}

// CPU time the process has used so far, in milliseconds.
export function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  // utime and stime (fields 14 and 15 of the line) in clock ticks of 10 ms
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

export function rss(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    return Math.round(Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024);
  } catch {
    return null;
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [limit, halfOpen, hugeBodies, stalled] = process.argv.slice(2).map(Number);
  const r = await runLoad({
    limit: limit || 1024,
    halfOpen: halfOpen || 1100,
    hugeBodies: hugeBodies || 20,
    stalled: stalled || 4,
  });
  console.log(
    `legitimate calls under load: slowest ${r.slowest.toFixed(1)} ms, median ${r.median.toFixed(1)} ms ` +
      `(bound 50 ms); server CPU ${r.cpuPercent}% while calls ran, memory ${r.rssMiB} MiB; ` +
      `load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`,
  );
  process.exit(r.slowest < 50 ? 0 : 1);
}
