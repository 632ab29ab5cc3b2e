import { describe, expect, test } from 'vitest';
import { createRoot, createSignal } from 'solid-js';
import { addMonths, blockBox, filterEntries, formatDuration, groupByDay, loadWindow, monthGrid, placeInDay, rangeText, scrollTopForNow, statistics, step, toEntry } from './calendar';
import { createCalendarState } from './store';

const waitFor = async (cond: () => boolean, ms = 2000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
};

describe('moving by months', () => {
  test.each([
    [new Date(2025, 0, 31), 1, new Date(2025, 1, 28)],
    [new Date(2024, 0, 31), 1, new Date(2024, 1, 29)],
    [new Date(2025, 2, 31), -1, new Date(2025, 1, 28)],
    [new Date(2025, 4, 31), 1, new Date(2025, 5, 30)],
    [new Date(2025, 11, 31), 1, new Date(2026, 0, 31)],
    [new Date(2025, 0, 15), -1, new Date(2024, 11, 15)],
  ])('%s by %i -> %s', (from, n, want) => {
    expect(addMonths(from, n).getTime()).toBe(want.getTime());
  });
  test('from Jan 31st, Next twice in the month view reaches March (not skipping February)', () => {
    const feb = step('dayGridMonth', new Date(2025, 0, 31), 1);
    expect(feb.getMonth()).toBe(1);
    expect(step('dayGridMonth', feb, 1).getMonth()).toBe(2);
  });
  test('week and day steps', () => {
    expect(step('timeGridWeek', new Date(2025, 0, 30), 1).getTime()).toBe(new Date(2025, 1, 6).getTime());
    expect(step('resourceTimeGridDay', new Date(2025, 0, 1), -1).getTime()).toBe(new Date(2024, 11, 31).getTime());
  });
});

describe('windows and entries', () => {
  test('load window per view', () => {
    const d = new Date(2025, 1, 10, 15);
    expect(loadWindow('dayGridMonth', d)).toEqual({ start: new Date(2025, 1, 1).getTime(), end: new Date(2025, 1, 28, 23, 59, 59, 999).getTime() });
    expect(loadWindow('timeGridWeek', d)).toEqual({ start: new Date(2025, 1, 7).getTime(), end: new Date(2025, 1, 13, 23, 59, 59, 999).getTime() });
    expect(loadWindow('timeGridDay', d)).toEqual({ start: new Date(2025, 1, 10).getTime(), end: new Date(2025, 1, 10, 23, 59, 59, 999).getTime() });
  });
  test('row mapping', () => {
    const ws = [{ id: 'w1', name: 'Alpha', path: '/a' }];
    const e = toEntry({ eventId: 'e', sessionId: 's', workspacePath: '/a', status: 'running', timestamp: 1000, duration: 0 }, ws);
    expect(e).toMatchObject({ title: 'Task', end: 61_000, duration: 60_000, status: 'in_progress', workspaceId: 'w1', workspaceName: 'Alpha' });
    const f = toEntry({ eventId: 'f', sessionId: 's', workspacePath: '/a/', status: 'x', timestamp: 0, taskName: 'T', completedAt: 5 }, ws);
    expect(f).toMatchObject({ title: 'T', end: 5, status: 'pending', workspaceId: 'unknown', workspaceName: 'Unknown' });
  });
  test('filters, totals, durations, grid', () => {
    const base = { sessionId: 's', title: 't', sessionTitle: 't', workspaceName: 'w', duration: 90 * 60_000 };
    const es = [
      { ...base, id: '1', start: 10, end: 20, status: 'completed' as const, workspaceId: 'a' },
      { ...base, id: '2', start: 30, end: 40, status: 'in_progress' as const, workspaceId: 'b' },
    ];
    expect(filterEntries(es, { start: 15, end: 35 }, []).length).toBe(2);
    expect(filterEntries(es, { start: 21, end: 29 }, []).length).toBe(0);
    expect(filterEntries(es, { start: 0, end: 99 }, ['b']).map((e) => e.id)).toEqual(['2']);
    expect(statistics(es)).toEqual({ totalEvents: 2, totalTime: 180 * 60_000, avgDuration: 90 * 60_000, completedEvents: 1, inProgressEvents: 1 });
    expect(formatDuration(90 * 60_000)).toBe('1h 30m');
    expect(formatDuration(120_000)).toBe('2m');
    expect(formatDuration(120 * 60_000)).toBe('2h');
    expect(monthGrid(new Date(2025, 1, 10))[0].getTime()).toBe(new Date(2025, 0, 27).getTime());
    expect(groupByDay(es).size).toBe(1);
  });
});

describe('calendar state', () => {
  function setup(nowRef: { now: Date }) {
    const calls: { start: number; end: number }[] = [];
    let rows: unknown[] = [];
    const state = createRoot(() =>
      createCalendarState({
        query: async (start, end) => {
          calls.push({ start, end });
          return rows;
        },
        workspaces: () => [{ id: 'w', name: 'W', path: '/w' }],
        now: () => nowRef.now,
      }),
    );
    return { state, calls, setRows: (r: unknown[]) => (rows = r) };
  }

  test('the range is computed when shown, not at start-up', async () => {
    const clock = { now: new Date(2025, 0, 10, 12) };
    const { state, calls, setRows } = setup(clock);
    expect(calls.length).toBe(0); // nothing loads before it is shown
    // Two months later the calendar is opened: a turn of that day shows.
    clock.now = new Date(2025, 2, 20, 12);
    const turn = new Date(2025, 2, 20, 11).getTime();
    setRows([{ eventId: 'e1', sessionId: 's', workspacePath: '/w', status: 'completed', timestamp: turn, completedAt: turn + 5000 }]);
    state.show();
    await waitFor(() => state.loads() === 1);
    expect(calls[0]).toEqual(loadWindow('timeGridWeek', clock.now));
    expect(state.events().map((e) => e.id)).toEqual(['e1']);
  });

  test('a session status change reloads while open, not while closed', async () => {
    const clock = { now: new Date(2025, 0, 10, 12) };
    const { state, calls, setRows } = setup(clock);
    state.sessionStatusChanged();
    expect(calls.length).toBe(0);
    state.show();
    await waitFor(() => state.loads() === 1);
    expect(state.events()).toEqual([]);
    setRows([{ eventId: 'e2', sessionId: 's', workspacePath: '/w', status: 'running', timestamp: clock.now.getTime() }]);
    state.sessionStatusChanged();
    await waitFor(() => state.loads() === 2);
    expect(state.events().map((e) => e.status)).toEqual(['in_progress']);
    state.hide();
    state.sessionStatusChanged();
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.length).toBe(2);
  });

  test('rows loaded before the workspaces arrive find their workspace once they do', async () => {
    // The registry answers after the calendar's first load (a slow start): the row must not stay
    // "unknown", or View Session cannot find its workspace.
    const clock = { now: new Date(2025, 0, 10, 12) };
    const [workspaces, setWorkspaces] = createSignal<{ id: string; name: string; path: string }[]>([]);
    const turn = clock.now.getTime() - 3_600_000;
    const state = createRoot(() =>
      createCalendarState({
        query: async () => [{ eventId: 'e3', sessionId: 's', workspacePath: '/w', status: 'completed', timestamp: turn }],
        workspaces,
        now: () => clock.now,
      }),
    );
    state.show();
    await waitFor(() => state.loads() === 1);
    expect(state.events().map((e) => e.workspaceId)).toEqual(['unknown']);
    setWorkspaces([{ id: 'w', name: 'W', path: '/w' }]);
    expect(state.events().map((e) => [e.workspaceId, e.workspaceName])).toEqual([['w', 'W']]);
  });

  test('reopened, it keeps the date moved to, the view, the filter and the chosen event, and loads that window', async () => {
    const clock = { now: new Date(2025, 4, 14, 12) };
    const { state, calls } = setup(clock);
    state.show();
    await waitFor(() => state.loads() === 1);
    state.setView('dayGridMonth');
    await waitFor(() => state.loads() === 2);
    state.goToPrev();
    await waitFor(() => state.loads() === 3);
    state.setSelectedWorkspaceIds(['w']);
    state.setSelectedEventId('e1');
    state.hide();
    // A day later the calendar is opened again.
    clock.now = new Date(2025, 4, 15, 9);
    state.show();
    await waitFor(() => state.loads() === 4);
    expect([state.selectedDate().getFullYear(), state.selectedDate().getMonth(), state.selectedDate().getDate()]).toEqual([2025, 3, 14]);
    expect(state.view()).toBe('dayGridMonth');
    expect(state.selectedWorkspaceIds()).toEqual(['w']);
    expect(state.selectedEventId()).toBe('e1');
    expect(calls[3]).toEqual(loadWindow('dayGridMonth', new Date(2025, 3, 14)));
  });

  test('moving between months reloads that month\'s window', async () => {
    const clock = { now: new Date(2025, 0, 31, 12) };
    const { state, calls } = setup(clock);
    state.setView('dayGridMonth');
    state.show();
    await waitFor(() => state.loads() === 1);
    state.goToNext();
    await waitFor(() => state.loads() === 2);
    expect(state.selectedDate().getDate()).toBe(28);
    expect(calls[1]).toEqual(loadWindow('dayGridMonth', new Date(2025, 1, 1)));
  });
});

describe('the time grid', () => {
  const at = (h: number, m = 0) => new Date(2026, 2, 4, h, m).getTime();
  const midnight = new Date(2026, 2, 4).getTime();
  const entry = (id: string, start: number, end: number) =>
    ({ id, sessionId: 's', title: id, start, end, duration: end - start, status: 'completed', workspaceId: 'w', workspaceName: 'W', sessionTitle: 's' }) as const;

  test.each([
    ['an hour at 09:00', [entry('a', at(9), at(10))], [['a', 9 * 48, 48, 0, 1]]],
    ['a minute is still 36 px high', [entry('a', at(9), at(9, 1))], [['a', 9 * 48, 36, 0, 1]]],
    ['begun the day before: from midnight', [entry('a', at(-1), at(1))], [['a', 0, 48, 0, 1]]],
    ['late in the day: kept inside the column', [entry('a', at(23, 59), at(23, 59) + 60_000)], [['a', 24 * 48 - 36, 36, 0, 1]]],
    [
      'two that overlap share the width; the next one alone has it whole',
      [entry('a', at(9), at(10)), entry('b', at(9, 30), at(10, 30)), entry('c', at(11), at(12))],
      [['a', 9 * 48, 48, 0, 2], ['b', 9.5 * 48, 48, 1, 2], ['c', 11 * 48, 48, 0, 1]],
    ],
    ['another day: not in this column', [entry('a', at(25), at(26))], []],
  ] as const)('%s', (_n, entries, expected) => {
    const placed = placeInDay(entries as never, midnight).map((p) => [p.e.id, p.top, p.height, p.lane, p.lanes]);
    expect(placed).toEqual(expected);
  });

  test.each([
    ['alone: the whole width, either way', { lane: 0, lanes: 1 }, { left: 0, width: 100 }, { left: 0, width: 100 }],
    ['first of two', { lane: 0, lanes: 2 }, { left: 0, width: 50 }, { left: 0, width: 100 }],
    ['last of two: its own share', { lane: 1, lanes: 2 }, { left: 50, width: 50 }, { left: 50, width: 50 }],
    ['second of five: twice its share', { lane: 1, lanes: 5 }, { left: 20, width: 20 }, { left: 20, width: 40 }],
    ['fourth of five: never past the edge', { lane: 3, lanes: 5 }, { left: 60, width: 20 }, { left: 60, width: 40 }],
  ] as const)('a block beside others, %s', (_n, p, sideBySide, overlapping) => {
    expect(blockBox(p, false)).toEqual(sideBySide);
    expect(blockBox(p, true)).toEqual(overlapping);
  });

  test('opens an hour before now; a range on one day names the date once', () => {
    expect(scrollTopForNow(new Date(2026, 2, 4, 14, 30))).toBe(13.5 * 48);
    expect(scrollTopForNow(new Date(2026, 2, 4, 0, 30))).toBe(0.5 * 48);
    expect(rangeText(at(9, 5), at(10, 15), 'en-US')).toBe('3/4/2026 09:05 - 10:15');
    expect(rangeText(at(0), at(0, 45), 'en-US')).toBe('3/4/2026 00:00 - 00:45');
    expect(rangeText(at(23), at(25), 'en-US')).toBe('3/4/2026 23:00 - 3/5/2026 01:00');
  });
});
