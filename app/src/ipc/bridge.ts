// The page's one way to the program, over whichever transport is present:
//  - in the program's window: the WebKit script message handler (the answer comes back as the
//    promise of postMessage) and events handed over by the host through window.__SORVANTI__;
//  - with `sorvanti --serve` in a browser: POST /__invoke/<command> with the per-run token,
//    and events over the WebSocket /__events.
// Answers resolve with the command's value unchanged; failures reject with the program's plain
// error text (a string, never an Error object).
import { isInvokeName, type CommandAnswer, type CommandArgs, type CommandName, type InvokeName, type PluginCommandName } from './commands';

export type EventMessage<T = unknown> = { event: string; payload: T };
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
type Transport = 'window' | 'serve' | null;

interface WindowHost {
  post(cmd: string, args: unknown): Promise<unknown>;
  attach(sink: (event: string, payload: unknown) => void): void;
}

declare global {
  interface Window {
    __SORVANTI__?: WindowHost;
  }
}

const TOKEN_KEY = 'sorvanti.serveToken';
// A listener's payload type is its own claim about the event: the program's payload is passed as it came.
const listeners = new Map<string, Set<EventHandler>>();
let serveToken: string | null = null;
let socket: WebSocket | null = null;
let reconnectDelay = 250;
let started = false;
// Whether the event stream was open before: events sent while it was closed are lost.
let streamWasOpen = false;

/**
 * What the page does when its event stream opens again after a break (the program closes a
 * stream that falls too far behind): events were missed, so the page loads its state afresh.
 */
let onEventsResumed: () => void = () => window.location.reload();
/** Replaces what happens when the event stream resumes (tests). */
export function setOnEventsResumed(fn: () => void): void {
  onEventsResumed = fn;
}

function windowHost(): WindowHost | null {
  const host = typeof window !== 'undefined' ? window.__SORVANTI__ : undefined;
  return host && typeof host.post === 'function' ? host : null;
}

function readServeToken(): string | null {
  if (serveToken) return serveToken;
  if (typeof window === 'undefined') return null;
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash || '');
  if (m) {
    serveToken = m[1];
    try {
      sessionStorage.setItem(TOKEN_KEY, serveToken);
    } catch {
      // a page without session storage keeps the token in memory only
    }
    // Keep the secret out of the address bar and of the page's own routing.
    const rest = window.location.hash.replace(/(^#|&)token=[0-9a-fA-F]+/, '$1').replace(/^#&/, '#');
    history.replaceState(null, '', window.location.pathname + window.location.search + (rest === '#' ? '' : rest));
    return serveToken;
  }
  try {
    serveToken = sessionStorage.getItem(TOKEN_KEY);
  } catch {
    serveToken = null;
  }
  return serveToken;
}

export function transport(): Transport {
  if (windowHost()) return 'window';
  if (readServeToken()) return 'serve';
  return null;
}

/** Whether the page runs with the program behind it (window or loopback). */
export function hasBridge(): boolean {
  return transport() !== null;
}

function deliver(event: string, payload: unknown) {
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
  const ws = new WebSocket(`${scheme}://${window.location.host}/__events?token=${encodeURIComponent(serveToken!)}`);
  socket = ws;
  ws.onopen = () => {
    reconnectDelay = 250;
    if (streamWasOpen) onEventsResumed();
    streamWasOpen = true;
  };
  ws.onmessage = (m) => {
    let frame: { event?: unknown; payload?: unknown };
    try {
      frame = JSON.parse(String(m.data));
    } catch {
      return;
    }
    if (typeof frame.event === 'string') deliver(frame.event, frame.payload);
  };
  ws.onclose = () => {
    socket = null;
    setTimeout(connectEvents, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 5000);
  };
}

/** Opens the event stream. The window's host queues events until this runs. */
export function startBridge(): void {
  if (started || typeof window === 'undefined') return;
  const host = windowHost();
  if (host) {
    started = true;
    host.attach(deliver);
  } else if (readServeToken()) {
    started = true;
    connectEvents();
  }
}

/** Resolves once events sent from now on will arrive. */
export function eventsReady(): Promise<void> {
  if (windowHost() || !readServeToken()) return Promise.resolve();
  startBridge();
  return new Promise((resolve) => {
    const check = () => (socket && socket.readyState === WebSocket.OPEN ? resolve() : setTimeout(check, 20));
    check();
  });
}

type Answer = { ok: true; value?: unknown; bytes?: string } | { ok: false; error: unknown };

/** Bytes (a file read) travel as base64 text; the caller receives a Uint8Array. */
export function decodeBytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
  return out;
}

function settle(answer: Answer | null | undefined): unknown {
  if (answer && answer.ok === true) return typeof answer.bytes === 'string' ? decodeBytes(answer.bytes) : answer.value;
  const error = answer && (answer as { error?: unknown }).error;
  throw typeof error === 'string' ? error : String(error);
}

/** Calls a command of the program: arguments and answer typed by the command map. */
export function invoke<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandAnswer<N>>;
/** Calls one of the framework's own commands ("plugin:<plugin>|<command>"). */
export function invoke<T = unknown>(name: PluginCommandName, args?: Record<string, unknown>): Promise<T>;
export function invoke(name: InvokeName, args?: unknown): Promise<unknown> {
  return call(name, (args ?? {}) as object);
}

async function call(name: InvokeName, args: object): Promise<unknown> {
  if (!isInvokeName(name)) throw `Command ${name} not found`;
  const host = windowHost();
  if (host) {
    const reply = await host.post(name, args ?? {});
    return settle(typeof reply === 'string' ? JSON.parse(reply) : (reply as Answer));
  }
  const token = readServeToken();
  if (!token) throw 'the program is not available in this browser';
  let res: Response;
  try {
    res = await fetch(`/__invoke/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    throw `the program cannot be reached: ${e instanceof Error ? e.message : String(e)}`;
  }
  const text = await res.text();
  let answer: Answer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw `the program answered ${res.status}: ${text}`;
  }
  if (!res.ok && !(answer && answer.ok === false)) throw `the program answered ${res.status}`;
  return settle(answer);
}

/** Registers a handler at once and returns its removal (the primitive under lib/events.ts). */
export function addListener<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  startBridge();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler as EventHandler);
  return () => unlisten(event, handler);
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
  return addListener(event, handler);
}

export function unlisten<T = unknown>(event: string, handler: EventHandler<T>): void {
  const set = listeners.get(event);
  if (!set) return;
  set.delete(handler as EventHandler);
  if (set.size === 0) listeners.delete(event);
}
