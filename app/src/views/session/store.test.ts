// @vitest-environment node
import { createRoot, createSignal } from 'solid-js';
import { describe, expect, test, vi } from 'vitest';
import type { ClientFacade } from '../../lib/client';
import { createI18n } from '../../lib/i18n/context';
import { createEventBus } from './event-bus';
import type { SessionEvent } from './event-queue';
import type { PermissionRecord } from '../../lib/permission';
import { createSessionStore, REFRESH_TRIES, REFRESH_WAIT, type SessionModelState } from './store';
import type { MessageEntry, SessionRecord } from '../../lib/session-types';

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeClient(over: Partial<Record<string, any>> = {}): ClientFacade {
  return {
    session: {
      list: vi.fn(async () => []),
      get: vi.fn(async () => null),
      create: vi.fn(),
      update: vi.fn(),
      messages: vi.fn(async () => []),
      todo: vi.fn(async () => []),
      prompt: vi.fn(),
      promptAsync: vi.fn(),
      ...(over.session ?? {}),
    },
    permission: { list: vi.fn(async () => []), respond: vi.fn(async () => undefined), ...(over.permission ?? {}) },
    global: { health: async () => ({ healthy: true, version: 'velka' }) },
    provider: { list: async () => ({ all: [], default: {}, connected: [] }) },
    config: { providers: async () => ({ providers: [], default: {} }) },
    file: { list: async () => [], read: async () => '' },
    event: { subscribe: () => ({}) as never },
    instance: { dispose: async () => undefined },
  } as ClientFacade;
}

function setup(client: ClientFacade | null, extra: Record<string, any> = {}) {
  return createRoot(() => {
    const [selected, setSelected] = createSignal<string | null>(null);
    const [error, setError] = createSignal<string | null>(null);
    const [models, setModels] = createSignal<SessionModelState>({ overrides: {}, resolved: {} });
    const bus = createEventBus<SessionEvent>();
    const store = createSessionStore({
      client: () => client,
      selectedSessionId: selected,
      setSelectedSessionId: setSelected,
      sessionModelState: models,
      setSessionModelState: (fn) => setModels(fn),
      setError,
      t: createI18n().t,
      velkaConfigGet: extra.velkaConfigGet ?? (async () => null),
      velkaConnect: extra.velkaConnect ?? (async () => ({})),
      developerMode: extra.developerMode ?? (() => false),
      localWorkspaceId: extra.localWorkspaceId,
      onAgentNotRunning: extra.onAgentNotRunning,
      bus,
      now: extra.now,
    });
    return { store, selected, setSelected, error, models, bus };
  });
}

const session = (id: string, extra: Partial<SessionRecord> = {}): SessionRecord => ({ id, title: id, directory: '/w', ...extra });
const part = (id: string, messageId: string, extra: Record<string, unknown> = {}) => ({
  id,
  messageId,
  sessionId: 'S',
  type: 'text',
  text: '',
  ...extra,
});
const partEvent = (p: Record<string, unknown>, delta?: string): SessionEvent => ({
  type: 'message.part.updated',
  sessionId: 'S',
  properties: delta === undefined ? { part: p } : { part: p, delta },
});

describe('the session store reducer', () => {
  test('text deltas append to the stored text; a delta for an unknown part inserts the event\'s part whole', () => {
    const { store, setSelected } = setup(fakeClient());
    setSelected('S');
    store.applyEvent(partEvent(part('p1', 'msg-1', { text: 'A' })));
    store.applyEvent(partEvent(part('p1', 'msg-1', { text: 'ignored' }), 'B'));
    store.applyEvent(partEvent(part('p1', 'msg-1', { text: 'ignored' }), 'C'));
    expect(store.state.parts['msg-1'][0].text).toBe('ABC');
    store.applyEvent(partEvent(part('p2', 'msg-1', { text: 'whole' }), 'x'));
    expect(store.state.parts['msg-1'][1].text).toBe('whole');
  });

  test('a tool update replaces its part in place; a new id is inserted in id order', () => {
    const { store } = setup(fakeClient());
    store.applyEvent(partEvent(part('p1', 'm', { type: 'tool', state: { status: 'pending' } })));
    store.applyEvent(partEvent(part('p3', 'm', { type: 'tool' })));
    store.applyEvent(partEvent(part('p1', 'm', { type: 'tool', state: { status: 'completed' } })));
    store.applyEvent(partEvent(part('p2', 'm', { type: 'tool' })));
    expect(store.state.parts.m.map((p) => p.id)).toEqual(['p1', 'p2', 'p3']);
    expect(store.state.parts.m[0].state?.status).toBe('completed');
  });

  test('a part of an unknown message makes a placeholder; "-user" in the id makes it a user message', () => {
    const { store } = setup(fakeClient());
    store.applyEvent(partEvent(part('p-user', 'msg-2-user')));
    store.applyEvent(partEvent(part('p', 'msg-3')));
    expect(store.state.messages.S.map((m) => [m.id, m.role])).toEqual([
      ['msg-2-user', 'user'],
      ['msg-3', 'assistant'],
    ]);
  });

  test.each([
    [{ type: 'retry' }, 'retry'],
    [{ type: 'running' }, 'running'],
    [{ type: 'busy' }, 'idle'],
    [undefined, 'idle'],
  ])('status %j is stored as %s', (status, want) => {
    const { store } = setup(fakeClient());
    store.applyEvent({ type: 'session.status', sessionId: 'S', status });
    expect(store.state.sessionStatus.S).toBe(want);
  });

  test('a session loaded afresh during a turn is loaded again at its end, so a chunk that came twice shows once', async () => {
    let stored = 'AB';
    let status = 'running';
    const client = fakeClient({
      session: {
        messages: vi.fn(async () => [
          { info: { id: 'm', sessionId: 'S', role: 'assistant' }, parts: [part('p', 'm', { text: stored })] },
        ]),
        get: vi.fn(async () => ({ id: 'S', status })),
      },
    });
    const { store, setSelected } = setup(client);
    setSelected('S');
    await store.refreshSession('S');
    // B was in the store when the messages were read, and its event comes after.
    store.applyEvent(partEvent(part('p', 'm', { text: 'B' }), 'B'));
    stored = 'ABC';
    store.applyEvent(partEvent(part('p', 'm', { text: 'C' }), 'C'));
    expect(store.state.parts.m[0].text).toBe('ABBC');
    status = 'idle';
    store.applyEvent({ type: 'session.status', sessionId: 'S', status: { type: 'idle' } });
    await vi.waitFor(() => expect(store.state.parts.m[0].text).toBe('ABC'));
    // Once the turn is over, a later idle loads nothing again.
    const reads = (client.session.messages as any).mock.calls.length;
    store.applyEvent({ type: 'session.idle', properties: { sessionId: 'S' } });
    expect((client.session.messages as any).mock.calls.length).toBe(reads);
  });

  test('a streamed text comes out whole, each chunk once and in order, across a reload in the middle of the stream', async () => {
    // Chunks of every kind of text: line breaks, blank lines, characters outside the BMP.
    const chunks = Array.from({ length: 3000 }, (_, i) => ['x'.repeat(i % 64), '\n', `${i} `, '\n\n', '😀é'][i % 5]);
    const joined = (n: number) => chunks.slice(0, n).join('');
    let storedCount = 0;
    let status = 'running';
    const answer = deferred<void>();
    const client = fakeClient({
      session: {
        messages: vi.fn(async () => {
          // The program's store as it was when asked; the answer comes while the stream goes on.
          const text = joined(storedCount);
          await answer.promise;
          return [{ info: { id: 'm', sessionId: 'S', role: 'assistant' }, parts: [part('p', 'm', { text })] }];
        }),
        get: vi.fn(async () => ({ id: 'S', status })),
      },
    });
    const { store, setSelected } = setup(client);
    setSelected('S');
    const send = (i: number) => {
      storedCount = i + 1;
      store.applyEvent(partEvent(part('p', 'm', { text: chunks[i] }), i === 0 ? undefined : chunks[i]));
    };
    for (let i = 0; i < 1000; i++) send(i);
    expect(store.state.parts.m[0].text).toBe(joined(1000));
    // The event stream was cut after chunk 1000 (chunks 1000-1199 are lost); the reload asks
    // for the stored text, and 300 chunks more come before its answer is in.
    storedCount = 1200;
    const reload = store.refreshSession('S');
    for (let i = 1200; i < 1500; i++) send(i);
    answer.resolve();
    await reload;
    // The stored text replaces what the page had; the chunks that came while it was on its way
    // may or may not be in it, so until the turn's end they may be missing (here: they are).
    expect(store.state.parts.m[0].text).toBe(joined(1200));
    for (let i = 1500; i < chunks.length; i++) send(i);
    expect(store.state.parts.m[0].text).toBe(joined(1200) + chunks.slice(1500).join(''));
    status = 'idle';
    store.applyEvent({ type: 'session.status', sessionId: 'S', status: { type: 'idle' } });
    await vi.waitFor(() => expect((client.session.messages as any).mock.calls.length).toBe(2));
    await vi.waitFor(() => expect(store.state.parts.m[0].text).toBe(joined(chunks.length)));
  });

  test('a turn that ends between the reload reading the messages and the status is loaded again at its end', async () => {
    const chunks = Array.from({ length: 60 }, (_, i) => `chunk ${i + 1} `);
    const joined = (n: number) => chunks.slice(0, n).join('');
    let stored = 0;
    let status = 'running';
    const statusAnswer = deferred<void>();
    const client = fakeClient({
      session: {
        messages: vi.fn(async () => [{ info: { id: 'm', sessionId: 'S', role: 'assistant' }, parts: [part('p', 'm', { text: joined(stored) })] }]),
        get: vi.fn(async () => {
          await statusAnswer.promise;
          return { id: 'S', status };
        }),
      },
    });
    const { store, setSelected } = setup(client);
    setSelected('S');
    const send = (i: number) => store.applyEvent(partEvent(part('p', 'm', { text: chunks[i] }), i === 0 ? undefined : chunks[i]));
    for (let i = 0; i < 20; i++) send(i);
    // The stream is cut; the program holds 40 chunks when the reload reads them, and the events
    // of chunks 30-39 reach the page only after that answer (events go out a moment after the
    // store has the text).
    stored = 40;
    const reload = store.refreshSession('S');
    await vi.waitFor(() => expect(store.state.parts.m[0].text).toBe(joined(40)));
    for (let i = 30; i < 60; i++) send(i);
    // The turn ends before the status is read, and its end is applied after.
    stored = 60;
    status = 'idle';
    statusAnswer.resolve();
    await reload;
    store.applyEvent({ type: 'session.status', sessionId: 'S', status: { type: 'idle' } });
    await vi.waitFor(() => expect((client.session.messages as any).mock.calls.length).toBe(2));
    await vi.waitFor(() => expect(store.state.parts.m[0].text).toBe(joined(60)));
  });

  test('a reload answered too late is asked for again, and an older answer that comes after a newer one is dropped', async () => {
    vi.useFakeTimers();
    try {
      const answers: Deferred<MessageEntry[]>[] = [];
      const client = fakeClient({
        session: {
          messages: vi.fn(() => {
            const d = deferred<MessageEntry[]>();
            answers.push(d);
            return d.promise;
          }),
          get: vi.fn(async () => ({ id: 'S', status: 'idle' })),
        },
      });
      const { store, setSelected } = setup(client);
      setSelected('S');
      const entry = (text: string) => [{ info: { id: 'm', sessionId: 'S', role: 'assistant' }, parts: [part('p', 'm', { text })] }] as MessageEntry[];
      const first = store.refreshSession('S');
      await vi.advanceTimersByTimeAsync(REFRESH_WAIT + 1);
      // No answer in time: asked again, and the second answer is the one kept.
      expect(answers).toHaveLength(2);
      answers[1].resolve(entry('whole'));
      await first;
      expect(store.state.parts.m[0].text).toBe('whole');
      // Two reloads at once: the newer answers first; the older one, later, changes nothing.
      const older = store.refreshSession('S');
      const newer = store.refreshSession('S');
      answers[3].resolve(entry('newer'));
      await newer;
      answers[2].resolve(entry('older'));
      await older;
      expect(store.state.parts.m[0].text).toBe('newer');
      // Every try unanswered: the reload fails after the last one, and the store is unchanged.
      const lost = store.refreshSession('S');
      const failed = expect(lost).rejects.toThrow('Timed out waiting for session.messages');
      await vi.advanceTimersByTimeAsync(REFRESH_TRIES * (REFRESH_WAIT + 1));
      await failed;
      expect(answers).toHaveLength(4 + REFRESH_TRIES);
      expect(store.state.parts.m[0].text).toBe('newer');
    } finally {
      vi.useRealTimers();
    }
  });

  test('developer mode keeps the newest 150 events; otherwise none', () => {
    const [dev, setDev] = createSignal(true);
    const { store } = setup(fakeClient(), { developerMode: dev });
    for (let i = 0; i < 151; i++) store.applyEvent({ type: `e${i}`, properties: {} });
    expect(store.state.events).toHaveLength(150);
    expect(store.state.events[0].type).toBe('e150');
    expect(store.state.events[149].type).toBe('e1');
    setDev(false);
    store.applyEvent({ type: 'later', properties: {} });
    expect(store.state.events[0].type).toBe('e150');
  });

  test('sessions sort by updatedAt, else createdAt, newest first; equal times by id', () => {
    const { store } = setup(fakeClient());
    store.setSessions([
      session('b', { updatedAt: 5 }),
      session('c', { updatedAt: null, createdAt: 7 }),
      session('a', { updatedAt: 5 }),
    ]);
    expect(store.state.sessions.map((s) => s.id)).toEqual(['c', 'a', 'b']);
  });

  test('events reach the store through the bus under each listed session\'s id', () => {
    const { store, bus } = setup(fakeClient());
    store.setSessions([session('S')]);
    bus.emit('S', { type: 'todo.updated', sessionId: 'S', properties: { todos: [{ id: '1', content: 'x' }] } });
    bus.emit('other', { type: 'todo.updated', sessionId: 'other', properties: { todos: [] } });
    expect(store.state.todos.S).toHaveLength(1);
    expect(store.state.todos.other).toBeUndefined();
  });

  test('a list asked for before a session was created and answered after a newer one does not drop it', async () => {
    const older = deferred<SessionRecord[]>();
    const answers = [older.promise, Promise.resolve([session('home'), session('new')])];
    const client = fakeClient({ session: { list: vi.fn(() => answers.shift()) } });
    const { store } = setup(client);
    const first = store.loadSessions('/w');
    await store.loadSessions('/w');
    older.resolve([session('home')]);
    await first;
    expect(store.state.sessions.map((s) => s.id).sort()).toEqual(['home', 'new']);
  });

  test('a list that names one session twice shows it once, as it was changed last, also after a rename', async () => {
    const home = { ...session('S'), title: 'Workspace Home', updatedAt: 1 };
    const untitled = { ...session('S'), title: '', updatedAt: 2 };
    const client = fakeClient({
      session: {
        list: vi.fn(async () => [home, session('other'), untitled]),
        update: vi.fn(async () => ({ ...session('S'), title: 'hang', updatedAt: 3 })),
      },
    });
    const { store } = setup(client);
    await store.loadSessions('/w');
    expect(store.state.sessions.filter((s) => s.id === 'S').map((s) => s.title)).toEqual(['']);
    await store.renameSession('S', 'hang');
    expect(store.state.sessions.filter((s) => s.id === 'S').map((s) => s.title)).toEqual(['hang']);
    expect(store.state.sessions).toHaveLength(2);
  });

  test('renaming to spaces fails before any command', async () => {
    const client = fakeClient();
    const { store } = setup(client);
    await expect(store.renameSession('S', '   ')).rejects.toThrow('Session name is required');
    expect(client.session.update).not.toHaveBeenCalled();
  });
});

describe('pending permissions', () => {
  const perm = (sessionId: string, id: string, status = 'pending'): PermissionRecord => ({
    id,
    sessionId,
    status,
    options: [
      { optionId: 'proceed_once', metadata: { kind: 'allow_once' } },
      { optionId: 'proceed_always', metadata: { kind: 'allow_always' } },
      { optionId: 'cancel', metadata: { kind: 'reject_once' } },
    ],
  });

  test('two sessions whose agents both use id 1: each prompt answers its own request', async () => {
    let list = [perm('A', '1'), perm('B', '1')];
    const respond = vi.fn(async ({ permission }: { permission: PermissionRecord }) => {
      list = list.map((p) => (p.sessionId === permission.sessionId && p.id === permission.id ? { ...p, status: 'replied' } : p));
    });
    const client = fakeClient({ permission: { list: vi.fn(async () => list), respond } });
    const { store, setSelected } = setup(client);
    await store.refreshPendingPermissions();
    setSelected('B');
    const active = store.activePermission()!;
    expect(active.sessionId).toBe('B');
    await store.respondPermission(active, 'once');
    expect(respond.mock.calls[0][0].permission.sessionId).toBe('B');
    expect(store.state.pendingPermissions.map((p) => p.sessionId)).toEqual(['A']);
    setSelected('A');
    expect(store.activePermission()?.sessionId).toBe('A');
  });

  test('receivedAt is kept per session and request id', async () => {
    let t = 100;
    let list = [perm('A', '1')];
    const client = fakeClient({ permission: { list: vi.fn(async () => list) } });
    const { store } = setup(client, { now: () => t });
    await store.refreshPendingPermissions();
    t = 200;
    list = [perm('A', '1'), perm('B', '1')];
    await store.refreshPendingPermissions();
    expect(store.state.pendingPermissions.map((p) => p.receivedAt)).toEqual([100, 200]);
  });

  test('a failed reply shows the program\'s text and clears the busy flag', async () => {
    const client = fakeClient({
      permission: { list: vi.fn(async () => [perm('A', '1')]), respond: vi.fn(async () => Promise.reject('Session A not connected')) },
    });
    const { store, error } = setup(client);
    await store.refreshPendingPermissions();
    await store.respondPermission(store.state.pendingPermissions[0], 'once');
    expect(error()).toBe('Session A not connected');
    expect(store.permissionReplyBusy()).toBe(false);
  });
});

describe('selecting a session', () => {
  const entries = (sid: string): MessageEntry[] => [
    { info: { id: `msg-1-${sid}`, sessionId: sid, role: 'assistant' }, parts: [part(`p-${sid}`, `msg-1-${sid}`, { sessionId: sid })] },
  ];

  test('A then B quickly: A never becomes the selection after B, and does not write its data', async () => {
    const connects: Record<string, Deferred<unknown>> = { A: deferred(), B: deferred() };
    const client = fakeClient({
      session: {
        messages: vi.fn(async ({ sessionId }: { sessionId: string }) => entries(sessionId)),
        todo: vi.fn(async ({ sessionId }: { sessionId: string }) => [{ id: sessionId, content: sessionId }]),
        get: vi.fn(async ({ sessionId }: { sessionId: string }) => ({ id: sessionId, status: sessionId === 'A' ? 'running' : 'idle' })),
      },
    });
    const { store, selected } = setup(client, {
      velkaConnect: (a: { sessionId: string }) => connects[a.sessionId].promise,
    });
    store.setSessions([session('A'), session('B')]);
    const a = store.selectSession('A');
    const b = store.selectSession('B');
    // B connects first, then A's connection answers late.
    connects.B.resolve({});
    expect(await b).toBe(true);
    connects.A.resolve({});
    expect(await a).toBe(false);
    expect(selected()).toBe('B');
    expect(store.state.messages.A).toBeUndefined();
    expect(store.state.todos.A).toBeUndefined();
    expect(store.state.sessionStatus.A).toBeUndefined();
    expect(store.messages()[0].info.id).toBe('msg-1-B');
  });

  test('a connection failure shows the program\'s text, a stopped agent its own; a status read in capitals with spaces is running', async () => {
    const { store, error } = setup(fakeClient(), { velkaConnect: async () => Promise.reject('Session X not found') });
    store.setSessions([session('X')]);
    expect(await store.selectSession('X')).toBe(false);
    expect(error()).toBe('Failed to connect session: Session X not found');

    // A local workspace's session is asked for at its workspace's agent; stopped, it says so.
    const connect = vi.fn<(a: unknown) => Promise<unknown>>().mockRejectedValue('The agent of this workspace is not running');
    const onAgentNotRunning = vi.fn();
    const stopped = setup(fakeClient(), { velkaConnect: connect, localWorkspaceId: () => 'w1', onAgentNotRunning });
    stopped.store.setSessions([session('Z')]);
    expect(await stopped.store.selectSession('Z')).toBe(false);
    expect(connect).toHaveBeenCalledWith(expect.objectContaining({ sessionId: 'Z', directory: '/w', workspaceId: 'w1' }));
    expect(stopped.error()).toBe(createI18n().t('session.agent_stopped_not_opened'));
    expect(onAgentNotRunning).toHaveBeenCalledTimes(1);

    const client = fakeClient({ session: { get: vi.fn(async () => ({ id: 'Y', status: '  RUNNING ' })) } });
    const second = setup(client);
    second.store.setSessions([session('Y')]);
    await second.store.selectSession('Y');
    expect(second.store.state.sessionStatus.Y).toBe('running');
  });

  test('an unknown session id shows the not-found text', async () => {
    const { store, error } = setup(fakeClient());
    expect(await store.selectSession('nope')).toBe(false);
    expect(error()).toBe('Session nope not found in store');
  });

  test('the model comes from the agent\'s setting, else from the last user message', async () => {
    const withModel = setup(fakeClient(), { velkaConfigGet: async (_s: string, key: string) => (key === 'model' ? 'prov/m1' : null) });
    withModel.store.setSessions([session('S')]);
    await withModel.store.selectSession('S');
    expect(withModel.models().resolved.S).toEqual({ modelID: 'm1' });

    const client = fakeClient({
      session: {
        messages: vi.fn(async () => [
          { info: { id: 'msg-1-user', sessionId: 'S', role: 'user', modelId: 'm2' }, parts: [] },
          { info: { id: 'msg-2', sessionId: 'S', role: 'assistant', modelId: 'zz' }, parts: [] },
        ]),
      },
    });
    const fromMessages = setup(client);
    fromMessages.store.setSessions([session('S')]);
    await fromMessages.store.selectSession('S');
    expect(fromMessages.models().resolved.S).toEqual({ modelID: 'm2' });
  });
});
