import { describe, expect, test } from 'vitest';
import { minimapLayout, type MinimapEntry } from './sidebar';

// A list of 30 messages, user and agent in turn, as the virtual list knows them: the rows near
// the end measured (agent answers 300 px, questions 60 px), the rest at its estimate of 100 px.
const entries: MinimapEntry[] = Array.from({ length: 30 }, (_, i) => ({ id: `m${i}`, role: i % 2 === 0 ? 'user' : 'assistant', index: i }));
const sizeOf = (i: number) => (i < 24 ? 100 : i % 2 === 0 ? 60 : 300);
const offsetOf = (i: number) => {
  let at = 0;
  for (let k = 0; k < i; k++) at += sizeOf(k);
  return at;
};
const total = offsetOf(30) + 24; // the list starts 24 px down the area

describe('the minimap', () => {
  test('marks every message at its place in the whole list, measured or estimated; the active one is nearest the centre', () => {
    const cases = [
      { name: 'at the end: the last question is across the centre', scrollTop: total - 600, active: 28 },
      { name: 'at the top', scrollTop: 0, active: 2 },
      { name: 'in the estimated part', scrollTop: 1000, active: 12 },
    ];
    for (const c of cases) {
      const got = minimapLayout(entries, { listStart: 24, scrollTop: c.scrollTop, scrollHeight: total, viewHeight: 600, offsetOf, sizeOf });
      expect(got.tops, c.name).toHaveLength(30);
      expect(got.tops[0], c.name).toBe(Math.round((24 / total) * 600));
      expect(got.tops[12], c.name).toBe(Math.round(((24 + 1200) / total) * 600));
      expect(got.tops[29], c.name).toBe(Math.round(((24 + offsetOf(29)) / total) * 600));
      expect(got.active, c.name).toBe(c.active);
    }
  });

  test('messages without a row are not marked, and the active one is counted among the marked', () => {
    // Messages 1 and 2 have nothing to show: the third marker is message 3.
    const marked = entries.filter((e) => e.index !== 1 && e.index !== 2);
    const got = minimapLayout(marked, { listStart: 0, scrollTop: 0, scrollHeight: 3000, viewHeight: 300, offsetOf: (i) => i * 100, sizeOf: () => 100 });
    expect(got.tops.slice(0, 3)).toEqual([0, 30, 40]);
    // The screen's centre (150) is in message 1, which has no marker: message 0 (centre 50) and
    // message 3 (centre 350) are marked, and 0 is nearer.
    expect(got.active).toBe(0);
  });

  test('no messages, no markers', () => {
    expect(minimapLayout([], { listStart: 0, scrollTop: 0, scrollHeight: 600, viewHeight: 600, offsetOf, sizeOf })).toEqual({ tops: [], active: -1 });
  });
});
