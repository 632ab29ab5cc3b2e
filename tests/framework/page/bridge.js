// The page's link to the program. One API over whichever transport is present:
//  - in the program's window: the WebKit script message handler (answers come back as the
//    promise of postMessage) and events delivered by the host through window.__SORVANTI__;
//  - with `sorvanti --serve` in a browser: POST /__invoke/<command> with the per-run token,
//    and events over the WebSocket /__events.
//
//   invoke(name, args)      -> Promise of the JSON answer; rejects with the plain error text
//   listen(event, handler)  -> Promise of a function that removes the handler
//   unlisten(event, handler)
//   hasBridge()             -> whether the page runs with the program behind it

const TOKEN_KEY = 'sorvanti.serveToken';
const listeners = new Map(); // event name -> Set of handlers
let serveToken = null;
let socket = null;
let reconnectDelay = 250;

function windowHost() {
  const host = typeof window !== 'undefined' ? window.__SORVANTI__ : undefined;
  return host && typeof host.post === 'function' ? host : null;
}

function readServeToken() {
  if (serveToken) return serveToken;
  if (typeof window === 'undefined') return null;
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash || '');
  if (m) {
    serveToken = m[1];
    try {
      sessionStorage.setItem(TOKEN_KEY, serveToken);
    } catch {}
    // Keep the secret out of the address bar and of the page's own routing.
    const rest = window.location.hash.replace(/(^#|&)token=[0-9a-fA-F]+/, '$1').replace(/^#&/, '#');
    history.replaceState(null, '', window.location.pathname + window.location.search + (rest === '#' ? '' : rest));
    return serveToken;
  }
  try {
    serveToken = sessionStorage.getItem(TOKEN_KEY);
  } catch {}
  return serveToken;
}

export function transport() {
  if (windowHost()) return 'window';
  if (readServeToken()) return 'serve';
  return null;
}

export function hasBridge() {
  return transport() !== null;
}

function deliver(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
}

function connectEvents() {
  if (socket || !readServeToken()) return;
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  socket = new WebSocket(`${scheme}://${window.location.host}/__events?token=${encodeURIComponent(serveToken)}`);
  socket.onopen = () => {
    reconnectDelay = 250;
  };
  socket.onmessage = (m) => {
    let frame;
    try {
      frame = JSON.parse(m.data);
    } catch {
      return;
    }
    deliver(frame.event, frame.payload);
  };
  socket.onclose = () => {
    socket = null;
    setTimeout(connectEvents, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 5000);
  };
}

// The event stream of --serve is open from the start so that no event sent after the page has
// loaded is missed; in the window the host queues events until this module takes them.
function start() {
  const host = windowHost();
  if (host) {
    host.attach(deliver);
  } else if (readServeToken()) {
    connectEvents();
  }
}

export function eventsReady() {
  if (windowHost() || !readServeToken()) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => (socket && socket.readyState === WebSocket.OPEN ? resolve() : setTimeout(check, 20));
    check();
  });
}

// Bytes (a file read) travel as base64 text.
function decodeBytes(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
  return out;
}

function settle(answer) {
  if (answer && answer.ok === true) return typeof answer.bytes === 'string' ? decodeBytes(answer.bytes) : answer.value;
  throw answer && typeof answer.error === 'string' ? answer.error : String(answer && answer.error);
}

export async function invoke(name, args = {}) {
  const host = windowHost();
  if (host) {
    const reply = await host.post(name, args);
    return settle(typeof reply === 'string' ? JSON.parse(reply) : reply);
  }
  const token = readServeToken();
  if (!token) throw 'the program is not available in this browser';
  let res;
  try {
    res = await fetch(`/__invoke/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    throw `the program cannot be reached: ${e && e.message ? e.message : e}`;
  }
  const text = await res.text();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw `the program answered ${res.status}: ${text}`;
  }
  if (!res.ok && !(answer && answer.ok === false)) throw `the program answered ${res.status}`;
  return settle(answer);
}

export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return () => unlisten(event, handler);
}

export function unlisten(event, handler) {
  const set = listeners.get(event);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) listeners.delete(event);
}

if (typeof window !== 'undefined') start();
