// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { filterLinesSliced, filterRecords, formatLogSize, lineTone, splitLines } from './filter';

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
