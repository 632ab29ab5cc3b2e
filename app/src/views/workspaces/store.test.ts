import 'fake-indexeddb/auto';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { createRoot, createSignal } from 'solid-js';

// A stand-in for the program: a registry, stored sessions and an engine, answering the commands
// the store sends, with every call recorded.
type Handler = (args: any) => unknown;
let handlers: Record<string, Handler> = {};
const calls: { name: string; args: any }[] = [];
vi.mock('../../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: any) => {
    calls.push({ name, args });
    const h = handlers[name];
    if (!h) return null;
    return h(args);
  }),
  hasBridge: () => true,
  addListener: () => () => undefined,
}));
const store = await import('./store');
const { translate } = await import('../../lib/i18n');
const {
  createWorkspaceStore,
  dedupeFolders,
  folderPlural,
  insecureRemoteUrl,
  newestSessionIn,
  filterWorkspaces,
  activeAfterForget,
  ENGINE_CONNECT_FAILED_AFTER_CREATE,
  CLI_INCOMPATIBLE_TEXT,
} = store;

const local = (id: string, path: string, preset = 'starter') => ({
  id,
  name: path.split('/').pop()!,
  path,
  preset,
  workspaceType: 'local',
  baseUrl: null,
  directory: null,
  displayName: null,
});
const remote = (id: string, baseUrl: string, directory: string | null = null) => ({
  id,
  name: baseUrl,
  path: directory ?? '',
  preset: 'remote',
  workspaceType: 'remote',
  baseUrl,
  directory,
  displayName: null,
});

interface Backend {
  activeId: string;
  workspaces: any[];
  sessions: any[];
  engines: Record<string, { host: string; port: number; running: boolean }>;
}
let backend: Backend;

function installBackend() {
  handlers = {
    workspace_bootstrap: () => ({ activeId: backend.activeId, workspaces: backend.workspaces }),
    workspace_set_active: ({ workspaceId }) => {
      backend.activeId = workspaceId;
      return null;
    },
    workspace_create: ({ folderPath, name, preset }) => {
      const w = local(`ws_${backend.workspaces.length + 1}`, folderPath, preset);
      w.name = name;
      backend.workspaces.push(w);
      backend.activeId = w.id;
      return { activeId: backend.activeId, workspaces: backend.workspaces };
    },
    workspace_create_remote: ({ baseUrl, directory, displayName }) => {
      const w = { ...remote(`remote_${backend.workspaces.length + 1}`, baseUrl, directory), displayName };
      backend.workspaces.push(w);
      backend.activeId = w.id;
      return { activeId: backend.activeId, workspaces: backend.workspaces };
    },
    workspace_forget: ({ workspaceId }) => {
      backend.workspaces = backend.workspaces.filter((w) => w.id !== workspaceId);
      if (backend.activeId === workspaceId) backend.activeId = backend.workspaces[0]?.id ?? '';
      return { activeId: backend.activeId, workspaces: backend.workspaces };
    },
    workspace_kestrova_read: () => {
      throw 'No settings';
    },
    workspace_kestrova_write: () => null,
    workspace_template_list: () => [],
    engine_doctor: () => ({ found: true, supportsServe: true, version: '1.0.0', notes: [] }),
    engine_workspace_start: ({ request }) => {
      const e = { host: '127.0.0.1', port: 4100 + Object.keys(backend.engines).length, running: true };
      backend.engines[request.workspaceId] = e;
      return { ...e, workspaceId: request.workspaceId };
    },
    engine_workspace_stop: ({ workspaceId }) => {
      delete backend.engines[workspaceId];
      return null;
    },
    engine_workspace_info: ({ workspaceId }) => backend.engines[workspaceId] ?? null,
    velka_session_list: () => backend.sessions,
    velka_session_create: ({ input }) => {
      const s = { id: `s${backend.sessions.length + 1}`, directory: input.directory, updatedAt: 1, title: input.title };
      backend.sessions.push(s);
      return s;
    },
    velka_connect: () => null,
    'plugin:path|resolve_directory': () => '/home/u/',
  };
}

function setup(options: { desktop?: boolean; view?: string } = {}) {
  return createRoot(() => {
    const [mode, setMode] = createSignal<'host' | 'client' | null>(null);
    const [step, setStep] = createSignal<any>('mode');
    const [baseUrl, setBaseUrl] = createSignal('');
    const [clientDirectory, setClientDirectory] = createSignal('');
    const [connected, setConnectedSignal] = createSignal(false);
    const [error, setError] = createSignal<string | null>(null);
    const [busy, setBusy] = createSignal(false);
    const [view, setView] = createSignal<string>(options.view ?? 'onboarding');
    const [tab, setTab] = createSignal('');
    const [selected, setSelected] = createSignal<string | null>(null);
    const loaded: string[] = [];
    const reported: { version: string | null; url: string | null; directory: string | null; workspaceId: string | null }[] = [];
    let dropped = 0;
    const ws = createWorkspaceStore({
      desktop: () => options.desktop ?? true,
      mode,
      setMode,
      onboardingStep: step,
      setOnboardingStep: setStep,
      baseUrl,
      setBaseUrl,
      clientDirectory,
      setClientDirectory,
      connected,
      setConnected: (version, url, directory, workspaceId) => {
        setConnectedSignal(version !== null);
        reported.push({ version, url, directory, workspaceId: workspaceId ?? null });
      },
      dropClient: () => void dropped++,
      setError,
      t: (key) => translate(key),
      setBusy,
      view,
      setView: (v) => setView(v),
      setTab: (t) => setTab(t),
      loadSessions: async (root) => {
        loaded.push(root);
      },
      selectedSessionId: selected,
      setSelectedSessionId: setSelected,
    });
    return { ws, mode, step, error, busy, view, tab, selected, setSelected, connected, loaded, baseUrl, reported, dropped: () => dropped };
  });
}

const named = (name: string) => calls.filter((c) => c.name === name);

beforeEach(() => {
  calls.length = 0;
  localStorage.clear();
  backend = { activeId: 'starter', workspaces: [local('starter', '/data/starter')], sessions: [], engines: {} };
  installBackend();
});

describe('a connection completing late', () => {
  test('a session the user opened meanwhile stays selected; without one, the folder\'s newest is', async () => {
    backend.sessions = [{ id: 'home', directory: '/data/starter', updatedAt: 1, title: 'Home' }];
    let release: () => void = () => undefined;
    handlers.velka_connect = () => new Promise((resolve) => (release = () => resolve(null)));
    const s = setup({ view: 'dashboard' });
    const connecting = s.ws.connection.connectToServer('ws://127.0.0.1:4100/acp', '/data/starter');
    await vi.waitFor(() => expect(named('velka_connect').length).toBe(1));
    s.setSelected('new-task'); // the user starts a new task before the connection is made
    release();
    expect(await connecting).toBe(true);
    expect(s.selected()).toBe('new-task');

    const quiet = setup({ view: 'dashboard' });
    const again = quiet.ws.connection.connectToServer('ws://127.0.0.1:4100/acp', '/data/starter');
    await vi.waitFor(() => expect(named('velka_connect').length).toBe(2));
    release();
    expect(await again).toBe(true);
    expect(quiet.selected()).toBe('home');
  });

  test('a session of this folder already open when the connection begins stays open; one of another folder is replaced', async () => {
    backend.sessions = [
      { id: 'home', directory: '/data/starter', updatedAt: 1, title: 'Home' },
      { id: 'task', directory: '/data/starter/', updatedAt: 3, title: 'Untitled' },
      { id: 'elsewhere', directory: '/data/other', updatedAt: 2, title: 'Other' },
    ];
    for (const [open, shown] of [
      ['home', 'home'],
      ['elsewhere', 'task'],
    ] as const) {
      const s = setup({ view: 'dashboard' });
      s.setSelected(open);
      expect(await s.ws.connection.connectToServer('ws://127.0.0.1:4100/acp', '/data/starter')).toBe(true);
      expect(s.selected()).toBe(shown);
    }
  });
});

describe('onboarding start', () => {
  test('a folder other than the active workspace creates that workspace with the chosen preset, then the dashboard after the connect', async () => {
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(s.view()).toBe('onboarding');
    const ok = await s.ws.onboarding.onStartHost({ folder: '~/Velka/Work', preset: 'minimal' });
    expect(ok).toBe(true);
    expect(named('workspace_create')[0].args).toEqual({ folderPath: '/home/u/Velka/Work', name: 'Work', preset: 'minimal' });
    const start = named('engine_workspace_start')[0].args.request;
    expect(start).toMatchObject({ workspaceId: 'ws_2', workspacePath: '/home/u/Velka/Work', mode: 'local' });
    // The view changes only after the connection was made.
    const connectAt = calls.findIndex((c) => c.name === 'velka_connect');
    expect(connectAt).toBeGreaterThan(calls.findIndex((c) => c.name === 'engine_workspace_start'));
    expect(s.view()).toBe('dashboard');
    expect(s.tab()).toBe('home');
    expect(s.connected()).toBe(true);
    expect(s.ws.registry.activeWorkspaceId()).toBe('ws_2');
    expect(localStorage.getItem('velka.onboardingComplete')).toBe('1');
  });

  test('the folder of the active workspace starts that workspace and creates none', async () => {
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.onboarding.onStartHost({ folder: '/data/starter/', preset: 'minimal' })).toBe(true);
    expect(named('workspace_create')).toHaveLength(0);
    expect(named('engine_workspace_start')[0].args.request.workspaceId).toBe('starter');
    expect(s.view()).toBe('dashboard');
  });

  test('a connection names the registry id of its folder\'s workspace, also when it was made from the folder alone', async () => {
    backend.workspaces = [local('ws-1a2b', '/data/starter'), local('ws-9', '/data/nine')];
    backend.activeId = 'ws-1a2b';
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.onboarding.onStartHost({ folder: '/data/starter/', preset: 'minimal' })).toBe(true);
    expect(s.reported.at(-1)).toMatchObject({ version: 'velka', directory: '/data/starter', workspaceId: 'ws-1a2b' });
    for (const [folder, id] of [
      ['/data/nine/', 'ws-9'],
      ['/data/elsewhere', null],
    ] as const) {
      expect(await s.ws.connection.connectToServer('ws://127.0.0.1:4100/acp', folder)).toBe(true);
      expect(s.reported.at(-1)?.workspaceId).toBe(id);
    }
  });

  test('a failed connect stays on the host step with its reason and no spinner', async () => {
    handlers.velka_connect = () => {
      throw 'connection refused';
    };
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.onboarding.onStartHost({ folder: '~/Velka/Work', preset: 'starter' })).toBe(false);
    expect(s.view()).toBe('onboarding');
    expect(s.step()).toBe('host');
    expect(s.error()).toBe(`${ENGINE_CONNECT_FAILED_AFTER_CREATE}: connection refused`);
    expect(s.busy()).toBe(false);
  });
});

describe('connecting opens a session of the workspace being connected', () => {
  test.each([
    ['the newest session of the folder, not the first of the list', [
      { id: 'other', directory: '/elsewhere', updatedAt: 50 },
      { id: 'old', directory: '/data/starter', updatedAt: 10 },
      { id: 'new', directory: '/data/starter/', updatedAt: 20 },
    ], 'new', 0],
    ['a new session when the folder has none', [{ id: 'other', directory: '/elsewhere', updatedAt: 50 }], 's2', 1],
    ['the engine\'s own session of the folder, not a newer one of a remote server there', [
      { id: 'mine', directory: '/data/starter', updatedAt: 10 },
      { id: 'remote', directory: '/data/starter', baseUrl: 'ws://10.0.0.9:4096/acp', updatedAt: 20 },
    ], 'mine', 0],
    ['at a remote server, its own session of the folder, not a newer one of another server', [
      { id: 'theirs', directory: '/data/starter', baseUrl: 'ws://10.0.0.8:4096/acp', updatedAt: 30 },
      { id: 'engine', directory: '/data/starter', updatedAt: 40 },
      { id: 'mine', directory: '/data/starter', baseUrl: 'ws://127.0.0.1:4100/acp', updatedAt: 20 },
    ], 'mine', 0, 'remote'],
    ['at a remote server with none in the folder, a new session there, not another server\'s', [
      { id: 'theirs', directory: '/data/starter', baseUrl: 'ws://10.0.0.8:4096/acp', updatedAt: 30 },
      { id: 'engine', directory: '/data/starter', updatedAt: 40 },
    ], 's3', 1, 'remote'],
  ])('%s', async (_name, sessions, expected, created, workspaceType?: string) => {
    backend.sessions = sessions;
    const s = setup();
    s.ws.registry.takeRegistry({ activeId: backend.activeId, workspaces: backend.workspaces });
    expect(await s.ws.connection.connectToServer('ws://127.0.0.1:4100/acp', '/data/starter', { workspaceType })).toBe(true);
    expect(named('velka_connect')[0].args.input.sessionId).toBe(expected);
    expect(s.selected()).toBe(expected);
    expect(named('velka_session_create')).toHaveLength(created);
    // A local workspace's sessions are its engine agent's, found by the workspace; a remote
    // server's are that server's alone.
    const workspaceId = workspaceType === 'remote' ? null : 'starter';
    expect(named('velka_connect')[0].args.input).toMatchObject({ url: 'ws://127.0.0.1:4100/acp', workspaceId });
    if (created) {
      expect(named('velka_session_create')[0].args.input).toMatchObject({
        directory: '/data/starter',
        title: '🏠 Workspace Home',
        baseUrl: 'ws://127.0.0.1:4100/acp',
        workspaceId,
      });
    }
  });

  test('newestSessionIn compares folders without their trailing slash', () => {
    expect(newestSessionIn([{ id: 'a', directory: '/x/', updatedAt: 1 }], '/x')?.id).toBe('a');
    expect(newestSessionIn([{ id: 'a', directory: '/x/y', updatedAt: 1 }], '/x')).toBeNull();
  });

  test('a failing session list fails the connection with its reason', async () => {
    handlers.velka_session_list = () => {
      throw 'store closed';
    };
    const s = setup();
    expect(await s.ws.connection.connectToServer('ws://127.0.0.1:1/acp', '/p')).toBe(false);
    expect(s.error()).toBe('Failed to prepare workspace session: store closed');
    expect(s.connected()).toBe(false);
    expect(s.busy()).toBe(false);
  });
});

describe('activation', () => {
  test('a remote workspace with a blank address changes nothing', async () => {
    backend.workspaces.push(remote('r', '  '));
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.activateWorkspace('r')).toBe(false);
    expect(s.error()).toBe('Add a server URL to continue.');
    expect(s.ws.registry.activeWorkspaceId()).toBe('starter');
  });

  test('another local folder in host mode starts its engine; the same folder again makes no engine call', async () => {
    backend.workspaces.push(local('b', '/data/b', 'minimal'));
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.activateWorkspace('starter')).toBe(true);
    expect(named('engine_workspace_start')).toHaveLength(1);
    expect(await s.ws.switching.activateWorkspace('starter')).toBe(true);
    expect(named('engine_workspace_start')).toHaveLength(1);
    expect(await s.ws.switching.activateWorkspace('b')).toBe(true);
    expect(named('engine_workspace_start')).toHaveLength(2);
    expect(named('engine_workspace_start')[1].args.request.workspacePath).toBe('/data/b');
    expect(s.ws.registry.activeWorkspaceId()).toBe('b');
  });

  test.each([
    // how the local workspace is activated while a remote server is connected: engine started, header on it
    ['picked (the server stays)', {}, 0, 'r'],
    ['to open one of its sessions (it is connected first)', { connect: true }, 1, 'b'],
  ])('a local workspace %s', async (_how, options, starts, active) => {
    backend.workspaces.push(remote('r', 'ws://127.0.0.1:4096/acp'), local('b', '/data/b', 'minimal'));
    backend.activeId = 'r';
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(s.mode()).toBe('client');
    expect(await s.ws.switching.activateWorkspace('b', options)).toBe(true);
    expect(named('engine_workspace_start')).toHaveLength(starts);
    expect(s.ws.registry.activeWorkspaceId()).toBe(active);
    expect(s.mode()).toBe(starts ? 'host' : 'client');
    const last = s.reported[s.reported.length - 1];
    expect(last.url).toBe(starts ? 'ws://127.0.0.1:4100/acp' : 'ws://127.0.0.1:4096/acp');
  });

  test('a local workspace that cannot be connected to open its session leaves the remote server connected', async () => {
    backend.workspaces.push(remote('r', 'ws://127.0.0.1:4096/acp'), local('b', '/data/b', 'minimal'));
    backend.activeId = 'r';
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    handlers.engine_workspace_start = () => {
      throw 'Velka CLI exited with status 3';
    };
    expect(await s.ws.switching.activateWorkspace('b', { connect: true })).toBe(false);
    expect(s.mode()).toBe('client');
    expect(s.connected()).toBe(true);
    expect(s.ws.registry.activeWorkspaceId()).toBe('r');
  });

  test('a failing engine start shows its reason and answers false', async () => {
    handlers.engine_workspace_start = () => {
      throw 'Velka CLI exited with status 3';
    };
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.activateWorkspace('starter')).toBe(false);
    expect(s.error()).toBe('Velka CLI exited with status 3');
    expect(s.busy()).toBe(false);
    expect(s.ws.switching.connectingWorkspaceId()).toBeNull();
  });
});

describe('remote workspaces', () => {
  test('an unreachable server is never registered, and the reason is shown', async () => {
    handlers.velka_connect = () => {
      throw 'Connection refused';
    };
    const s = setup();
    expect(await s.ws.switching.createRemoteWorkspaceFlow({ baseUrl: ' wss://example.org/acp ', directory: ' ', displayName: null })).toBe(false);
    expect(named('workspace_create_remote')).toHaveLength(0);
    expect(s.error()).toBe('Connection refused');
  });

  test('a reachable server is registered with blanks sent as null', async () => {
    const s = setup();
    expect(await s.ws.switching.createRemoteWorkspaceFlow({ baseUrl: 'ws://127.0.0.1:4096/acp', directory: '  ', displayName: ' ' })).toBe(true);
    expect(named('workspace_create_remote')[0].args).toEqual({ baseUrl: 'ws://127.0.0.1:4096/acp', directory: null, displayName: null });
    // The program's connection always names a folder: the server's default one, where the
    // connection's session was made.
    const made = named('velka_session_create')[0]?.args.input.directory;
    expect(named('velka_connect')[0].args.input).toMatchObject({ url: 'ws://127.0.0.1:4096/acp', directory: '/' });
    if (made !== undefined) expect(made).toBe('/');
    expect(s.view()).toBe('dashboard');
  });

  test.each([
    ['ws://203.0.113.5:4096/acp', 'wss://203.0.113.5:4096/acp'],
    ['WS://team.example.org/acp', 'wss://team.example.org/acp'],
    ['ws://127.0.0.1:4096/acp', null],
    ['ws://127.8.0.1:4096/acp', null],
    ['ws://localhost:4096/acp', null],
    ['ws://[::1]:4096/acp', null],
    ['wss://team.example.org/acp', null],
    ['not an address', null],
  ])('the unencrypted warning for %s offers %s', (url, secure) => {
    expect(insecureRemoteUrl(url)).toBe(secure);
  });
});

describe('forget', () => {
  test('forgetting the active workspace activates the one the program makes active, which is the one predicted', async () => {
    backend.workspaces.push(local('b', '/data/b', 'minimal'));
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(activeAfterForget(s.ws.registry.workspaces(), 'starter')?.id).toBe('b');
    expect(await s.ws.switching.forgetWorkspace('starter')).toBe(true);
    expect(s.ws.registry.activeWorkspaceId()).toBe('b');
    expect(named('engine_workspace_start').at(-1)!.args.request.workspaceId).toBe('b');
  });

  test('forgetting another workspace does not reconnect', async () => {
    backend.workspaces.push(local('b', '/data/b', 'minimal'));
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.forgetWorkspace('b')).toBe(true);
    expect(named('engine_workspace_start')).toHaveLength(0);
    expect(s.ws.registry.workspaces().map((w) => w.id)).toEqual(['starter']);
  });

  test('forgetting another workspace that the program had active keeps the one the header names, and the program follows', async () => {
    backend.workspaces.push(local('b', '/data/b', 'minimal'), remote('r', 'ws://10.0.0.1:4096/acp'));
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.activateWorkspace('r')).toBe(true);
    // Picked while the server is connected: the program makes b active, the page stays on r.
    expect(await s.ws.switching.activateWorkspace('b')).toBe(true);
    expect([s.ws.registry.activeWorkspaceId(), backend.activeId]).toEqual(['r', 'b']);
    const starts = named('engine_workspace_start').length;
    expect(await s.ws.switching.forgetWorkspace('b')).toBe(true);
    expect([s.ws.registry.activeWorkspaceId(), backend.activeId]).toEqual(['r', 'r']);
    expect(named('engine_workspace_start')).toHaveLength(starts);
    expect(s.reported.at(-1)).toMatchObject({ version: 'velka', url: 'ws://10.0.0.1:4096/acp' });
  });

  test('a refused forget shows the reason', async () => {
    handlers.workspace_forget = () => {
      throw 'Unknown workspaceId';
    };
    const s = setup();
    expect(await s.ws.switching.forgetWorkspace('nope')).toBe(false);
    expect(s.error()).toBe('Unknown workspaceId');
  });
});

// After a create or a forget, the workspace the header names is the one the page is connected
// to, whatever was connected before; when it cannot be connected, the page lets go of the one
// before (no client, nothing connected), so no task goes on there.
describe('the header names the connected workspace after a create or a forget', () => {
  const engineOf = (id: string) => `ws://127.0.0.1:${backend.engines[id]?.port}/acp`;
  type Start = 'host' | 'client';
  async function connectedIn(start: Start) {
    backend.workspaces.push(local('a', '/data/a', 'minimal'), local('b', '/data/b', 'minimal'), remote('r', 'ws://10.0.0.1:4096/acp'));
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.switching.activateWorkspace(start === 'host' ? 'a' : 'r')).toBe(true);
    expect(s.mode()).toBe(start);
    return s;
  }
  const create = (s: Awaited<ReturnType<typeof connectedIn>>) => s.ws.switching.createWorkspaceFlow('minimal', '/data/new');
  const forget = (s: Awaited<ReturnType<typeof connectedIn>>) => s.ws.switching.forgetWorkspace(s.ws.registry.activeWorkspaceId());

  test.each([
    ['the active local workspace forgotten in host mode', 'host', forget, (id: string) => id !== 'a'],
    ['the connected remote server forgotten', 'client', forget, (id: string) => id !== 'r'],
    ['a local workspace created in host mode', 'host', create, (id: string) => id.startsWith('ws_')],
    ['a local workspace created while a remote server is connected', 'client', create, (id: string) => id.startsWith('ws_')],
  ] as const)('%s: its engine is started and connected', async (_name, start, act, expected) => {
    const s = await connectedIn(start);
    expect(await act(s)).toBe(true);
    const id = s.ws.registry.activeWorkspaceId();
    expect(expected(id)).toBe(true);
    const w = s.ws.registry.activeWorkspace()!;
    expect(w.workspaceType).toBe('local');
    expect(named('engine_workspace_start').at(-1)!.args.request).toMatchObject({ workspaceId: id, workspacePath: w.path });
    expect(s.reported.at(-1)).toMatchObject({ version: 'velka', url: engineOf(id), directory: w.path });
    expect(s.mode()).toBe('host');
    expect(s.connected()).toBe(true);
  });

  test.each([
    ['created', 'host', create],
    ['created while a remote server is connected', 'client', create],
    ['next after a forget', 'host', forget],
  ] as const)('a local workspace %s whose engine cannot start: named, and nothing stays connected', async (_name, start, act) => {
    const s = await connectedIn(start);
    handlers.engine_workspace_start = () => {
      throw 'Velka CLI exited before it was ready';
    };
    expect(await act(s)).toBe(false);
    expect(s.ws.registry.activeWorkspaceId()).toBe(backend.activeId);
    expect(s.ws.registry.activeWorkspaceId()).not.toBe(start === 'host' ? 'a' : 'r');
    expect(s.connected()).toBe(false);
    expect(s.dropped()).toBe(1);
    expect(s.error()).toBe('Velka CLI exited before it was ready');
    expect(s.busy()).toBe(false);
  });

  test.each([
    ['added', (s: Awaited<ReturnType<typeof connectedIn>>) => s.ws.switching.createRemoteWorkspaceFlow({ baseUrl: 'ws://10.0.0.9:4096/acp' })],
    ['picked', (s: Awaited<ReturnType<typeof connectedIn>>) => s.ws.switching.activateWorkspace('r')],
  ] as const)('a remote server %s that cannot be reached leaves the local workspace connected, in host mode', async (_name, act) => {
    const s = await connectedIn('host');
    const before = s.reported.length;
    handlers.velka_connect = () => {
      throw 'Failed to establish WebSocket connection';
    };
    expect(await act(s)).toBe(false);
    expect(s.error()).toBe('Failed to establish WebSocket connection');
    expect(s.ws.registry.activeWorkspaceId()).toBe('a');
    expect(s.connected()).toBe(true);
    expect(s.reported).toHaveLength(before);
    expect(s.mode()).toBe('host');
    expect(s.dropped()).toBe(0);
  });
});

describe('engine', () => {
  test('startHost with a CLI without serve support fails with the incompatibility text and no engine call', async () => {
    handlers.engine_doctor = () => ({ found: true, supportsServe: false, serveHelpStdout: ' ', serveHelpStderr: '' });
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.engine.startHost()).toBe(false);
    expect(s.error()).toBe(CLI_INCOMPATIBLE_TEXT);
    expect(named('engine_workspace_start')).toHaveLength(0);
  });

  test('stop ends the engine and the connection and leaves the view without a sign-in record', async () => {
    const s = setup({ view: 'dashboard' });
    await s.ws.onboarding.bootstrapOnboarding();
    await s.ws.switching.activateWorkspace('starter');
    expect(s.connected()).toBe(true);
    expect(await s.ws.engine.stopHost()).toBe(true);
    expect(named('engine_workspace_stop')[0].args).toEqual({ workspaceId: 'starter' });
    expect(s.connected()).toBe(false);
    expect(s.ws.engine.engine()?.running).toBe(false);
    expect(s.view()).toBe('dashboard');
  });

  test('two checks of the CLI that answer out of order: the report of the later one stays', async () => {
    const answers: ((r: unknown) => void)[] = [];
    handlers.engine_doctor = () => new Promise((resolve) => answers.push(resolve));
    const s = setup();
    const older = s.ws.engine.refreshEngineDoctor();
    const newer = s.ws.engine.refreshEngineDoctor();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]({ found: false, supportsServe: false, notes: ['Not found on PATH'] });
    await newer;
    answers[0]({ found: true, supportsServe: true, version: '1.0.0', resolvedPath: '/gone/velka', notes: [] });
    await older;
    expect(s.ws.engine.engineDoctorResult()?.found).toBe(false);
  });

  test('a failing stop shows its reason', async () => {
    handlers.engine_workspace_stop = () => {
      throw 'kill failed';
    };
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(await s.ws.engine.stopHost()).toBe(false);
    expect(s.error()).toBe('kill failed');
    expect(s.busy()).toBe(false);
  });
});

describe('authorised folders', () => {
  test('add and remove are saved to the workspace settings', async () => {
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    expect(s.ws.settings.authorizedDirs()).toEqual(['/data/starter']);
    expect(s.ws.settings.addAuthorizedDir(' /data/more/ ')).toBe(true);
    expect(s.ws.settings.addAuthorizedDir('  ')).toBe(false);
    expect(s.ws.settings.authorizedDirs()).toEqual(['/data/starter', '/data/more']);
    await vi.waitFor(() => expect(named('workspace_kestrova_write')).toHaveLength(1));
    await s.ws.settings.removeAuthorizedDirAtIndex(0);
    const writes = named('workspace_kestrova_write');
    expect(writes.map((w) => w.args.config.authorizedRoots)).toEqual([['/data/starter', '/data/more'], ['/data/more']]);
    expect(writes[0].args).toMatchObject({ workspacePath: '/data/starter', config: { version: 1, workspace: null } });
  });

  test('a picked folder comes from the dialog plugin and is kept', async () => {
    handlers['plugin:dialog|open'] = () => '/picked/folder';
    const s = setup();
    await s.ws.onboarding.bootstrapOnboarding();
    await s.ws.settings.addAuthorizedDirFromPicker({ persistToWorkspace: true });
    expect(named('plugin:dialog|open')[0].args.options).toMatchObject({ directory: true });
    expect(s.ws.settings.authorizedDirs()).toEqual(['/data/starter', '/picked/folder']);
  });

  test('dedupeFolders trims, drops trailing slashes, blanks and repeats', () => {
    expect(dedupeFolders(['C:/a/', 'C:/a', ' ', 'C:/b'])).toEqual(['C:/a', 'C:/b']);
  });
});

describe('texts and filters', () => {
  test.each([
    [1, 'en', ''],
    [2, 'en', 's'],
    [0, 'en', 's'],
    [1, 'zh', ''],
    [3, 'zh', ''],
  ])('%i folder(s) in %s: plural "%s"', (count, language, plural) => {
    expect(folderPlural(count, language)).toBe(plural);
  });

  test('the search finds a remote workspace by its address in capitals; blank lists all', () => {
    const list = [local('a', '/x/alpha'), remote('r', 'ws://h:4096/acp')];
    expect(filterWorkspaces(list, 'ACP').map((w) => w.id)).toEqual(['r']);
    expect(filterWorkspaces(list, '  ')).toHaveLength(2);
  });

  test('outside the desktop build the desktop actions say so', async () => {
    const s = setup({ desktop: false });
    expect(await s.ws.switching.createWorkspaceFlow('starter', '/x')).toBe(false);
    expect(s.error()).toBe('This action requires the desktop app runtime.');
    expect(calls.filter((c) => c.name.startsWith('workspace_'))).toHaveLength(0);
  });
});
