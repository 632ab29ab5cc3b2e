// The session store's state and what its parts share: the record types, the options the store
// is made with, and the pure helpers that read the agent's records.
import type { Accessor } from 'solid-js';
import type { SetStoreFunction } from 'solid-js/store';
import type { ModelRef } from '../../lib/helpers';
import type { ClientFacade } from '../../lib/client';
import type { EventBus } from './event-bus';
import type { SessionEvent } from './event-queue';
import type { PermissionRecord } from '../../lib/permission';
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
  velkaConnect?: (a: { url?: string | null; directory?: string | null; sessionId?: string | null; workspaceId?: string | null }) => Promise<unknown>;
  developerMode?: Accessor<boolean>;
  setError: (text: string | null) => void;
  t: (key: string, values?: Record<string, string | number>) => string;
  setSseConnected?: (on: boolean) => void;
  baseUrl?: Accessor<string | null | undefined>;
  /** The local workspace whose engine agent serves the sessions (null: a named server's, at
   *  `baseUrl`). */
  localWorkspaceId?: Accessor<string | null>;
  /** The workspace's agent was found not running (a session could not be opened for it). */
  onAgentNotRunning?: () => void;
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

/** A field of the agent's JSON: undefined when the value is no object. */
export const jsonField = (value: unknown, key: string): unknown =>
  value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;

const textField = (value: unknown, key: string): string => {
  const v = jsonField(value, key);
  return v == null ? '' : String(v);
};

export const reduceTodo = (t: unknown): TodoItem => ({
  id: textField(t, 'id'),
  content: textField(t, 'content'),
  status: textField(t, 'status'),
  priority: textField(t, 'priority'),
});

/** What each part of the store is made with: the options, the one state and the clock. */
export interface SessionContext {
  opts: SessionStoreOptions;
  state: SessionState;
  setState: SetStoreFunction<SessionState>;
  now: () => number;
}

/** The model state once `model` is the one the session runs on: the user's pick is settled. */
export function withResolvedModel(prev: SessionModelState, sessionId: string, model: ModelRef): SessionModelState {
  const overrides = { ...prev.overrides };
  delete overrides[sessionId];
  return { overrides, resolved: { ...prev.resolved, [sessionId]: model } };
}
