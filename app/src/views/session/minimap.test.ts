import { afterEach, describe, expect, test } from 'vitest';
import { measureMarkers } from './sidebar';

// A message area laid out by hand: its box on the page, its scroll offset and heights, and the
// rows the virtual list has put in it (their boxes on the page).
function area(opts: { top: number; scrollTop: number; scrollHeight: number; clientHeight: number; rows: { id: string; role: string; top: number; height: number }[] }) {
  const el = document.createElement('div');
  const rect = (top: number, height: number) => ({ top, height, bottom: top + height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
  el.getBoundingClientRect = () => rect(opts.top, opts.clientHeight);
  Object.defineProperty(el, 'scrollTop', { value: opts.scrollTop });
  Object.defineProperty(el, 'scrollHeight', { value: opts.scrollHeight });
  Object.defineProperty(el, 'clientHeight', { value: opts.clientHeight });
  for (const r of opts.rows) {
    const row = document.createElement('div');
    row.setAttribute('data-message-role', r.role);
    row.setAttribute('data-message-id', r.id);
    row.getBoundingClientRect = () => rect(r.top, r.height);
    el.appendChild(row);
  }
  document.body.appendChild(el);
  return el;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the minimap', () => {
  test('marks the rows in the message area at their place in the whole scroll height; the active one is nearest the centre', () => {
    const index = new Map([['m4998', 4998], ['m4999', 4999], ['m4997', 4997]]);
    const cases = [
      {
        name: 'the end of a long session: three rows, the last one across the centre',
        area: { top: 48, scrollTop: 99_400, scrollHeight: 100_000, clientHeight: 600 },
        // the virtual list puts its rows in any order in the page
        rows: [
          { id: 'm4999', role: 'assistant', top: 48 + 200, height: 400 },
          { id: 'm4997', role: 'assistant', top: 48 - 100, height: 200 },
          { id: 'm4998', role: 'user', top: 48 + 100, height: 100 },
        ],
        markers: [
          { id: 'm4997', role: 'assistant', top: Math.round(((-100 + 99_400) / 100_000) * 600), index: 4997 },
          { id: 'm4998', role: 'user', top: Math.round(((100 + 99_400) / 100_000) * 600), index: 4998 },
          { id: 'm4999', role: 'assistant', top: Math.round(((200 + 99_400) / 100_000) * 600), index: 4999 },
        ],
        active: 'm4999',
      },
      {
        name: 'a short row nearer the centre than the long one that holds it',
        area: { top: 0, scrollTop: 0, scrollHeight: 600, clientHeight: 600 },
        rows: [
          { id: 'm4997', role: 'assistant', top: 0, height: 290 },
          { id: 'm4998', role: 'user', top: 290, height: 20 },
          { id: 'm4999', role: 'assistant', top: 310, height: 290 },
        ],
        markers: [
          { id: 'm4997', role: 'assistant', top: 0, index: 4997 },
          { id: 'm4998', role: 'user', top: 290, index: 4998 },
          { id: 'm4999', role: 'assistant', top: 310, index: 4999 },
        ],
        active: 'm4998',
      },
      { name: 'no rows', area: { top: 0, scrollTop: 0, scrollHeight: 600, clientHeight: 600 }, rows: [], markers: [], active: null },
    ];
    for (const c of cases) {
      const el = area({ ...c.area, rows: c.rows });
      const got = measureMarkers(el, (id) => index.get(id) ?? -1);
      expect(got.markers, c.name).toEqual(c.markers);
      expect(got.activeId, c.name).toBe(c.active);
      el.remove();
    }
  });
});
