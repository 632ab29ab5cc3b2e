// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { configuredServers, setAtPath, slugOf, withMcpEntry, withoutMcpEntry } from '../src/lib/config-text';

const TEXT = `{
  // plugins the team uses
  "plugin": ["a", "b"],
  /* servers */
  "mcp": {
    "docs": { "type": "remote", "url": "https://docs.example/mcp", "enabled": true }, // kept
    "local": {
      "type": "local",
      "command": ["node", "srv.js"],
      "enabled": false,
      "environment": { "TOKEN": "s3cret" }
    }
  },
  "other": { "keep": [1, 2, 3] } // not ours
}
`;

describe('edits in place', () => {
  test('adding a server changes only the mcp object: text before and after stays byte for byte', () => {
    const out = withMcpEntry(TEXT, 'linear', { type: 'remote', url: 'https://linear.example/mcp', enabled: true });
    const head = TEXT.slice(0, TEXT.indexOf('    }\n  },') + '    }'.length);
    const tail = TEXT.slice(TEXT.indexOf('\n  },\n  "other"'));
    expect(out.startsWith(head)).toBe(true);
    expect(out.endsWith(tail)).toBe(true);
    expect(out).toContain('"linear": {');
    expect(configuredServers(out).map((s) => s.key)).toEqual(['docs', 'local', 'linear']);
  });

  test('replacing a server keeps its neighbours and every comment', () => {
    const out = withMcpEntry(TEXT, 'docs', { type: 'remote', url: 'https://docs.example/v2', enabled: false });
    for (const c of ['// plugins the team uses', '/* servers */', '// kept', '// not ours']) expect(out).toContain(c);
    expect(out).toContain('"environment": { "TOKEN": "s3cret" }');
    expect(configuredServers(out)[0]).toEqual({ key: 'docs', entry: { type: 'remote', url: 'https://docs.example/v2', enabled: false } });
    expect(out.slice(out.indexOf('"local"'))).toBe(TEXT.slice(TEXT.indexOf('"local"')));
  });

  test('removing a server leaves the rest as it was', () => {
    const out = withoutMcpEntry(TEXT, 'local');
    expect(configuredServers(out).map((s) => s.key)).toEqual(['docs']);
    expect(out.startsWith(TEXT.slice(0, TEXT.indexOf('"docs"')))).toBe(true);
    expect(out.endsWith(TEXT.slice(TEXT.indexOf('\n  },\n  "other"')))).toBe(true);
    expect(out).not.toContain('s3cret');
  });

  test('a plugin list replaced in place, two-space indentation', () => {
    const out = setAtPath(TEXT, ['plugin'], ['a', 'b', 'c']);
    expect(out.replace(/\s+/g, '')).toContain('"plugin":["a","b","c"]');
    expect(out.slice(out.indexOf('/* servers */'))).toBe(TEXT.slice(TEXT.indexOf('/* servers */')));
  });

  test('blank text starts an object; a text that does not read is refused, not replaced', () => {
    const out = withMcpEntry('  ', 'x', { type: 'remote', url: 'https://x', enabled: true });
    expect(JSON.parse(out)).toEqual({ mcp: { x: { type: 'remote', url: 'https://x', enabled: true } } });
    expect(() => withMcpEntry('{ "plugin": ["a" "mcp": {} }', 'x', { type: 'remote', url: 'https://x', enabled: true })).toThrow(
      /CommaExpected at line 1/,
    );
  });
});

describe('slugOf', () => {
  test.each([
    ['Context7', 'context7'],
    ['HubSpot', 'hubspot'],
    ['My Server!', 'my-server-'],
    ['a  --  b', 'a-b'],
    ['Ünïcode 1', '-n-code-1'],
  ])('%s gives %s', (name, slug) => expect(slugOf(name)).toBe(slug));
});

describe('configuredServers', () => {
  test('reads local and remote entries tolerantly; non-objects are skipped', () => {
    const list = configuredServers('{"mcp": {"a": 1, "b": {"command": ["x", 2, "y"], "environment": {"K": "v", "N": 3}},}');
    expect(list).toEqual([{ key: 'b', entry: { type: 'local', command: ['x', 'y'], enabled: true, environment: { K: 'v' } } }]);
    expect(configuredServers(null)).toEqual([]);
  });
});
