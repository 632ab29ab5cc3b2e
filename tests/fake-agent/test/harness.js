'use strict';
// Starts the stand-in agent as a child process the way the engine does, and speaks to it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const ENTRY = path.join(__dirname, '..', 'bin', 'velka.js');

function tmpDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'fake-agent-'));
}

function readRecord(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Runs the entry to its end (for --version/--help and start-up failures).
function runOnce(args, env = {}, timeoutMs = 10000) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [ENTRY, ...args], { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

// Starts the agent on a free port and resolves once its ready line appears.
async function startAgent({ env = {}, args = ['--experimental-acp', '-y', '--stream'], cwd } = {}) {
  const dir = tmpDir();
  const recordFile = path.join(dir, 'record.jsonl');
  const child = spawn(process.execPath, [ENTRY, ...args, '--port', '0'], {
    cwd: cwd || dir, env: { ...process.env, FAKE_AGENT_RECORD: recordFile, ...env },
  });
  let stdout = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = /Velka ACP Server running on ws:\/\/127\.0\.0\.1:(\d+)\/acp/.exec(stdout);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`agent exited with ${code} before ready`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child, port, dir, recordFile, exited,
    url: `ws://127.0.0.1:${port}/acp`,
    record: () => readRecord(recordFile),
    // Stops the agent (if still running) and removes its temporary folder with the record.
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
}

// A minimal protocol client: waits for "//ready", numbers requests from 1, collects frames.
class Client {
  static async open(url) {
    const c = new Client();
    c.ws = new WebSocket(url);
    c.frames = [];
    c.waiters = [];
    c.nextId = 1;
    c.closed = new Promise((resolve) => c.ws.on('close', (code) => resolve(code)));
    c.ws.on('message', (data) => {
      const frame = data.toString('utf8');
      c.frames.push(frame);
      for (const w of [...c.waiters]) {
        if (w.test(frame)) {
          c.waiters.splice(c.waiters.indexOf(w), 1);
          w.resolve(frame);
        }
      }
    });
    await new Promise((resolve, reject) => { c.ws.once('open', resolve); c.ws.once('error', reject); });
    return c;
  }

  // Resolves with the first frame (already received or still to come) that passes test.
  waitFrame(test, timeoutMs = 5000) {
    const seen = this.frames.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { test, resolve: (f) => { clearTimeout(timer); resolve(f); } };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error('timed out waiting for a frame'));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  messages() {
    return this.frames.filter((f) => f.startsWith('{')).map((f) => JSON.parse(f));
  }

  // Compact JSON with sorted keys, like the real client writes.
  send(obj) {
    this.ws.send(stableStringify(obj));
  }

  async request(method, params) {
    const id = this.nextId++;
    this.send({ id, jsonrpc: '2.0', method, params });
    const text = await this.waitFrame((f) => isReplyTo(f, id));
    return JSON.parse(text);
  }

  prompt(sessionId, text) {
    const id = this.nextId++;
    this.send({ id, jsonrpc: '2.0', method: 'session/prompt', params: { prompt: [{ text, type: 'text' }], sessionId } });
    return id;
  }

  waitReply(id, timeoutMs) {
    return this.waitFrame((f) => isReplyTo(f, id), timeoutMs).then((t) => JSON.parse(t));
  }

  waitMethod(method, timeoutMs) {
    return this.waitFrame((f) => f.startsWith('{') && JSON.parse(f).method === method, timeoutMs).then((t) => JSON.parse(t));
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

function isReplyTo(frame, id) {
  if (!frame.startsWith('{') || frame.includes('"method"')) return false;
  const m = JSON.parse(frame);
  return m.id === id && !('method' in m);
}

function stableStringify(v) {
  if (Array.isArray(v)) return `[${v.map(stableStringify).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${stableStringify(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

module.exports = { startAgent, runOnce, Client, stableStringify, tmpDir, ENTRY };
