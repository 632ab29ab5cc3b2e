// The page's one copy of the active workspace's session data: the session list, run statuses,
// the messages and parts of the sessions opened or streamed, todo lists, pending permissions,
// the agent's slash commands of the selected session and, in developer mode, recent events.
// Changes go by path, keyed by id, so a streamed part renders again alone.
import { batch, createMemo, createRoot, createSignal, type Accessor } from 'solid-js';
import { createStore, produce, reconcile, unwrap } from 'solid-js/store';
import { velkaConfigGet as ipcConfigGet, velkaConnect as ipcConnect } from '../../ipc/ipc-api';
import { normalizeDirectoryPath, parseModelRef as parseRef, type ModelRef } from '../../lib/helpers';
import type { ClientFacade } from '../../lib/client';
import { bannerText, messageOf, withTimeout } from '../../lib/errors';
import type { EventBus } from './event-bus';
import type { SessionEvent } from './event-queue';
import { compareIds, sortSessions, upsertById } from './order';
import { permissionKey, type PermissionRecord, type PermissionResponse } from '../../lib/permission';
import type { MessageEntry, MessageRecord, PartRecord, SessionRecord, SessionStatus, TodoItem } from '../../lib/session-types';

export const MAX_EVENTS = 150;
/** How long a session loaded afresh may take to come: one of tens of megabytes (an agent that
 *  streamed its answer in tiny chunks) takes seconds to send and read on a busy machine. */
export const REFRESH_WAIT = 60_000;
/** How many times the messages of a session loaded afresh are asked for before giving up. */
export const REFRESH_TRIES = 3;

export interface SessionModelState {
  overrides: Record<string, ModelRef>;
  resolved: Record<string, ModelRef>;
}

export interface AgentCommand {
  name: string;
  description: string;
}

export interface SessionState {
  sessions: SessionRecord[];
  sessionStatus: Record<string, SessionStatus>;
  messages: Record<string, MessageRecord[]>;
  parts: Record<string, PartRecord[]>;
  todos: Record<string, TodoItem[]>;
  pendingPermissions: PermissionRecord[];
  events: { type: string; properties: unknown }[];
  availableCommands: AgentCommand[];
}

export interface SessionStoreOptions {
  client: Accessor<ClientFacade | null>;
  selectedSessionId: Accessor<string | null>;
  setSelectedSessionId: (id: string | null) => void;
  sessionModelState?: Accessor<SessionModelState>;
  setSessionModelState?: (fn: (prev: SessionModelState) => SessionModelState) => void;
  lastUserModelFromMessages?: (messages: MessageEntry[]) => ModelRef | null;
  parseModelRef?: (text: string) => ModelRef | null;
  velkaConfigGet?: (sessionId: string, key: string) => Promise<unknown>;
  velkaConnect?: (a: { url?: string | null; directory?: string | null; sessionId?: string | null }) => Promise<unknown>;
  developerMode?: Accessor<boolean>;
  setError: (text: string | null) => void;
  setSseConnected?: (on: boolean) => void;
  baseUrl?: Accessor<string | null | undefined>;
  bus?: EventBus<SessionEvent>;
  /** Applies the events queued so far (before a refreshed state replaces what they changed). */
  beforeRefresh?: () => void;
  now?: () => number;
}

/** "running" and "retry" as the status object says; anything else is idle. */
export function normalizeSessionStatus(status: unknown): SessionStatus {
  if (status && typeof status === 'object') {
    const type = (status as { type?: unknown }).type;
    if (type === 'running') return 'running';
    if (type === 'retry') return 'retry';
  }
  return 'idle';
}

/** The model of a user message, when it names one. */
export function userModelOf(info: MessageRecord | undefined | null): ModelRef | null {
  if (!info || info.role !== 'user') return null;
  const id = typeof info.modelId === 'string' ? info.modelId : info.modelID;
  return typeof id === 'string' ? { modelID: id } : null;
}

export function lastUserModel(messages: MessageEntry[]): ModelRef | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = userModelOf(messages[i].info);
    if (m) return m;
  }
  return null;
}

export function placeholderMessage(part: PartRecord, now: number): MessageRecord {
  const user = String(part.id).includes('-user') || String(part.messageId).includes('-user');
  return {
    id: part.messageId,
    sessionId: part.sessionId,
    role: user ? 'user' : 'assistant',
    createdAt: now,
    parentId: '',
    modelId: '',
    providerId: '',
    mode: '',
    agent: '',
    path: { cwd: '', root: '' },
    cost: 0,
    tokens: { input: 0, output: 0, reasoning: 0, cache: { read: 0, write: 0 } },
  };
}

export const reduceTodo = (t: any): TodoItem => ({
  id: t?.id == null ? '' : String(t.id),
  content: t?.content == null ? '' : String(t.content),
  status: t?.status == null ? '' : String(t.status),
  priority: t?.priority == null ? '' : String(t.priority),
});

let selectionRuns = 0;

export function createSessionStore(opts: SessionStoreOptions) {
  const now = opts.now ?? Date.now;
  const configGet = opts.velkaConfigGet ?? ipcConfigGet;
  const connect = opts.velkaConnect ?? ipcConnect;
  const parseModel = opts.parseModelRef ?? parseRef;
  const lastModel = opts.lastUserModelFromMessages ?? lastUserModel;
  const [state, setState] = createStore<SessionState>({
    sessions: [],
    sessionStatus: {},
    messages: {},
    parts: {},
    todos: {},
    pendingPermissions: [],
    events: [],
    availableCommands: [],
  });
  const [permissionReplyBusy, setPermissionReplyBusy] = createSignal(false);
  const showError = (e: unknown) => opts.setError(bannerText(e));

  // ---- derived ----
  const selectedSession = createMemo(() => state.sessions.find((s) => s.id === opts.selectedSessionId()) ?? null);
  const selectedSessionStatus = (): SessionStatus => {
    const id = opts.selectedSessionId();
    return (id && state.sessionStatus[id]) || 'idle';
  };
  const messagesOf = (sessionId: string): MessageEntry[] =>
    (state.messages[sessionId] ?? []).map((info) => ({ info, parts: state.parts[info.id] ?? [] }));
  const messages = createMemo(() => {
    const id = opts.selectedSessionId();
    return id ? messagesOf(id) : [];
  });
  const todos = () => {
    const id = opts.selectedSessionId();
    return (id && state.todos[id]) || [];
  };
  const activePermission = createMemo(() => {
    const id = opts.selectedSessionId();
    const list = state.pendingPermissions;
    return (id ? list.find((p) => p.sessionId === id) : list[0]) ?? null;
  });

  // ---- writes ----
  // Counts the list's changes: the bus subscriptions below follow it and read the ids from the
  // plain list, not through the store, which made a proxy of every one of thousands of sessions.
  const [listChanges, setListChanges] = createSignal(0);
  const setSessions = (list: SessionRecord[]) => {
    setState('sessions', reconcile(sortSessions(list), { key: 'id' }));
    setListChanges((n) => n + 1);
  };
  const upsertSession = (s: SessionRecord) => {
    const at = state.sessions.findIndex((x) => x.id === s.id);
    const next = at >= 0 ? state.sessions.map((x, i) => (i === at ? s : x)) : [...state.sessions, s];
    setSessions(next);
  };

  const storeMessages = (sessionId: string, list: MessageEntry[]) =>
    batch(() => {
      const infos = list.filter((m) => m?.info && m.info.id != null).map((m) => m.info);
      infos.sort((a, b) => compareIds(a.id, b.id));
      setState('messages', sessionId, reconcile(infos, { key: 'id' }));
      for (const m of list) {
        if (!m?.info || m.info.id == null) continue;
        const parts = (m.parts ?? []).filter((p) => p && p.id != null).sort((a, b) => compareIds(a.id, b.id));
        setState('parts', m.info.id, reconcile(parts, { key: 'id' }));
      }
    });

  // Lists can answer out of order on a busy machine: only the newest one asked for is kept, so
  // a list asked for before a session was created cannot drop it again.
  let listRuns = 0;
  async function loadSessions(directory: string | null | undefined) {
    const client = opts.client();
    if (!client) return;
    const run = ++listRuns;
    const list = (await client.session.list()) ?? [];
    if (run !== listRuns) return;
    const want = normalizeDirectoryPath(directory);
    const kept = list.length === 0 ? list : list.filter((s) => normalizeDirectoryPath(s.directory) === want);
    setSessions(kept);
  }

  async function loadAvailableCommands() {
    const id = opts.selectedSessionId();
    if (!id) {
      setState('availableCommands', []);
      return;
    }
    try {
      const value = await configGet(id, 'commands');
      const list = Array.isArray(value)
        ? value
            .filter((c) => c && typeof c.name === 'string')
            .map((c) => ({ name: c.name as string, description: typeof c.description === 'string' ? c.description : '' }))
        : [];
      setState('availableCommands', list);
    } catch (e) {
      console.warn('[Session] Failed to load available commands:', e);
      setState('availableCommands', []);
    }
  }

  // When the page first saw each request, by session and request id together.
  const receivedAt = new Map<string, number>();
  async function refreshPendingPermissions() {
    const client = opts.client();
    if (!client) return;
    const list = (await client.permission.list()) ?? [];
    const pending = list
      .filter((p) => p && p.status === 'pending')
      .map((p) => {
        const key = permissionKey(p);
        let at = receivedAt.get(key);
        if (at === undefined) receivedAt.set(key, (at = now()));
        return { ...p, receivedAt: at };
      });
    setState('pendingPermissions', pending);
  }

  async function renameSession(sessionId: string, name: string) {
    const client = opts.client();
    if (!client) return;
    const title = name.trim();
    if (title === '') throw new Error('Session name is required');
    const updated = await client.session.update({ sessionId, title });
    if (updated && typeof updated === 'object') upsertSession(updated);
  }

  async function respondPermission(permission: PermissionRecord, response: PermissionResponse) {
    const client = opts.client();
    if (!client || permissionReplyBusy()) return;
    setPermissionReplyBusy(true);
    opts.setError(null);
    try {
      await client.permission.respond({ permission, response });
      await refreshPendingPermissions();
    } catch (e) {
      showError(e);
    } finally {
      setPermissionReplyBusy(false);
    }
  }

  // Sessions loaded afresh while a turn may still run. A streamed chunk that came after the
  // messages were read may already be in them (events go out a moment after the store has the
  // text), and would then show twice: such a session is loaded once more when its turn ends,
  // which no chunk of that turn follows.
  const reloadWhenIdle = new Set<string>();

  // The newest reload asked for of each session: an older answer that comes later is dropped.
  const refreshRuns = new Map<string, number>();

  /** Loads a session's messages, todo list and status afresh, without connecting it again:
   *  after a break in the event stream, whose events in between are lost. The messages are asked
   *  for again when an answer does not come in time, since a session whose turn ended in the
   *  break has no later event that would load it. */
  async function refreshSession(sessionId: string) {
    const client = opts.client();
    if (!client) return;
    reloadWhenIdle.add(sessionId);
    const run = (refreshRuns.get(sessionId) ?? 0) + 1;
    refreshRuns.set(sessionId, run);
    const newest = () => refreshRuns.get(sessionId) === run;
    let loaded: unknown;
    for (let attempt = 1; ; attempt++) {
      try {
        loaded = await withTimeout(client.session.messages({ sessionId }), REFRESH_WAIT, 'session.messages');
        break;
      } catch (e) {
        // A newer reload of the session is under way: its outcome is the one that counts.
        if (!newest()) return;
        if (attempt >= REFRESH_TRIES) throw e;
      }
    }
    if (!newest()) return;
    // What arrived before the answer is in it: applied first, then replaced by the stored state.
    opts.beforeRefresh?.();
    storeMessages(sessionId, Array.isArray(loaded) ? loaded : []);
    try {
      const t = await withTimeout(client.session.todo({ sessionId }), 8000, 'session.todo');
      if (newest()) setState('todos', sessionId, Array.isArray(t) ? t.map(reduceTodo) : []);
    } catch {
      // the todo list stays as it was
    }
    try {
      const rec = await withTimeout(client.session.get({ sessionId }), 3000, 'session.get');
      if (typeof rec?.status === 'string' && newest()) {
        const running = rec.status.trim().toLowerCase() === 'running';
        setState('sessionStatus', sessionId, running ? 'running' : 'idle');
        if (!running) reloadWhenIdle.delete(sessionId);
      }
    } catch {
      // the status stays as it was
    }
  }

  function turnEnded(sessionId: string) {
    if (!reloadWhenIdle.delete(sessionId)) return;
    refreshSession(sessionId).catch(() => undefined);
  }

  /** Opens a session: true when it is the selected one at the end, false when it could not be
   *  opened (the reason is shown) or a later selection took over. */
  async function selectSession(sessionId: string): Promise<boolean> {
    const run = ++selectionRuns;
    const started = now();
    const step = (what: string) => console.log(`[selectSession run ${run}] ${what} (+${now() - started}ms)`);
    const client = opts.client();
    if (!client) return false;
    const session = state.sessions.find((s) => s.id === sessionId);
    if (!session) {
      opts.setError(`Session ${sessionId} not found in store`);
      return false;
    }
    step('connect');
    try {
      await connect({ url: opts.baseUrl?.() ?? null, directory: session.directory ?? null, sessionId });
    } catch (e) {
      // A later selection has taken over: its outcome is the one shown.
      if (run !== selectionRuns) return false;
      opts.setError(`Failed to connect session: ${messageOf(e)}`);
      return false;
    }
    // Checked before the selection is made: a run that a later one overtook while connecting
    // must not make its session the selected one.
    if (run !== selectionRuns) return false;
    opts.setSelectedSessionId(sessionId);
    opts.setError(null);
    const stale = () => run !== selectionRuns || opts.selectedSessionId() !== sessionId;

    try {
      await withTimeout(client.global.health(), 3000, 'health');
    } catch {
      throw new Error('Server connection lost. Please reload.');
    }
    step('messages');
    const loaded = await withTimeout(client.session.messages({ sessionId }), 12_000, 'session.messages');
    if (stale()) return false;
    storeMessages(sessionId, Array.isArray(loaded) ? loaded : []);

    let model: ModelRef | null = null;
    try {
      const v = await configGet(sessionId, 'model');
      if (typeof v === 'string') model = parseModel(v);
    } catch {
      // the model falls back to the one of the last user message
    }
    if (!model) model = lastModel(Array.isArray(loaded) ? loaded : []);
    if (stale()) return false;
    if (model && opts.setSessionModelState) {
      const m = model;
      opts.setSessionModelState((prev) => {
        const overrides = { ...prev.overrides };
        delete overrides[sessionId];
        return { overrides, resolved: { ...prev.resolved, [sessionId]: m } };
      });
    }

    step('todos');
    let items: TodoItem[] = [];
    try {
      const t = await withTimeout(client.session.todo({ sessionId }), 8000, 'session.todo');
      items = Array.isArray(t) ? t.map(reduceTodo) : [];
    } catch {
      items = [];
    }
    if (stale()) return false;
    setState('todos', sessionId, items);

    step('status');
    let status: SessionStatus = 'idle';
    try {
      const rec = await withTimeout(client.session.get({ sessionId }), 3000, 'session.get');
      if (typeof rec?.status === 'string' && rec.status.trim().toLowerCase() === 'running') status = 'running';
    } catch {
      status = 'idle';
    }
    if (stale()) return false;
    setState('sessionStatus', sessionId, status);

    try {
      await withTimeout(loadAvailableCommands(), 5000, 'loadAvailableCommands');
    } catch (e) {
      console.warn('[selectSession] commands not loaded', e);
    }
    if (stale()) return false;
    try {
      await withTimeout(refreshPendingPermissions(), 6000, 'permission.list');
    } catch (e) {
      console.warn('[selectSession] permissions not loaded', e);
    }
    step('done');
    return true;
  }

  function applyEvent(event: SessionEvent) {
    const type = event?.type;
    const props = (event?.properties ?? {}) as Record<string, any>;
    if (type === 'server.connected') opts.setSseConnected?.(true);
    if (opts.developerMode?.()) {
      setState('events', (prev) => [{ type, properties: event.properties }, ...prev].slice(0, MAX_EVENTS));
    }
    if ((type === 'session.updated' || type === 'session.created') && props.info && typeof props.info === 'object') {
      upsertSession(props.info);
    }
    if (type === 'session.deleted' && props.info?.id != null) {
      setSessions(state.sessions.filter((s) => s.id !== props.info.id));
    }
    if (type === 'session.status' && typeof event.sessionId === 'string') {
      const status = normalizeSessionStatus(event.status);
      setState('sessionStatus', event.sessionId, status);
      if (status === 'idle') turnEnded(event.sessionId);
    }
    if (type === 'session.idle' && typeof props.sessionId === 'string') {
      setState('sessionStatus', props.sessionId, 'idle');
      turnEnded(props.sessionId);
    }
    if (type === 'message.updated' && props.info && typeof props.info === 'object') {
      const info = props.info as MessageRecord;
      const model = userModelOf(info);
      if (model && opts.setSessionModelState) {
        opts.setSessionModelState((prev) => {
          const overrides = { ...prev.overrides };
          delete overrides[info.sessionId];
          return { overrides, resolved: { ...prev.resolved, [info.sessionId]: model } };
        });
      }
      setState('messages', info.sessionId, (list) => upsertById(list ?? [], info));
    }
    if (type === 'message.removed' && props.sessionId != null && props.messageId != null) {
      batch(() => {
        setState('messages', props.sessionId, (list) => (list ?? []).filter((m) => m.id !== props.messageId));
        setState('parts', props.messageId, []);
      });
    }
    if (type === 'message.part.updated' && props.part && typeof props.part === 'object') {
      applyPart(props.part as PartRecord, typeof props.delta === 'string' ? props.delta : undefined);
    }
    if (type === 'message.part.removed' && props.messageId != null && props.partID != null) {
      setState('parts', props.messageId, (list) => (list ?? []).filter((p) => p.id !== props.partID));
    }
    if (type === 'todo.updated' && typeof event.sessionId === 'string' && Array.isArray(props.todos)) {
      setState('todos', event.sessionId, props.todos);
    }
    if (type === 'permission.asked' || type === 'permission.replied') {
      refreshPendingPermissions().catch(() => undefined);
    }
  }

  function applyPart(part: PartRecord, delta: string | undefined) {
    const S = part.sessionId;
    const M = part.messageId;
    batch(() => {
      const list = state.messages[S];
      if (!list || !list.some((m) => m.id === M)) {
        setState('messages', S, (l) => upsertById(l ?? [], placeholderMessage(part, now())));
      }
      const parts = state.parts[M];
      if (delta !== undefined && part.type === 'text' && parts) {
        const at = parts.findIndex((p) => p.id === part.id);
        if (at >= 0 && typeof parts[at].text === 'string') {
          setState('parts', M, at, 'text', (t) => (t as string) + delta);
          return;
        }
      }
      const at = parts ? parts.findIndex((p) => p.id === part.id) : -1;
      if (at >= 0) setState('parts', M, at, reconcile(part));
      else setState('parts', M, (l) => upsertById(l ?? [], part));
    });
  }

  // One bus subscription per listed session; rebuilt whenever the list changes.
  let unsubscribe: (() => void)[] = [];
  const disposeSubscriptions = () => {
    for (const off of unsubscribe) off();
    unsubscribe = [];
  };
  if (opts.bus) {
    const bus = opts.bus;
    createRoot((dispose) => {
      createMemo(() => {
        listChanges();
        const ids = unwrap(state.sessions).map((s) => s.id);
        disposeSubscriptions();
        unsubscribe = ids.map((id) => bus.on(id, applyEvent));
      });
      return dispose;
    });
  }

  return {
    state,
    sessions: () => state.sessions,
    sessionStatusById: () => state.sessionStatus,
    pendingPermissions: () => state.pendingPermissions,
    events: () => state.events,
    availableCommands: () => state.availableCommands,
    permissionReplyBusy,
    selectedSession,
    selectedSessionStatus,
    messages,
    messagesOf,
    todos,
    activePermission,
    loadSessions,
    loadAvailableCommands,
    refreshPendingPermissions,
    renameSession,
    respondPermission,
    selectSession,
    refreshSession,
    setSessions,
    setSessionStatusById: (map: Record<string, SessionStatus>) => setState('sessionStatus', reconcile(map)),
    setPendingPermissions: (list: PermissionRecord[]) => setState('pendingPermissions', list),
    setTodos: (items: TodoItem[]) => {
      const id = opts.selectedSessionId();
      if (id) setState('todos', id, items);
    },
    setMessages: (list: MessageEntry[]) => {
      const id = opts.selectedSessionId();
      if (id) storeMessages(id, list);
    },
    clearSession: (sessionId: string) =>
      batch(() => {
        setState('messages', sessionId, []);
        setState('todos', sessionId, []);
      }),
    applyEvent,
    dispose: disposeSubscriptions,
  };
}

export type SessionStore = ReturnType<typeof createSessionStore>;
