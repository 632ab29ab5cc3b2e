// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  formatBytes,
  normalizeDirectoryPath,
  parseModelRef,
  redact,
  relativeTime,
  safeStringify,
  withCacheHint,
  CACHE_HINT,
} from '../src/lib/helpers';
import { setLanguage } from '../src/lib/i18n';

describe('formatBytes', () => {
  test.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Infinity, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 * 10, '10 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 4, '1024 GB'],
  ])('%s -> %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('safeStringify', () => {
  test('redacts secret-looking keys, including the longer names and secret {name, value} pairs', () => {
    const shared = { a: 1 };
    const text = safeStringify({
      apiKey: 'k',
      tokens: 12,
      nested: { cookie: 'c', password: 'p', db_passwd: 'x', credentials: 'y', private_key: 'z' },
      env: [
        { name: 'GITHUB_TOKEN', value: 'ghp_secret' },
        { name: 'PATH', value: '/usr/bin' },
      ],
      first: shared,
      second: shared,
    });
    const parsed = JSON.parse(text);
    expect(parsed.apiKey).toBe('[redacted]');
    expect(parsed.tokens).toBe('[redacted]');
    expect(parsed.nested).toEqual({
      cookie: '[redacted]',
      password: '[redacted]',
      db_passwd: '[redacted]',
      credentials: '[redacted]',
      private_key: '[redacted]',
    });
    expect(parsed.env).toEqual([
      { name: 'GITHUB_TOKEN', value: '[redacted]' },
      { name: 'PATH', value: '/usr/bin' },
    ]);
    expect(parsed.first).toEqual({ a: 1 });
    expect(parsed.second).toBe('<circular>');
    expect(text).not.toContain('ghp_secret');
  });

  test('a cycle and an unserialisable value', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(JSON.parse(safeStringify(cyclic))).toEqual({ self: '<circular>' });
    expect(safeStringify({ n: 10n })).toBe('<unserializable>');
    expect(safeStringify('boom')).toBe('"boom"');
  });

  test('redact gives the same redaction as a value', () => {
    expect(redact({ Authorization: 'Bearer x', list: [{ name: 'api_secret', value: 's' }] })).toEqual({
      Authorization: '[redacted]',
      list: [{ name: 'api_secret', value: '[redacted]' }],
    });
  });
});

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  test.each([
    [now + 5000, 'just now'],
    [now - 30_000, '30s ago'],
    [now - 200, '1s ago'],
    [now - 59_600, '60s ago'],
    [now - 5 * 60_000, '5m ago'],
    [now - 3 * 3_600_000, '3h ago'],
  ])('%s', (ms, text) => expect(relativeTime(ms, now, 'en')).toBe(text));
  test.each([
    [now + 5000, '刚刚'],
    [now - 30_000, '30 秒前'],
    [now - 200, '1 秒前'],
    [now - 5 * 60_000, '5 分钟前'],
    [now - 3 * 3_600_000, '3 小时前'],
  ])('in Chinese: %s', (ms, text) => expect(relativeTime(ms, now, 'zh')).toBe(text));
  test('the current interface language when none is given', () => {
    setLanguage('zh');
    try {
      expect(relativeTime(now - 30_000, now)).toBe('30 秒前');
    } finally {
      setLanguage('en');
    }
    expect(relativeTime(now - 30_000, now)).toBe('30s ago');
  });
  test('a day or more gives the local date', () => {
    expect(relativeTime(now - 2 * 86_400_000, now)).toBe(new Date(now - 2 * 86_400_000).toLocaleDateString());
  });
});

describe('normalizeDirectoryPath', () => {
  test.each([
    ['  /home/u/proj/  ', '/home/u/proj'],
    ['///', '/'],
    ['C:\\Work\\Proj\\', 'C:/Work/Proj'],
    ['', ''],
    [null, ''],
  ])('%s', (input, out) => expect(normalizeDirectoryPath(input as string)).toBe(out));
});

describe('parseModelRef', () => {
  test.each([
    ['a/b/c', { modelID: 'b/c' }],
    ['plain', { modelID: 'plain' }],
    ['  prov/model  ', { modelID: 'model' }],
    ['p/', null],
    ['   ', null],
    [null, null],
  ])('%s', (text, ref) => expect(parseModelRef(text as string)).toEqual(ref));
});

describe('withCacheHint', () => {
  test('appends the hint only for a missing file in the tool cache', () => {
    const hit = 'ENOENT: no such file, open /home/u/.cache/dovuduvo/x.json';
    expect(withCacheHint(hit)).toBe(`${hit}\n\n${CACHE_HINT}`);
    expect(withCacheHint('cannot read /home/u/.cache/dovuduvo/x.json')).toBe('cannot read /home/u/.cache/dovuduvo/x.json');
    expect(withCacheHint('ENOENT: /tmp/other')).toBe('ENOENT: /tmp/other');
  });
});
