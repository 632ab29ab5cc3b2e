// The page's one copy of the active workspace's session data: the session list, run statuses,
// the messages and parts of the sessions opened or streamed, todo lists, pending permissions,
// the agent's slash commands of the selected session and, in developer mode, recent events.
// Changes go by path, keyed by id, so a streamed part renders again alone. The parts beside it:
// session-list.ts (the list and whole loads), permissions.ts, loading.ts (opening a session and
// loading it afresh) and apply-event.ts (the agent's events); session-state.ts holds the types.
import { batch, createMemo } from 'solid-js';
import { createStore, reconcile } from 'solid-js/store';
import type { PermissionRecord } from '../../lib/permission';
import type { MessageEntry, SessionStatus, TodoItem } from '../../lib/session-types';
import { createEventApplier } from './apply-event';
import { createSessionLoading } from './loading';
import { createPermissions } from './permissions';
import { createSessionList } from './session-list';
import type { SessionContext, SessionState, SessionStoreOptions } from './session-state';

export {
  MAX_EVENTS,
  REFRESH_TRIES,
  REFRESH_WAIT,
  lastUserModel,
  normalizeSessionStatus,
  placeholderMessage,
  reduceTodo,
  userModelOf,
  withResolvedModel,
  type AgentCommand,
  type SessionModelState,
  type SessionState,
  type SessionStoreOptions,
} from './session-state';

export function createSessionStore(opts: SessionStoreOptions) {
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
  const ctx: SessionContext = { opts, state, setState, now: opts.now ?? Date.now };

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

  // ---- parts ----
  const list = createSessionList(ctx);
  const permissions = createPermissions(ctx);
  const loading = createSessionLoading(ctx, list, permissions);
  const events = createEventApplier(ctx, list, permissions, loading.turnEnded, loading.partApplied);

  return {
    state,
    sessions: () => state.sessions,
    sessionStatusById: () => state.sessionStatus,
    pendingPermissions: () => state.pendingPermissions,
    events: () => state.events,
    availableCommands: () => state.availableCommands,
    permissionReplyBusy: permissions.permissionReplyBusy,
    selectedSession,
    selectedSessionStatus,
    messages,
    messagesOf,
    todos,
    activePermission: permissions.activePermission,
    loadSessions: list.loadSessions,
    loadAvailableCommands: list.loadAvailableCommands,
    refreshPendingPermissions: permissions.refreshPendingPermissions,
    renameSession: list.renameSession,
    respondPermission: permissions.respondPermission,
    selectSession: loading.selectSession,
    refreshSession: loading.refreshSession,
    setSessions: list.setSessions,
    setSessionStatusById: (map: Record<string, SessionStatus>) => setState('sessionStatus', reconcile(map)),
    setPendingPermissions: (records: PermissionRecord[]) => setState('pendingPermissions', records),
    setTodos: (items: TodoItem[]) => {
      const id = opts.selectedSessionId();
      if (id) setState('todos', id, items);
    },
    setMessages: (entries: MessageEntry[]) => {
      const id = opts.selectedSessionId();
      if (id) list.storeMessages(id, entries);
    },
    clearSession: (sessionId: string) =>
      batch(() => {
        setState('messages', sessionId, []);
        setState('todos', sessionId, []);
      }),
    applyEvent: events.applyEvent,
    dispose: events.dispose,
  };
}

export type SessionStore = ReturnType<typeof createSessionStore>;
