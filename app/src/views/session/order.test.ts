// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { compareIds, upsertById } from './order';

describe('the order of ids', () => {
  test.each([
    ['a counter past 9 in one millisecond', 'msg-1700000000123-9', 'msg-1700000000123-10'],
    ['the time first, whatever the counters', 'msg-1700000000123-99', 'msg-1700000000124-100'],
    ['a time of more digits is later', 'msg-999999999999-5', 'msg-1000000000000-1'],
    ['counters of very many digits', 'msg-1-99999999999999999999', 'msg-1-100000000000000000000'],
    ['other ids by their text', 'alpha', 'beta'],
  ])('%s: %s comes before %s', (_name, first, second) => {
    expect(compareIds(first, second)).toBeLessThan(0);
    expect(compareIds(second, first)).toBeGreaterThan(0);
    expect(compareIds(first, first)).toBe(0);
  });

  test('streamed parts kept in order as they come, ten and more in one millisecond', () => {
    let list: { id: string }[] = [];
    const ids = Array.from({ length: 12 }, (_, i) => `msg-1700000000123-${i + 1}`);
    for (const id of [...ids].reverse()) list = upsertById(list, { id });
    expect(list.map((x) => x.id)).toEqual(ids);
  });
});
