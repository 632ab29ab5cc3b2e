// @vitest-environment node
import { beforeEach, describe, expect, test, vi } from 'vitest';

const calls: { name: string; args: Record<string, unknown> }[] = [];
let stored: unknown = null;
vi.mock('../src/ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    if (name === 'read_kestrova_config') return { path: '/p/.sorvanti/velka.json', exists: stored !== null, content: stored };
    if (name === 'write_kestrova_config') return { ok: true, status: 0, stdout: '', stderr: '' };
    throw `Command ${name} not found`;
  }),
}));

const { readDovuduvoConfig, writeDovuduvoConfig } = await import('../src/ipc/dovuduvo');

const STORED = {
  version: 2,
  providers: { p: { apiKey: 'x' } },
  plugins: [
    { name: 'kept', enabled: false, commands: ['c1'], hooks: { pre: ['h'] }, agents: ['a'] },
    { name: 'dropped', enabled: true, commands: [], hooks: {}, agents: [] },
  ],
  mcpServers: [
    { name: 'remote', command: 'kestrova-remote-mcp', args: ['https://mcp.example/x'], env: [], enabled: false },
    { name: 'noUrl', command: 'kestrova-remote-mcp', args: [], env: [] },
    { name: 'local', command: 'npx', args: ['', 'server'], env: [{ name: 'K', value: 'v' }, { name: 'E', value: '' }] },
  ],
  commands: ['cmd'],
  hooks: { h: 1 },
  agents: ['ag'],
};

beforeEach(() => {
  calls.length = 0;
  stored = JSON.parse(JSON.stringify(STORED));
});

const written = () => calls.find((c) => c.name === 'write_kestrova_config')?.args.content as typeof STORED;

describe('readDovuduvoConfig', () => {
  test('shows plugins by name and servers in the outside shape', async () => {
    const r = await readDovuduvoConfig('project', '/p');
    expect(r.path).toBe('/p/.sorvanti/velka.json');
    expect(r.content!.endsWith('}\n')).toBe(true);
    expect(JSON.parse(r.content!)).toEqual({
      plugin: ['kept', 'dropped'],
      mcp: {
        remote: { type: 'remote', url: 'https://mcp.example/x', enabled: false },
        local: { type: 'local', command: ['npx', 'server'], enabled: true, environment: { K: 'v' } },
      },
    });
    expect(calls[0].args).toEqual({ scope: 'project', projectDir: '/p' });
  });

  test('no record gives no content', async () => {
    stored = null;
    expect((await readDovuduvoConfig('global', '')).content).toBeNull();
  });
});

describe('writeDovuduvoConfig', () => {
  test('round trip keeps every stored plugin field (merge by name) and the other sections', async () => {
    const text = (await readDovuduvoConfig('project', '/p')).content!;
    const edited = text.replace('"dropped"', '"added"');
    await writeDovuduvoConfig('project', '/p', edited);
    const record = written();
    expect(record.plugins).toEqual([
      { name: 'kept', enabled: false, commands: ['c1'], hooks: { pre: ['h'] }, agents: ['a'] },
      { name: 'added', enabled: true, commands: [], hooks: {}, agents: [] },
    ]);
    expect(record.version).toBe(2);
    expect(record.providers).toEqual(STORED.providers);
    expect(record.commands).toEqual(['cmd']);
    expect(record.hooks).toEqual({ h: 1 });
    expect(record.agents).toEqual(['ag']);
  });

  test('servers: remote without url and local without a command list are dropped, disabled stays disabled', async () => {
    const text = `{
      // comments are fine, and so is a trailing comma
      "plugin": " solo ",
      "mcp": {
        "r": { "type": "remote", "url": "https://a", "enabled": false },
        "r2": { "type": "remote" },
        "l": { "command": ["node", 3, "srv.js", ""], "environment": { "A": "1", "B": 2 }, "env": [{ "name": "A", "value": "2" }] },
        "l2": { "command": "node" },
        "bad": 5,
      },
    }`;
    const r = await writeDovuduvoConfig('global', '/p', text);
    expect(r.ok).toBe(true);
    const record = written();
    expect(record.plugins!.map((p) => p.name)).toEqual(['solo']);
    expect(record.mcpServers).toEqual([
      { name: 'r', command: 'kestrova-remote-mcp', args: ['https://a'], env: [], enabled: false },
      { name: 'l', command: 'node', args: ['srv.js'], env: [{ name: 'A', value: '2' }], enabled: true },
    ]);
  });

  test('blank text stores empty lists and keeps the rest; an absent record starts from the defaults', async () => {
    await writeDovuduvoConfig('project', '/p', '   ');
    expect(written().plugins).toEqual([]);
    expect(written().mcpServers).toEqual([]);
    expect(written().providers).toEqual(STORED.providers);
    calls.length = 0;
    stored = null;
    await writeDovuduvoConfig('project', '/p', '');
    expect(written()).toEqual({ version: 1, providers: {}, plugins: [], mcpServers: [], commands: [], hooks: {}, agents: [] });
  });

  test('a text with a syntax error is refused with its position and nothing is written', async () => {
    const r = await writeDovuduvoConfig('project', '/p', '{\n  "plugin": ["a"\n  "mcp": {}\n}');
    expect(r.ok).toBe(false);
    expect(r.stderr).toMatch(/^The configuration was not saved: CommaExpected at line 3, column 3/);
    expect(calls.some((c) => c.name === 'write_kestrova_config')).toBe(false);
    expect(calls.some((c) => c.name === 'read_kestrova_config')).toBe(false);
  });

  test('servers the text leaves unchanged are written back as stored; a changed one is rebuilt', async () => {
    const text = (await readDovuduvoConfig('project', '/p')).content!;
    // Untouched: the empty value of E, the unset enabled flag and the server without a url
    // (which the outside shape cannot show) survive a write.
    await writeDovuduvoConfig('project', '/p', text.replace('\n', '\n  // a note\n'));
    const untouched = written().mcpServers!;
    expect(untouched).toEqual([STORED.mcpServers[0], STORED.mcpServers[2]]);
    calls.length = 0;
    await writeDovuduvoConfig('project', '/p', text.replace('"K": "v"', '"K": "w"'));
    expect(written().mcpServers![0]).toEqual(STORED.mcpServers[0]);
    expect(written().mcpServers![1]).toEqual({ name: 'local', command: 'npx', args: ['server'], env: [{ name: 'K', value: 'w' }], enabled: true });
  });
});
