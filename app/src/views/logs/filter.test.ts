// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { filterLinesSliced, filterRecords, formatLogSize, lineTone, readLinesInPieces, splitLines } from './filter';

describe('logs filters', () => {
  test('a line with ERROR passes level error; with a search only when it has the word too', async () => {
    const lines = ['2025 ERROR disk full', '2025 INFO ready', '2025 error Network down'];
    expect(await filterLinesSliced(lines, 'error', '', () => false)).toEqual([0, 2]);
    expect(await filterLinesSliced(lines, 'error', 'NETWORK ', () => false)).toEqual([2]);
    expect(await filterLinesSliced(lines, 'all', '', () => false)).toEqual([0, 1, 2]);
  });
  test('a large file filters in slices and a newer filter cancels the older one', async () => {
    const lines = Array.from({ length: 100_000 }, (_, i) => (i % 10 === 0 ? `ERROR ${i}` : `INFO ${i}`));
    const got = await filterLinesSliced(lines, 'error', '', () => false, 7_000);
    expect(got!.length).toBe(10_000);
    let stop = false;
    const p = filterLinesSliced(lines, 'info', '', () => stop, 7_000);
    stop = true;
    expect(await p).toBeNull();
  });
  test('records by level and search in message or context', () => {
    const rs = [
      { id: 1, timestamp: 1, level: 'error', message: 'Boom' },
      { id: 2, timestamp: 2, level: 'info', message: 'x', context: { path: '/Alpha' } },
    ] as never;
    expect(filterRecords(rs, 'error', '').length).toBe(1);
    expect(filterRecords(rs, 'all', 'alpha').length).toBe(1);
  });
  test('sizes, tones, lines', () => {
    expect(formatLogSize(1536)).toBe('1.50 KB');
    expect(formatLogSize(10_485_760)).toBe('10.00 MB');
    expect(formatLogSize(0)).toBe('0 B');
    expect(lineTone('a warn b')).toBe('warn');
    expect(lineTone('plain')).toBeNull();
    expect(splitLines('a\nb\n')).toEqual(['a', 'b']);
  });
});

describe('reading a log file in pieces', () => {
  // The program's answer to a read of `limit` lines from `offset`: those lines joined by "\n".
  const program = (text: string, asked: Array<[number, number]>) => async (offset: number, limit: number) => {
    asked.push([offset, limit]);
    const lines: string[] = [];
    for (let s = 0; s < text.length; ) {
      const nl = text.indexOf('\n', s);
      lines.push(nl < 0 ? text.slice(s) : text.slice(s, nl));
      s = nl < 0 ? text.length : nl + 1;
    }
    return lines.slice(offset, offset + limit).join('\n');
  };
  test.each([
    ['empty', ''],
    ['fewer lines than a piece', 'a\nb\n'],
    ['exactly one piece', 'a\nb\nc\n'],
    ['a piece and a bit, no final line feed', 'a\nb\nc\nd'],
    ['empty lines inside', 'a\n\n\nb\n\nc\nd\n'],
  ])('%s: the same lines as one whole read, never more than a piece per answer', async (_n, text) => {
    const asked: Array<[number, number]> = [];
    const lines = await readLinesInPieces(program(text, asked), () => false, 3);
    expect(lines).toEqual(splitLines(text));
    expect(asked.every(([, limit]) => limit === 3)).toBe(true);
    expect(asked.map(([o]) => o)).toEqual(asked.map((_, i) => i * 3));
  });
  test('a cancelled read stops asking and resolves null', async () => {
    const asked: Array<[number, number]> = [];
    let stop = false;
    const read = program('1\n2\n3\n4\n5\n6\n7\n', asked);
    const done = readLinesInPieces(async (o, l) => ((stop = true), read(o, l)), () => stop, 2);
    expect(await done).toBeNull();
    expect(asked).toHaveLength(1);
  });
});
