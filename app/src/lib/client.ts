// The session area's client: session and permission members call the program's session
// commands; the other members of a session-server client are fixed stubs.
import {
  velkaPermissionList,
  velkaPermissionRespond,
  velkaPrompt,
  velkaSessionCreate,
  velkaSessionGet,
  velkaSessionList,
  velkaSessionMessages,
  velkaSessionTodo,
  velkaSessionUpdate,
} from '../ipc/ipc-api';
import { chooseAnswer, type PermissionRecord, type PermissionResponse } from './permission';
import type { MessageEntry, SessionRecord, TodoItem } from './session-types';

/** An option id no request offers: the program answers it with the request's own rejecting
 *  option, else with the cancelled outcome. */
export const CANCELLED_OPTION = '__cancelled__';

export interface PromptInput {
  sessionId?: string | null;
  parts: { type?: string; text: string }[];
  model?: unknown;
  agent?: unknown;
  variant?: unknown;
}

export interface ClientFacade {
  session: {
    list(): Promise<SessionRecord[]>;
    get(a: { sessionId: string }): Promise<SessionRecord | null>;
    create(a: { directory: string; title?: string | null }): Promise<SessionRecord>;
    update(a: { sessionId: string; title?: string | null }): Promise<SessionRecord>;
    messages(a: { sessionId: string }): Promise<MessageEntry[]>;
    todo(a: { sessionId: string }): Promise<TodoItem[]>;
    prompt(a: PromptInput): Promise<void>;
    promptAsync(a: PromptInput): Promise<void>;
  };
  permission: {
    list(): Promise<PermissionRecord[]>;
    respond(a: { permission: PermissionRecord; response: PermissionResponse }): Promise<void>;
  };
  global: { health(): Promise<{ healthy: true; version: string }> };
  provider: { list(): Promise<{ all: unknown[]; default: object; connected: unknown[] }> };
  config: { providers(): Promise<{ providers: unknown[]; default: object }> };
  file: { list(path?: string): Promise<unknown[]>; read(path?: string): Promise<string> };
  event: { subscribe(_?: unknown): AsyncIterable<never> & { stream: AsyncIterable<never> } };
  instance: { dispose(): Promise<void> };
}

const emptyStream = (): AsyncIterable<never> => ({
  [Symbol.asyncIterator]: () => ({ next: async () => ({ done: true, value: undefined as never }) }),
});

export function promptText(parts: { text: string }[]): string {
  return parts.map((p) => p.text).join('\n');
}

/** The session commands' client for the agent at `baseUrl`; with `workspaceId` (a local
 *  workspace) the program makes its sessions at the agent it started for that workspace. */
export function createClient(baseUrl?: string | null, workspaceId?: string | null): ClientFacade {
  console.log('[createClient] Creating client with baseUrl:', baseUrl);
  const prompt = async (a: PromptInput) => {
    await velkaPrompt({ sessionId: a.sessionId ?? null, text: promptText(a.parts), files: null });
  };
  return {
    session: {
      list: () => velkaSessionList(),
      get: (a) => velkaSessionGet(a.sessionId),
      create: (a) => {
        console.log('[client.session.create] Using baseUrl:', baseUrl, a.directory);
        return velkaSessionCreate({
          directory: a.directory,
          title: a.title ?? null,
          baseUrl: baseUrl ?? null,
          workspaceId: workspaceId ?? null,
        });
      },
      update: (a) => velkaSessionUpdate({ sessionId: a.sessionId, title: a.title ?? null }),
      // A part's state and payload are read as objects whatever the agent sent: a read of a field of
      // a text, a number or null gives undefined, never a fault.
      messages: (a) => velkaSessionMessages(a.sessionId) as Promise<MessageEntry[]>,
      todo: (a) => velkaSessionTodo(a.sessionId) as Promise<TodoItem[]>,
      prompt,
      promptAsync: prompt,
    },
    permission: {
      list: () => velkaPermissionList() as Promise<PermissionRecord[]>,
      async respond({ permission, response }) {
        const answer = chooseAnswer(permission, response);
        if (!answer) throw 'This request offers no such choice';
        await velkaPermissionRespond({
          requestId: permission.id,
          optionId: 'optionId' in answer ? answer.optionId : CANCELLED_OPTION,
          sessionId: permission.sessionId,
        });
      },
    },
    global: { health: async () => ({ healthy: true, version: 'velka' }) },
    provider: { list: async () => ({ all: [], default: {}, connected: [] }) },
    config: { providers: async () => ({ providers: [], default: {} }) },
    file: { list: async () => [], read: async () => '' },
    event: {
      subscribe: () => {
        const s = emptyStream();
        return Object.assign(s, { stream: emptyStream() });
      },
    },
    instance: { dispose: async () => undefined },
  };
}

/** The program answers for the engine once its commands answer: there is no server of its
 *  own to wait for, so a caller's client and time limit are not needed. */
export const waitForHealthy: (client?: unknown, options?: { timeoutMs?: number }) => Promise<{ healthy: true; version: string }> = async () => ({
  healthy: true,
  version: 'velka',
});
