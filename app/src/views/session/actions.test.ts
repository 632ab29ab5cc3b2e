// @vitest-environment node
import { createRoot, createSignal } from 'solid-js';
import { describe, expect, test, vi } from 'vitest';
import { autoTitle, createSessionActions, exportFileName } from './actions';
import { commandList, commandMatches, commandPrompt, helpText } from './commands';
import { answerSummary, chooseOption, typeCustom } from './questions';
import type { ClientFacade } from '../../lib/client';
import { createI18n } from '../../lib/i18n/context';
import { agentChangeOf } from './connection';
import { sendFailureOf } from './send-failure';
import { createSessionStore, type SessionModelState, type SessionStore } from './store';

describe('session actions', () => {
  test.each([
    ['a'.repeat(31), `${'a'.repeat(27)}...`],
    ['b'.repeat(30), 'b'.repeat(30)],
    ['line one\nline two', 'line one line two'],
  ])('auto title of %j', (text, want) => expect(autoTitle(text)).toBe(want));

  test.each([
    [{ id: 'x1', title: 'My Report: Q1/Q2!' }, 'session-my-report-q1-q2.json'],
    [{ id: 'sess-1', title: null, slug: null }, 'session-sess-1.json'],
    [{ id: 'sess-2', title: '中文' }, 'session-sess-2.json'],
  ])('export name of %j', (s, want) => expect(exportFileName(s)).toBe(want));

  test('interrupt with no session sends nothing; a refused one shows the program\'s text', async () => {
    await createRoot(async () => {
      const [selected, setSelected] = createSignal<string | null>(null);
      const [models, setModels] = createSignal<SessionModelState>({ overrides: {}, resolved: {} });
      const interrupt = vi.fn(async () => Promise.reject('Session S not connected'));
      const a = createSessionActions({
        client: () => null,
        store: { messages: () => [] } as unknown as SessionStore,
        selectedSessionId: selected,
        workspace: () => null,
        setView: () => undefined,
        modelState: models,
        setModelState: (fn) => setModels(fn),
        t: (k) => ({ 'session.no_session': 'No session selected', 'session.interrupt_failed': 'Could not stop' })[k] ?? k,
        setError: () => undefined,
        ipc: { interrupt },
      });
      await a.interruptSession();
      expect(interrupt).not.toHaveBeenCalled();
      expect(a.notice()).toBe('No session selected');
      setSelected('S');
      await a.interruptSession();
      expect(a.notice()).toBe('Could not stop: Session S not connected');
    });
  });

  // The real session store and the actions over `client`, in a reactive root, with "home"
  // selected in the workspace "/w" and every view change recorded.
  function storeAndActions(client: ClientFacade, velkaConnect: () => Promise<unknown>, type?: string) {
    const [selected, setSelected] = createSignal<string | null>('home');
    const [error, setError] = createSignal<string | null>(null);
    const [models, setModels] = createSignal<SessionModelState>({ overrides: {}, resolved: {} });
    const store = createSessionStore({
      client: () => client,
      selectedSessionId: selected,
      setSelectedSessionId: setSelected,
      setError,
      t: createI18n().t,
      velkaConfigGet: async () => null,
      velkaConnect,
    });
    const setView = vi.fn();
    const actions = createSessionActions({
      client: () => client,
      store,
      selectedSessionId: selected,
      workspace: () => ({ id: 'w', folder: '/w', type }),
      setView,
      modelState: models,
      setModelState: (fn) => setModels(fn),
      t: (k) => k,
      setError,
      ipc: { workspaceConfigGet: async () => null },
    });
    return { store, actions, selected, error, setView };
  }
  const health = async () => ({ healthy: true, version: 'velka' });

  test('a new task whose session cannot be opened stays on the dashboard with the reason', async () => {
    await createRoot(async () => {
      const client = {
        global: { health },
        session: {
          create: vi.fn(async () => ({ id: 'new', directory: '/w' })),
          list: vi.fn(async () => [
            { id: 'home', directory: '/w' },
            { id: 'new', directory: '/w' },
          ]),
        },
      } as unknown as ClientFacade;
      const { actions: a, selected, error, setView } = storeAndActions(client, async () => Promise.reject('Session new not found'));
      await a.createSessionAndOpen();
      // The session view would show "home", and a prompt typed there would run in it.
      expect(setView).not.toHaveBeenCalled();
      expect(selected()).toBe('home');
      expect(error()).toBe('Failed to connect session: Session new not found');
      expect(a.busy()).toBe(false);
    });
  });

  test.each([
    // the workspace's type, the program's refusal, what the error line says
    ['local', 'Cannot reach the agent server at ws://127.0.0.1:4100/acp: connection error: failed to connect: Connection refused', 'session.agent_stopped_new_task'],
    ['local', 'connection error: failed to connect: Connection refused', 'session.agent_stopped_new_task'],
    ['local', 'The agent of this workspace is not running', 'session.agent_stopped_new_task'],
    ['remote', 'Cannot reach the agent server at ws://10.0.0.9:4096/acp: connection error: failed to connect: Connection refused', 'session.server_unreachable_new_task'],
    ['remote', 'Cannot reach the agent server at ws://10.0.0.9:4096/acp: timeout error: connect timeout after 10s', 'session.server_unreachable_new_task'],
    ['local', 'Workspace directory cannot be empty. Please select a valid workspace directory.', 'Workspace directory cannot be empty. Please select a valid workspace directory.'],
  ])('a new task in a %s workspace refused with %j says %j', async (type, refusal, shown) => {
    await createRoot(async () => {
      const client = {
        global: { health },
        session: { create: vi.fn(async () => Promise.reject(refusal)), list: vi.fn(async () => []) },
      } as unknown as ClientFacade;
      const { actions: a, selected, error, setView } = storeAndActions(client, async () => null, type);
      expect(await a.createSessionAndOpen()).toBe(false);
      expect(error()).toBe(shown);
      expect(selected()).toBe('home');
      expect(setView).not.toHaveBeenCalled();
    });
  });

  test('a session picked in the sidebar that loads after the user went back leaves the view where they went', async () => {
    await createRoot(async () => {
      let connected!: () => void;
      const client = {
        global: { health },
        session: { messages: async () => [], todo: async () => [], get: async () => null },
        permission: { list: async () => [] },
      } as unknown as ClientFacade;
      const { store, actions: a, selected, error, setView } = storeAndActions(
        client,
        () => new Promise((resolve) => (connected = () => resolve({}))),
      );
      store.setSessions([{ id: 'home', directory: '/w' }, { id: 'other', directory: '/w' }]);
      const picked = a.selectFromSidebar('other');
      // The user goes back to the dashboard; then the session's connection answers.
      connected();
      await picked;
      expect(selected()).toBe('other');
      expect(setView).not.toHaveBeenCalled();
      expect(error()).toBeNull();
      await a.selectFromSidebar('gone');
      expect(error()).toBe('Session gone not found in store');
    });
  });

  test('a prompt that could not be sent goes back into the box with the reason beside it; the next one clears it', async () => {
    await createRoot(async () => {
      let refuse = true;
      const promptAsync = vi.fn(async () => (refuse ? Promise.reject('Session home not connected: the agent could not start') : undefined));
      const client = {
        global: { health },
        session: { promptAsync, list: async () => [], messages: async () => [] },
      } as unknown as ClientFacade;
      const { store, actions: a, error } = storeAndActions(client, async () => ({}));
      store.setSessions([{ id: 'home', directory: '/w', title: 'Home' }]);
      a.setPrompt('  keep this text ');
      await a.sendMessage();
      expect(a.prompt()).toBe('keep this text');
      expect(a.sendError()).toBe('Session home not connected: the agent could not start');
      expect(error()).toBeNull();
      expect(a.busy()).toBe(false);
      // Typed while the prompt was on its way: both texts are kept, the sent one first.
      promptAsync.mockImplementationOnce(async () => {
        a.setPrompt('typed meanwhile');
        throw new Error('refused again');
      });
      await a.sendMessage();
      expect(a.prompt()).toBe('keep this text\ntyped meanwhile');
      expect(a.sendError()).toBe('refused again');
      refuse = false;
      a.setPrompt('keep this text');
      await a.sendMessage();
      expect(a.prompt()).toBe('');
      expect(a.sendError()).toBeNull();
    });
  });
});

describe('why a prompt was not sent', () => {
  test.each([
    ['the agent gone', 'Session sess-4-5 not connected', { kind: 'agent-stopped', cause: null }],
    ['its new start failed', 'Session sess-4-5 not connected: Velka CLI not found.\nSearch notes:\nNot found on PATH', { kind: 'agent-stopped', cause: 'Velka CLI not found.\nSearch notes:\nNot found on PATH' }],
    ['a colon with nothing after it', 'Session s not connected: ', { kind: 'agent-stopped', cause: null }],
    ['its agent stopped, not started by the prompt', 'Session s not connected: The agent of this workspace is not running', { kind: 'agent-stopped', cause: null }],
    ['another refusal', 'Session s not found', { kind: 'other', text: 'Session s not found' }],
    ['a reason that only mentions it', 'Proxy said: Session s not connected', { kind: 'other', text: 'Proxy said: Session s not connected' }],
  ])('%s', (_name, text, want) => expect(sendFailureOf(text)).toEqual(want));
});

describe('a new session starts on the default model', () => {
  const listed = [{ id: 'velka-pro', name: 'Velka Pro' }, { id: 'velka-flash', name: 'Velka Flash' }];
  /** The actions of session S, which the agent opened on velka-pro, with `defaultId` as the
   *  default; the agent's list is not loaded yet, so the step loads it first. */
  function onVelkaPro(defaultId: string, models: unknown[], configSet: (a: unknown) => Promise<unknown>) {
    const [models$, setModels] = createSignal<SessionModelState>({ overrides: {}, resolved: { S: { modelID: 'velka-pro' } } });
    const [def, setDef] = createSignal({ modelID: defaultId });
    return createSessionActions({
      client: () => null,
      store: { messages: () => [] } as unknown as SessionStore,
      selectedSessionId: () => 'S',
      workspace: () => ({ id: 'w', folder: '/w' }),
      setView: () => undefined,
      modelState: models$,
      setModelState: (fn) => setModels(fn),
      t: (k) => k,
      setError: () => undefined,
      defaultModel: { get: def, set: setDef },
      ipc: { configSet: configSet as never, workspaceConfigGet: async () => ({ currentModelId: 'velka-pro', availableModels: models }) },
    });
  }

  // `set`: the model the agent was asked for, if any; `starts`: the session's model afterwards
  // (the composer's); `answer`: what the step answers.
  test.each([
    ['a listed default other than the agent\'s is sent', 'velka-flash', listed, 'velka-flash', 'velka-flash', 'velka-flash'],
    ['the agent\'s own model as default is not asked again', 'velka-pro', listed, undefined, 'velka-pro', 'velka-pro'],
    // The list's load makes the agent's current model the default (none chosen, or one this agent
    // does not list): nothing to ask.
    ['no default yet', 'default', listed, undefined, 'velka-pro', 'velka-pro'],
    ['a default this agent does not list', 'other-model', [{ id: 'velka-pro' }], undefined, 'velka-pro', 'velka-pro'],
    ['an agent that lists no models: its choice stands', 'velka-flash', [], undefined, 'velka-pro', null],
  ])('%s', async (_name, defaultId, models, set, starts, answer) => {
    await createRoot(async () => {
      const configSet = vi.fn(async () => null);
      const a = onVelkaPro(defaultId, models, configSet);
      const got = await a.startWithDefaultModel('S');
      expect(got?.modelID ?? null).toBe(answer);
      expect(configSet.mock.calls).toEqual(set ? [[{ sessionId: 'S', key: 'model', value: set }]] : []);
      expect(a.selectedSessionModel().modelID).toBe(starts);
    });
  });

  test('a refusal leaves the agent\'s model and says why', async () => {
    await createRoot(async () => {
      const a = onVelkaPro('velka-flash', listed, async () => Promise.reject('Model velka-flash is not available'));
      expect(await a.startWithDefaultModel('S')).toBeNull();
      expect(a.selectedSessionModel().modelID).toBe('velka-pro');
      expect(a.notice()).toBe('Model velka-flash is not available');
    });
  });
});

describe('the workspace agent\'s end and return', () => {
  const ended = { type: 'server.disconnected', directory: '/w/proj', properties: { reason: 'The agent ended (signal 9)', workspaceId: 'w' } };
  test.each([
    ['its end, for the workspace\'s folder', ended, '/w/proj', { kind: 'ended', reason: 'The agent ended (signal 9)' }],
    ['its end, the folder written with a trailing slash', ended, '/w/proj/', { kind: 'ended', reason: 'The agent ended (signal 9)' }],
    ['another workspace\'s agent', ended, '/w/other', null],
    ['no workspace open', ended, null, null],
    ['its return', { type: 'server.connected', directory: '/w/proj' }, '/w/proj', { kind: 'serving' }],
    ['its stop, asked for elsewhere', { type: 'server.stopped', directory: '/w/proj', properties: { workspaceId: 'w' } }, '/w/proj', { kind: 'ended', reason: '' }],
    ['a session\'s status', { type: 'session.status', directory: '/w/proj', status: { type: 'idle' } }, '/w/proj', null],
  ])('%s', (_name, event, folder, want) => expect(agentChangeOf(event, folder)).toEqual(want));
});

describe('slash commands', () => {
  const agent = [
    { name: 'compress', description: 'Shrink' },
    { name: 'export', description: 'Agent export' },
  ];
  test('built-ins first, shadowed agent commands left out of the menu but listed in help', () => {
    expect(commandList(agent).map((c) => c.id)).toEqual(['models', 'new', 'export', 'rename', 'help', 'compress']);
    expect(helpText(agent)).toBe('Commands: /models, /new, /export, /rename, /help, /compress, /export');
  });
  test('matching', () => {
    const list = commandList(agent);
    expect(commandMatches('/', list)).toHaveLength(6);
    expect(commandMatches('/ex', list).map((c) => c.id)).toEqual(['export']);
    expect(commandMatches('hello /ex', list)).toEqual([]);
  });
  test.each([
    ['/re', 'review', '/review'],
    ['  /RE  ', 'review', '/review'],
    ['/re src/a.ts  --fast', 'review', '/review src/a.ts  --fast'],
    ['/ re focus', 'review', '/review focus'],
    ['/', 'compress', '/compress'],
    ['/review', 'review', '/review'],
    ['/re\nsecond line', 'review', '/review\nsecond line'],
  ])('the command picked for %j from the menu is sent as its own name', (prompt, id, want) => {
    expect(commandPrompt(prompt, id)).toBe(want);
  });
  test('no choice of a sub-agent is offered: the agent cannot take one; an agent command of that name is the agent\'s own', () => {
    expect(commandMatches('/ag', commandList([]))).toEqual([]);
    const own = commandMatches('/agent reviewer', commandList([{ name: 'agent', description: 'Hand over' }]));
    expect(own).toEqual([{ id: 'agent', description: 'Hand over', builtin: false }]);
  });
});

describe('question answers', () => {
  const single = { question: 'Q', options: [{ label: 'A' }, { label: 'B' }] };
  const multi = { ...single, multiSelect: true };
  test('single choice: custom text clears the option, an option clears the custom text', () => {
    let a = chooseOption([], 0, single, 'A', '');
    a = typeCustom(a, 0, single, ' mine ');
    expect(a).toEqual([{ questionIndex: 0, selectedOptions: [], customInput: 'mine' }]);
    a = chooseOption(a, 0, single, 'B', 'mine');
    expect(a).toEqual([{ questionIndex: 0, selectedOptions: ['B'] }]);
  });
  test('multiple choice keeps both', () => {
    let a = chooseOption([], 1, multi, 'A', '');
    a = chooseOption(a, 1, multi, 'B', '');
    a = typeCustom(a, 1, multi, 'x');
    expect(a).toEqual([{ questionIndex: 1, selectedOptions: ['A', 'B'], customInput: 'x' }]);
    expect(answerSummary(a[0])).toBe('A, B, x');
    expect(answerSummary({ questionIndex: 2, selectedOptions: [] })).toBe('未回答');
  });
});
