// @vitest-environment node
import { beforeEach, describe, expect, test, vi } from 'vitest';

const calls: [string, unknown][] = [];
vi.mock('../src/ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: unknown) => {
    calls.push([name, args]);
    return null;
  }),
}));

const api = await import('../src/ipc/ipc-api');
const { COMMAND_NAMES, isInvokeName } = await import('../src/ipc/commands');

beforeEach(() => {
  calls.length = 0;
});

describe('command table', () => {
  test('names the 71 commands once each (with the market list the program fetches)', () => {
    expect(COMMAND_NAMES).toHaveLength(71);
    expect(new Set(COMMAND_NAMES).size).toBe(71);
    expect(isInvokeName('plugin:opener|open_path')).toBe(true);
    expect(isInvokeName('test_echo')).toBe(false);
  });
});

describe('argument objects', () => {
  // [call, command, argument object as sent]
  const cases: [() => Promise<unknown>, string, unknown][] = [
    [() => api.workspaceBootstrap(), 'workspace_bootstrap', {}],
    [() => api.workspaceCreateRemote({ baseUrl: 'http://h' }), 'workspace_create_remote', { baseUrl: 'http://h', directory: null, displayName: null }],
    [() => api.workspaceUpdateRemote({ workspaceId: 'w' }), 'workspace_update_remote', { workspaceId: 'w', baseUrl: null, directory: null, displayName: null }],
    [() => api.workspaceAddAuthorizedRoot({ workspacePath: '/w', folderPath: '/f' }), 'workspace_add_authorized_root', { workspacePath: '/w', folderPath: '/f' }],
    [() => api.engineDoctor(), 'engine_doctor', { preferSidecar: false }],
    [() => api.engineDoctor({ preferSidecar: true }), 'engine_doctor', { preferSidecar: true }],
    [() => api.engineWorkspaceStart({ workspaceId: 'w', workspacePath: '/w', mode: 'host', baseUrl: null }), 'engine_workspace_start', { request: { workspaceId: 'w', workspacePath: '/w', mode: 'host', baseUrl: null } }],
    [() => api.engineWorkspaceListAll(), 'engine_workspace_list_all', {}],
    [() => api.authIsAuthorized(), 'auth_is_authorized', {}],
    [() => api.velkaConnect({ url: 'ws://x/acp' }), 'velka_connect', { input: { url: 'ws://x/acp', directory: null, sessionId: null, workspaceId: null } }],
    [() => api.velkaDisconnect(), 'velka_disconnect', {}],
    [() => api.velkaPrompt({ text: 'hi' }), 'velka_prompt', { sessionId: null, text: 'hi', files: null }],
    [() => api.velkaSessionCreate({ directory: '/d' }), 'velka_session_create', { input: { directory: '/d', title: null, baseUrl: null, workspaceId: null } }],
    [() => api.velkaSessionUpdate({ sessionId: 's' }), 'velka_session_update', { sessionId: 's', title: null }],
    [() => api.velkaQuestionRespond({ sessionId: 's', questionId: 'q', answers: [] }), 'velka_question_respond', { sessionId: 's', questionId: 'q', answers: [] }],
    [() => api.velkaConfigSet({ sessionId: 's', key: 'model', value: 'm' }), 'velka_config_set', { input: { sessionId: 's', key: 'model', value: 'm' } }],
    [() => api.calendarQueryEvents(1, 2), 'calendar_query_events', { startTimestamp: 1, endTimestamp: 2, workspacePaths: null }],
    [() => api.calendarQueryEvents(1, 2, ['/a']), 'calendar_query_events', { startTimestamp: 1, endTimestamp: 2, workspacePaths: ['/a'] }],
    [() => api.schedulerCreate({ name: 'n' }), 'scheduler_create', { input: { name: 'n' } }],
    [() => api.schedulerListInstances('task-1'), 'scheduler_list_instances', { taskId: null }],
    [() => api.schedulerGet('t'), 'scheduler_get', { taskId: 't' }],
    [() => api.schedulerGetInstance('i'), 'scheduler_get_instance', { instanceId: 'i' }],
    [() => api.importSkill('/p', '/s', { overwrite: true }), 'import_skill', { projectDir: '/p', sourceDir: '/s', overwrite: true }],
    [() => api.installSkillTemplate({ projectDir: '/p', name: 'n', content: ' c ', overwrite: false }), 'install_skill_template', { projectDir: '/p', name: 'n', content: ' c ', overwrite: false }],
    [() => api.installMarketSkill({ projectDir: '/p', skillName: 's', downloadUrl: 'https://d' }), 'install_market_skill', { input: { projectDir: '/p', skillName: 's', downloadUrl: 'https://d' } }],
    [() => api.fetchMarketList(), 'fetch_market_skills', {}],
    [() => api.opkgInstall('/p', 'pkg'), 'opkg_install', { projectDir: '/p', package: 'pkg' }],
    [() => api.velkaMcpAuth('/p', 'srv'), 'velka_mcp_auth', { projectDir: '/p', serverName: 'srv' }],
    [() => api.resetKestrovaState('all'), 'reset_kestrova_state', { mode: 'all' }],
    [() => api.logWriteFrontend({ level: 'warn', message: 'm', context: { a: 1 } }), 'log_write_frontend', { request: { level: 'warn', message: 'm', context: { a: 1 } } }],
    [() => api.logReadFile('sorvanti.log'), 'log_read_file', { request: { filename: 'sorvanti.log', offset: null, limit: null } }],
    [() => api.appVersion(), 'plugin:app|version', {}],
  ];
  test.each(cases)('%#: %s', async (call, name, args) => {
    await call();
    expect(calls).toEqual([[name, args]]);
  });

  test('every one of the 71 commands has a wrapper', () => {
    const source = Object.values(api).map((f) => String(f)).join('\n');
    for (const name of COMMAND_NAMES) expect(source, name).toMatch(new RegExp(`['"]${name}['"]`));
  });
});

describe('plugin wrappers', () => {
  test('reveal sends one path as a list; readFile refuses a non-file URL before sending', async () => {
    const { revealItemInDir } = await import('../src/ipc/plugins/opener');
    const { readFile } = await import('../src/ipc/plugins/fs');
    await revealItemInDir('/home/u/.velka/skills');
    expect(calls).toEqual([['plugin:opener|reveal_item_in_dir', { paths: ['/home/u/.velka/skills'] }]]);
    await expect(readFile(new URL('https://example.com/x'))).rejects.toThrow('Must be a file URL.');
    expect(calls).toHaveLength(1);
  });
});
