// The three stores of the extensions area (root/extensions.tsx): the MCP servers, the plugins and
// the reload-required state, over the program's configuration files held in memory.
import 'fake-indexeddb/auto';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { createRoot } from 'solid-js';

// The program's two configuration files, in memory, behind the real IPC wrappers.
const files: Record<string, any> = {};
const calls: { name: string; args: any }[] = [];
let refuseWrite: string | null = null;
let reported: unknown = [];
vi.mock('../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: any) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    if (name === 'read_kestrova_config') {
      const c = files[args.scope];
      return { path: `/cfg/${args.scope}/velka.json`, exists: c !== undefined, content: c ?? null };
    }
    if (name === 'write_kestrova_config') {
      if (refuseWrite) return { ok: false, status: 1, stdout: '', stderr: refuseWrite };
      files[args.scope] = JSON.parse(JSON.stringify(args.content));
      return { ok: true, status: 0, stdout: 'Wrote', stderr: '' };
    }
    if (name === 'velka_config_get') return reported;
    if (name === 'log_write_frontend') return null;
    throw `Command ${name} not found`;
  }),
}));

const { createMcpStore, serverFromReport } = await import('../views/mcp/store');
const { createPluginsStore, stripPluginVersion, isPluginInstalledByName, normalizePluginList } = await import('../views/plugins/store');
const { createReloadState } = await import('./maintenance/reload');
const { logger } = await import('../logs/logger');

const SECRET = 'tok-9f8e7d6c5b4a';
const STORED = () => ({
  version: 3,
  providers: { openai: { env: { OPENAI_API_KEY: 'sk-keep' }, metadata: { a: 1 } } },
  plugins: [{ name: 'p1', enabled: false, commands: [{ name: 'c', content: 'x' }], hooks: {}, agents: [] }],
  mcpServers: [
    { name: 'github', command: 'npx', args: ['-y', 'gh-mcp'], env: [{ name: 'GITHUB_TOKEN', value: SECRET }, { name: 'EMPTY', value: '' }], enabled: null },
    { name: 'docs', command: 'kestrova-remote-mcp', args: ['https://docs.example/mcp'], env: [], enabled: true },
  ],
  commands: [{ name: 'deploy', content: 'run it' }],
  hooks: { PreToolUse: [{ matcher: null, hooks: [{ type: 'command', command: 'lint', timeout: null }] }] },
  agents: [],
});

const t = (k: string) => `T(${k})`;
let marks: string[];
function mcp(over: Partial<Parameters<typeof createMcpStore>[0]> = {}) {
  return createRoot(() =>
    createMcpStore({
      desktop: () => true,
      mode: () => 'host',
      projectDir: () => '/proj',
      hasClient: () => true,
      selectedSessionId: () => 'sess-1',
      markReloadRequired: (r) => marks.push(r),
      t,
      now: () => 1000,
      ...over,
    }),
  );
}

beforeEach(() => {
  for (const k of Object.keys(files)) delete files[k];
  files.project = STORED();
  calls.length = 0;
  refuseWrite = null;
  reported = [];
  marks = [];
});

describe('connectMcp', () => {
  test('adds the server under its slug, once, and keeps the rest of the file as stored', async () => {
    const store = mcp();
    await store.connectMcp({ name: 'Context7', url: 'https://mcp.context7.com/mcp' });
    await store.connectMcp({ name: 'Context7', url: 'https://mcp.context7.com/mcp' });
    const f = files.project;
    expect(f.mcpServers.filter((s: any) => s.name === 'context7')).toEqual([
      { name: 'context7', command: 'kestrova-remote-mcp', args: ['https://mcp.context7.com/mcp'], env: [], enabled: true },
    ]);
    const before = STORED();
    expect(f.mcpServers.slice(0, 2)).toEqual(before.mcpServers);
    for (const k of ['version', 'providers', 'plugins', 'commands', 'hooks', 'agents'] as const) expect(f[k]).toEqual(before[k]);
    expect(store.mcpStatus()).toBe('T(mcp.no_servers_available)');
    expect(marks).toEqual(['mcp', 'mcp']);
    expect(store.mcpConnectingName()).toBeNull();
  });

  test.each([
    ['client mode', { mode: () => 'client' }, 'T(mcp.host_mode_only)'],
    ['no folder', { projectDir: () => '  ' }, 'T(mcp.pick_workspace_first)'],
    ['plain browser', { desktop: () => false }, 'T(mcp.desktop_required)'],
  ])('%s: only a status, nothing written', async (_n, over, status) => {
    const store = mcp(over as any);
    await store.connectMcp({ name: 'Linear', url: 'https://mcp.linear.app/mcp' });
    expect(store.mcpStatus()).toBe(status);
    expect(calls.filter((c) => c.name === 'write_kestrova_config')).toEqual([]);
    expect(marks).toEqual([]);
  });

  test('a refused write is shown as a failure and marks no reload', async () => {
    refuseWrite = 'Failed to write /cfg: disk full';
    const store = mcp();
    await store.connectMcp({ name: 'Linear', url: 'https://mcp.linear.app/mcp' });
    expect(store.mcpStatus()).toBe('Failed to write /cfg: disk full');
    expect(marks).toEqual([]);
  });

  test('no log line and no status carries an environment value', async () => {
    const seen: string[] = [];
    const spies = (['trace', 'debug', 'info', 'warn', 'error'] as const).map((level) =>
      vi.spyOn(logger, level).mockImplementation(async (...a: unknown[]) => void seen.push(JSON.stringify(a))),
    );
    const log = vi.spyOn(console, 'log').mockImplementation((...a: unknown[]) => void seen.push(JSON.stringify(a)));
    try {
      const store = mcp();
      await store.connectMcp({ name: 'Sentry', url: 'https://mcp.sentry.dev/mcp' });
      await store.saveServer('project', 'github', { type: 'local', command: ['npx', 'gh-mcp'], enabled: true, environment: { GITHUB_TOKEN: 'new-' + SECRET } });
      await store.removeServer('project', 'docs');
      refuseWrite = 'refused';
      await store.connectMcp({ name: 'Notion', url: 'https://mcp.notion.com/mcp' });
      expect(seen.length).toBeGreaterThan(0);
      expect(seen.join('\n')).not.toContain(SECRET);
      expect(String(store.mcpStatus())).not.toContain(SECRET);
    } finally {
      spies.forEach((s) => s.mockRestore());
      log.mockRestore();
    }
  });
});

describe('server edits in the file', () => {
  test('a server changed and another removed; the untouched parts stay as stored', async () => {
    const store = mcp();
    await store.saveServer('project', 'docs', { type: 'remote', url: 'https://docs.example/v2', enabled: false });
    expect(files.project.mcpServers).toEqual([
      STORED().mcpServers[0],
      { name: 'docs', command: 'kestrova-remote-mcp', args: ['https://docs.example/v2'], env: [], enabled: false },
    ]);
    await store.removeServer('project', 'github');
    expect(files.project.mcpServers.map((s: any) => s.name)).toEqual(['docs']);
    expect(files.project.plugins).toEqual(STORED().plugins);
    expect(files.project.providers).toEqual(STORED().providers);
    expect(files.project.hooks).toEqual(STORED().hooks);
    expect(marks).toEqual(['mcp', 'mcp']);
  });

  test('the global scope is edited on its own', async () => {
    const store = mcp();
    await store.saveServer('global', 'g', { type: 'local', command: ['srv'], enabled: true, environment: { K: 'v' } });
    expect(files.global.mcpServers).toEqual([{ name: 'g', command: 'srv', args: [], env: [{ name: 'K', value: 'v' }], enabled: true }]);
    expect(files.project).toEqual(STORED());
  });
});

describe('refreshMcpServers', () => {
  test('turns the agent report into local entries; empty gives its status', async () => {
    reported = [{ name: 's', command: 'node', args: ['a', '', 'b'], env: [{ name: 'K', value: 3 }, { name: 'N' }, 'x'] }, { nope: 1 }];
    const store = mcp();
    await store.refreshMcpServers();
    expect(store.mcpServers()).toEqual([{ name: 's', config: { type: 'local', command: ['node', 'a', 'b'], enabled: true, environment: { K: '3', N: '' } } }]);
    expect(store.mcpLastUpdatedAt()).toBe(1000);
    expect(store.mcpStatus()).toBeNull();
    expect(serverFromReport({})).toBeNull();
  });

  test.each([
    [{ desktop: () => false }, 'T(mcp.config_host_only)'],
    [{ hasClient: () => false }, 'T(mcp.connect_velka_first)'],
    [{ selectedSessionId: () => null }, 'T(mcp.no_session_selected)'],
  ])('without what it needs: %#', async (over, status) => {
    const store = mcp(over as any);
    await store.refreshMcpServers();
    expect(store.mcpStatus()).toBe(status);
    expect(store.mcpServers()).toEqual([]);
  });
});

describe('plugins', () => {
  test.each([
    ['dovuduvo-scheduler@latest', 'dovuduvo-scheduler'],
    ['@scope/pkg@2', '@scope/pkg'],
    ['@scope/pkg@feature', '@scope/pkg@feature'],
    ['pkg@Canary', 'pkg'],
    ['@scope', '@scope'],
    ['  plain  ', 'plain'],
  ])('stripPluginVersion(%s) = %s', (name, out) => expect(stripPluginVersion(name)).toBe(out));

  test('installed by name or alias, version-stripped', () => {
    expect(isPluginInstalledByName(['dovuduvo-browser'], '@x/dovuduvo-browser', ['dovuduvo-browser'])).toBe(true);
    expect(isPluginInstalledByName(['A@latest'], 'a')).toBe(true);
    expect(isPluginInstalledByName(['a@feature'], 'a')).toBe(false);
    expect(normalizePluginList([' a ', 3, ''])).toEqual(['a']);
    expect(normalizePluginList(' b ')).toEqual(['b']);
    expect(normalizePluginList({})).toEqual([]);
  });

  function plugins(over: Partial<Parameters<typeof createPluginsStore>[0]> = {}) {
    return createRoot(() =>
      createPluginsStore({ desktop: () => true, projectDir: () => '/proj', t, markReloadRequired: (r) => marks.push(r), ...over }),
    );
  }

  test('add appends, keeps the stored plugin as it was, and a listed one is refused', async () => {
    const store = plugins();
    await store.addPlugin('dovuduvo-scheduler');
    expect(files.project.plugins).toEqual([...STORED().plugins, { name: 'dovuduvo-scheduler', enabled: true, commands: [], hooks: {}, agents: [] }]);
    expect(store.pluginList()).toEqual(['p1', 'dovuduvo-scheduler']);
    expect(marks).toEqual(['plugins']);
    calls.length = 0;
    await store.addPlugin('dovuduvo-scheduler@latest');
    expect(store.pluginStatus()).toBe('T(skills.plugin_already_listed)');
    expect(calls.some((c) => c.name === 'write_kestrova_config')).toBe(false);
  });

  test('a scope without a file gets one with the single plugin; the field is cleared after', async () => {
    const store = plugins();
    store.setPluginScope('global');
    store.setPluginInput('  my-plugin ');
    await store.addPlugin();
    expect(files.global.plugins.map((p: any) => p.name)).toEqual(['my-plugin']);
    expect(store.pluginInput()).toBe('');
  });

  test('an empty field, no folder, a plain browser, a refused write: each says why', async () => {
    const store = plugins();
    await store.addPlugin();
    expect(store.pluginStatus()).toBe('T(skills.enter_plugin_name)');
    const noDir = plugins({ projectDir: () => '' });
    await noDir.refreshPlugins();
    expect(noDir.pluginStatus()).toBe('T(skills.pick_project_for_plugins)');
    expect(noDir.sidebarPluginStatus()).toBe('T(skills.pick_project_for_active)');
    const web = plugins({ desktop: () => false });
    await web.refreshPlugins();
    expect(web.pluginStatus()).toBe('T(skills.plugin_management_host_only)');
    refuseWrite = 'Failed to write x: read-only';
    await store.addPlugin('other');
    expect(store.pluginStatus()).toBe('Failed to write x: read-only');
    expect(marks).toEqual([]);
  });

  test('no file yet: both lists empty with their statuses', async () => {
    delete files.project;
    const store = plugins();
    await store.refreshPlugins();
    expect(store.pluginList()).toEqual([]);
    expect(store.pluginStatus()).toBe('T(skills.no_dovuduvo_found)');
    expect(store.sidebarPluginStatus()).toBe('T(skills.no_dovuduvo_workspace)');
  });
});

describe('reload state', () => {
  const client = () => ({
    instance: { dispose: vi.fn(async () => undefined) },
    provider: { list: async () => ({ all: ['p'], default: { a: 1 }, connected: ['p'] }) },
    config: { providers: async () => ({ providers: [], default: {} }) },
  });

  test('reasons are kept once each; a reload clears them and refreshes plugins and skills', async () => {
    const c = client();
    const refreshed: string[] = [];
    const providers: unknown[] = [];
    const r = createRoot(() =>
      createReloadState({
        client: () => c as any,
        mode: () => 'host',
        anyActiveRuns: () => false,
        refreshPlugins: (s) => void refreshed.push(`plugins:${s}`),
        refreshSkills: (o) => void refreshed.push(`skills:${o.force}`),
        setProviders: (p) => providers.push(p),
        now: () => 42,
      }),
    );
    r.markReloadRequired('plugins');
    expect(r.showMcpReloadBanner()).toBe(false);
    r.markReloadRequired('mcp');
    r.markReloadRequired('mcp');
    expect(r.reloadReasons()).toEqual(['plugins', 'mcp']);
    expect(r.reloadLastTriggeredAt()).toBe(42);
    expect(r.showMcpReloadBanner()).toBe(true);
    await r.reloadEngineInstance();
    expect(c.instance.dispose).toHaveBeenCalledOnce();
    expect(refreshed).toEqual(['plugins:project', 'skills:true']);
    expect(providers).toEqual([['p']]);
    expect(r.reloadRequired()).toBe(false);
    expect(r.reloadReasons()).toEqual([]);
    expect(r.showMcpReloadBanner()).toBe(false);
    expect(r.reloadBusy()).toBe(false);
  });

  test.each([
    ['client mode', { mode: () => 'client' }],
    ['an active run', { anyActiveRuns: () => true }],
  ])('refused in %s: the state stays', async (_n, over) => {
    const c = client();
    const r = createRoot(() => createReloadState({ client: () => c as any, mode: () => 'host', anyActiveRuns: () => false, ...(over as any) }));
    r.markReloadRequired('mcp');
    await r.reloadEngineInstance();
    expect(c.instance.dispose).not.toHaveBeenCalled();
    expect(r.showMcpReloadBanner()).toBe(true);
    expect(r.reloadError()).not.toBeNull();
  });

  test('a stored Notion connection in progress becomes connected', async () => {
    let status: any = 'connecting';
    let detail: string | null = null;
    let shown = false;
    const r = createRoot(() =>
      createReloadState({
        client: () => client() as any,
        mode: () => 'host',
        anyActiveRuns: () => false,
        notion: {
          status: () => status,
          setStatus: (s) => (status = s),
          detail: () => detail,
          setDetail: (d) => (detail = d),
          skillInstalled: () => true,
          showTryPrompt: () => (shown = true),
        },
      }),
    );
    await r.reloadEngineInstance();
    expect([status, detail, shown]).toEqual(['connected', 'Workspace connected', true]);
    expect(localStorage.getItem('velka.notionStatus')).toBe('connected');
  });
});

test('a client and a session that arrive after the first refresh replace its "connect" status', async () => {
  const { createSignal } = await import('solid-js');
  const [client, setClient] = createSignal(false);
  const [session, setSession] = createSignal<string | null>(null);
  reported = [{ name: 'github', command: 'npx', args: [], env: [] }];
  const store = mcp({ hasClient: client, selectedSessionId: session });
  await store.refreshMcpServers();
  expect(store.mcpStatus()).toBe('T(mcp.connect_velka_first)');
  setClient(true);
  await vi.waitFor(() => expect(store.mcpStatus()).toBe('T(mcp.no_session_selected)'));
  setSession('sess-1');
  await vi.waitFor(() => expect(store.mcpServers().map((s) => s.name)).toEqual(['github']));
  expect(store.mcpStatus()).toBeNull();
});
