'use strict';
// WebSocket side of the stand-in: the /acp endpoint, the "//ready" line, the client's requests
// and the replies to the agent's own requests.
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { WebSocketServer } = require('ws');
const { intOf } = require('./config.js');
const { record, recordFile } = require('./record.js');
const { runTurn } = require('./turns.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sessions of the whole process: a client that reconnects may load a session it created earlier.
const sessions = new Map();
let sessionCounter = 0;

const MODES = () => ({
  currentModeId: 'default',
  availableModes: [
    { id: 'default', name: 'Default', description: 'Ask before editing files' },
    { id: 'autoEdit', name: 'Auto edit', description: 'Edit files without asking' },
    { id: 'plan', name: 'Plan', description: 'Plan first, change nothing' },
    { id: 'yolo', name: 'YOLO', description: 'Approve everything' },
  ],
});

const META = () => ({
  models: {
    currentModelId: 'velka-pro',
    availableModels: [
      { id: 'velka-pro', name: 'Velka Pro' },
      { id: 'velka-flash', name: 'Velka Flash' },
    ],
  },
  availableCommands: [{ name: 'review', description: 'Review the current changes' }],
  availableAgents: [{ name: 'explorer', description: 'Reads the code base' }],
  availableSkills: [],
  availableMcpServers: [],
});

function sessionResult(sessionId, variant) {
  const s = sessions.get(sessionId);
  const modes = MODES();
  const meta = META();
  if (s) {
    modes.currentModeId = s.mode;
    meta.models.currentModelId = s.model;
  }
  const result = { sessionId, modes, _meta: meta };
  if (variant === 'no_meta') delete result._meta;
  if (variant === 'no_modes') delete result.modes;
  if (variant === 'null_modes') result.modes = null;
  if (variant === 'meta_not_object') result._meta = 'not an object';
  if (variant === 'meta_partial') result._meta = { models: meta.models };
  return result;
}

// The next session number. Agents that share a record file (one program's agents, and the agents
// of a program restarted within one test) number their sessions together, each number taken by
// creating its marker file: a real agent never issues an id twice, and a restarted program keeps
// its sessions, so a number counted from 1 again would name one of them.
function nextSessionNumber() {
  const shared = recordFile();
  if (!shared) return ++sessionCounter;
  const dir = `${shared}.sessions`;
  fs.mkdirSync(dir, { recursive: true });
  for (;;) {
    const n = ++sessionCounter;
    try {
      fs.closeSync(fs.openSync(`${dir}/${n}`, 'wx'));
      return n;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
  }
}

function newSession(conn) {
  const id = `sess-${conn.id}-${nextSessionNumber()}`;
  sessions.set(id, { mode: 'default', model: 'velka-pro', conn: conn.id });
  return id;
}

// Parses "error", "error:<code>" and "error:<code>:<message>".
function errorOf(variant, fallbackCode, fallbackMessage) {
  const parts = variant.split(':');
  const code = parts.length > 1 && parts[1] !== '' ? Number(parts[1]) : fallbackCode;
  const message = parts.length > 2 ? parts.slice(2).join(':') : fallbackMessage;
  return { code, message };
}

class Connection {
  constructor(ws, id, cfg, exit) {
    this.ws = ws;
    this.id = id;
    this.cfg = cfg;
    this.exit = exit;
    this.nextAgentId = 1001;
    this.pending = new Map(); // agent request id (compact JSON) -> { method, resolve }
    this.turns = new Set();
    this.closed = false;
  }

  sendText(text, opts = {}) {
    if (this.closed || this.ws.readyState !== this.ws.OPEN) return Promise.resolve(false);
    if (!opts.quiet) record('send', { conn: this.id, text, binary: !!opts.binary });
    return new Promise((resolve) => {
      this.ws.send(opts.binary ? Buffer.from(text, 'utf8') : text, { binary: !!opts.binary },
        (err) => resolve(!err));
    });
  }

  sendRaw(buffer) {
    if (this.closed || this.ws.readyState !== this.ws.OPEN) return Promise.resolve(false);
    record('send', { conn: this.id, base64: buffer.toString('base64'), binary: true });
    return new Promise((resolve) => this.ws.send(buffer, { binary: true }, (err) => resolve(!err)));
  }

  send(obj, opts) {
    return this.sendText(JSON.stringify(obj), opts);
  }

  reply(id, result, opts = {}) {
    const msg = opts.noJsonrpc ? { id, result } : { jsonrpc: '2.0', id, result };
    return this.send(msg);
  }

  replyError(id, code, message, data) {
    const error = data === undefined ? { code, message } : { code, message, data };
    return this.send({ jsonrpc: '2.0', id, error });
  }

  notify(method, params) {
    return this.send({ jsonrpc: '2.0', method, params });
  }

  // Sends a request of the agent and answers a promise of the client's reply frame.
  request(method, params, id) {
    const reqId = id === undefined ? this.nextAgentId++ : id;
    const key = JSON.stringify(reqId);
    let resolve;
    const answered = new Promise((r) => { resolve = r; });
    this.pending.set(key, { method, resolve });
    this.send({ jsonrpc: '2.0', id: reqId, method, params });
    return { id: reqId, answered };
  }

  onClose(code, reason) {
    this.closed = true;
    record('close', { conn: this.id, code, reason: String(reason || '') });
    for (const turn of this.turns) turn.abort('closed');
    for (const p of this.pending.values()) p.resolve(null);
    this.pending.clear();
  }

  async onFrame(data, isBinary) {
    const text = data.toString('utf8');
    record('recv', { conn: this.id, text, binary: isBinary });
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      record('bad_frame', { conn: this.id, text });
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    if (typeof msg.method === 'string') {
      await this.onRequest(msg);
      return;
    }
    if ('id' in msg && ('result' in msg || 'error' in msg)) {
      const key = JSON.stringify(msg.id);
      const p = this.pending.get(key);
      record('answer', { conn: this.id, id: msg.id, method: p ? p.method : null,
        result: msg.result, error: msg.error });
      if (p) {
        this.pending.delete(key);
        p.resolve(msg);
      }
    }
  }

  variant(method) {
    const v = this.cfg[method];
    return typeof v === 'string' ? v : 'ok';
  }

  async onRequest(msg) {
    const { method } = msg;
    const params = msg.params && typeof msg.params === 'object' ? msg.params : {};
    const hasId = 'id' in msg && msg.id !== null;
    let variant = this.variant(method);
    if (variant.startsWith('delay:')) {
      await sleep(intOf(variant.slice(6), 0));
      variant = 'ok';
    }
    const delayAll = intOf(this.cfg.reply_delay, 0);
    if (delayAll > 0 && hasId && method !== 'session/prompt') await sleep(delayAll);

    // Strict cancel: only the notification form exists; a request is an unknown method.
    if (method === 'session/cancel' && variant === 'strict') {
      if (hasId) await this.replyError(msg.id, -32601, 'Method not found');
      else this.cancelTurns(params.sessionId);
      return;
    }
    // session/prompt and session/cancel act even when their reply is suppressed.
    if (method === 'session/cancel') this.cancelTurns(params.sessionId);
    if (method === 'session/prompt' && !variant.startsWith('error') && variant !== 'no_reply') {
      this.startTurn(msg.id, params);
      return;
    }
    if (!hasId || variant === 'no_reply') return;

    if (variant.startsWith('error')) {
      const fallback = method === 'session/load' ? [-32601, 'Method not found'] : [-32603, 'Internal error'];
      const e = errorOf(variant, fallback[0], fallback[1]);
      await this.replyError(msg.id, e.code, e.message);
      return;
    }
    const result = this.resultFor(method, params, variant);
    if (result === undefined) {
      await this.replyError(msg.id, -32601, 'Method not found');
      return;
    }
    if (result && result.__error) {
      await this.replyError(msg.id, result.__error.code, result.__error.message);
      return;
    }
    const id = variant === 'string_id' ? String(msg.id) : msg.id;
    await this.reply(id, result, { noJsonrpc: variant === 'no_jsonrpc' });
  }

  resultFor(method, params, variant) {
    switch (method) {
      case 'initialize':
        if (variant === 'no_version') return { isAuthenticated: true };
        return { isAuthenticated: variant !== 'not_authenticated', protocolVersion: 1 };
      case 'session/new':
        return sessionResult(newSession(this), variant);
      case 'session/load': {
        const sid = typeof params.sessionId === 'string' ? params.sessionId : '';
        if (variant === 'refuse') return { __error: { code: -32601, message: 'Method not found' } };
        if (variant === 'accept' || variant.startsWith('accept_')) {
          if (!sessions.has(sid)) sessions.set(sid, { mode: 'default', model: 'velka-pro', conn: this.id });
          return sessionResult(sid, variant.slice(7));
        }
        if (!sessions.has(sid)) return { __error: { code: -32601, message: 'Method not found' } };
        return sessionResult(sid, variant);
      }
      case 'authenticate': {
        const methodId = typeof params.methodId === 'string' ? params.methodId : 'oauth-velka';
        const full = {
          avatar: 'https://example.invalid/avatar.png', email: 'tester@example.invalid', methodId,
          success: true, userId: 'user-0001', userName: 'Test User',
        };
        if (variant === 'minimal') return { methodId };
        if (variant === 'fail') return { methodId, success: false };
        if (variant === 'no_method_id') { delete full.methodId; return full; }
        if (variant === 'null_field') return { ...full, userName: null };
        return full;
      }
      case 'session/set_mode':
      case 'session/set_model': {
        const isMode = method === 'session/set_mode';
        const s = sessions.get(params.sessionId);
        const wanted = isMode ? params.modeId : params.modelId;
        const key = isMode ? 'mode' : 'model';
        const current = s ? s[key] : (isMode ? 'default' : 'velka-pro');
        const ok = variant !== 'fail' && typeof wanted === 'string';
        if (ok && s) s[key] = wanted;
        if (isMode) return { currentModeId: ok ? wanted : current, success: ok };
        return { currentModelId: ok ? wanted : current, success: ok };
      }
      case 'session/cancel':
        return null;
      default:
        return undefined;
    }
  }

  startTurn(promptId, params) {
    const turn = runTurn(this, promptId, params);
    this.turns.add(turn);
    turn.done.finally(() => this.turns.delete(turn));
  }

  cancelTurns(sessionId) {
    for (const turn of this.turns) {
      if (sessionId === undefined || turn.sessionId === sessionId) turn.cancel();
    }
  }
}

// The certificate and key (PEM files) of a TLS endpoint, or null for plain ws://.
function tlsFiles(env = process.env) {
  const cert = env.FAKE_AGENT_TLS_CERT;
  const key = env.FAKE_AGENT_TLS_KEY;
  if (!cert || !key) return null;
  return { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
}

function startServer({ port, cfg, exit, tls = null }) {
  let connCounter = 0;
  let dropped = 0;
  const dropFirst = intOf(cfg.drop_first, 0);
  const onPlainRequest = (req, res) => {
    record('http', { method: req.method, url: req.url });
    res.writeHead(426, { 'Content-Type': 'text/plain' });
    res.end('Upgrade Required\n');
  };
  const server = tls ? https.createServer(tls, onPlainRequest) : http.createServer(onPlainRequest);
  if (tls) {
    server.on('tlsClientError', (err) => record('tls_error', { error: String(err.message || err) }));
  }
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });

  server.on('upgrade', (req, socket, head) => {
    const path = (req.url || '').split('?')[0];
    record('upgrade', { url: req.url, host: req.headers.host || null, path });
    if (dropped < dropFirst) {
      dropped++;
      socket.destroy();
      return;
    }
    const upgrade = typeof cfg.upgrade === 'string' ? cfg.upgrade : 'accept';
    if (upgrade === 'silent') return;
    let status = path === '/acp' ? 0 : 404;
    if (upgrade.startsWith('reject')) status = intOf(upgrade.split(':')[1], 404);
    if (status) {
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = new Connection(ws, ++connCounter, cfg, exit);
      record('connect', { conn: conn.id, url: req.url, host: req.headers.host || null,
        remotePort: req.socket.remotePort });
      ws.on('message', (data, isBinary) => {
        conn.onFrame(data, isBinary).catch((err) => record('internal_error', { conn: conn.id, error: String(err && err.stack || err) }));
      });
      ws.on('close', (code, reason) => conn.onClose(code, reason));
      ws.on('error', (err) => record('socket_error', { conn: conn.id, error: String(err.message || err) }));
      sendReady(conn, cfg);
    });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => {
      server.removeListener('error', reject);
      resolve(server.address().port);
    });
  });
}

async function sendReady(conn, cfg) {
  const mode = typeof cfg.ready_frame === 'string' ? cfg.ready_frame : 'immediate';
  if (mode === 'never') return;
  if (mode.startsWith('delay:')) await sleep(intOf(mode.slice(6), 0));
  if (mode === 'padded') return conn.sendText('  //ready\n');
  if (mode === 'wrong') return conn.sendText('//ready now');
  if (mode === 'after_noise') {
    await conn.notify('session/update', { sessionId: 'none', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'early' } } });
    await conn.sendText('hello');
    await conn.sendText('//ping');
  }
  return conn.sendText('//ready');
}

module.exports = { startServer, tlsFiles };
