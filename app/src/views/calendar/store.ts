// The activity calendar's state. The loaded window and the display range both follow the view
// and the selected date as they are when shown (never a range fixed at start-up); while the
// calendar is open a session's status change reloads it. Closing and reopening keeps the view,
// the date, the workspace filter and the chosen event.
import { createEffect, createMemo, createSignal, on, untrack } from 'solid-js';
import * as ipc from '../../ipc/ipc-api';
import { filterEntries, loadWindow, statistics, step, toEntry, type CalendarEntry, type CalendarRow, type CalendarView, type WorkspaceLike } from './calendar';

export interface CalendarDeps {
  query: (start: number, end: number, paths: string[] | null) => Promise<unknown[]>;
  workspaces: () => readonly WorkspaceLike[];
  now?: () => Date;
}

export const ipcCalendarQuery = (start: number, end: number, paths: string[] | null) =>
  ipc.calendarQueryEvents(start, end, paths);

export function createCalendarState(deps: CalendarDeps) {
  const now = deps.now ?? (() => new Date());
  const [open, setOpen] = createSignal(false);
  const [view, setView] = createSignal<CalendarView>('timeGridWeek');
  const [selectedDate, setSelectedDate] = createSignal(now());
  const [selectedWorkspaceIds, setSelectedWorkspaceIds] = createSignal<string[]>([]);
  const [selectedEventId, setSelectedEventId] = createSignal<string | null>(null);
  // The rows as loaded; they become entries against the workspaces as they are now, so rows
  // loaded before the registry arrived still find their workspace once it does.
  const [rows, setRows] = createSignal<CalendarRow[]>([]);
  const loaded = createMemo<CalendarEntry[]>(() => {
    const ws = deps.workspaces();
    return rows().map((r) => toEntry(r, ws));
  });
  const [loads, setLoads] = createSignal(0);
  let seq = 0;

  const range = createMemo(() => loadWindow(view(), selectedDate()));

  async function load() {
    const my = ++seq;
    const { start, end } = untrack(range);
    const paths = untrack(deps.workspaces).map((w) => w.path);
    try {
      const answer = (await deps.query(start, end, paths.length ? paths : null)) as CalendarRow[];
      if (my !== seq) return; // a newer load is under way
      setRows(answer);
      setLoads((n) => n + 1);
    } catch (e) {
      console.error('[CalendarState] Failed to load events from database:', e);
    }
  }

  createEffect(on([open, view, selectedDate], ([o]) => void (o && load())));

  const events = createMemo(() => filterEntries(loaded(), range(), selectedWorkspaceIds()));
  // For the developer console: what was loaded and what the filters kept.
  createEffect(
    on([loads, events], ([n, kept]) => {
      if (n === 0) return;
      const all = untrack(loaded).length;
      console.log('[CalendarState] Events loaded / after filters:', all, kept.length);
      if (all === 0) console.warn('[CalendarState] ⚠️ No events loaded from database! Calendar will be empty.');
      else if (kept.length === 0) console.warn('[CalendarState] ⚠️ All events were filtered out! Check date range and workspace filters.');
    }),
  );
  const stats = createMemo(() => statistics(events()));

  // The state is made when the page starts, which may be days before the calendar is first
  // opened: that first opening starts at the present. Later openings keep the date the user
  // moved to, as they keep the view and the filter.
  let shownBefore = false;

  return {
    open,
    show() {
      if (!shownBefore) setSelectedDate(now());
      shownBefore = true;
      setOpen(true);
    },
    hide: () => setOpen(false),
    view,
    setView,
    selectedDate,
    setSelectedDate,
    selectedWorkspaceIds,
    setSelectedWorkspaceIds,
    selectedEventId,
    setSelectedEventId,
    range,
    events,
    statistics: stats,
    loads,
    goToNext: () => setSelectedDate((d) => step(view(), d, 1)),
    goToPrev: () => setSelectedDate((d) => step(view(), d, -1)),
    goToToday: () => setSelectedDate(now()),
    /** A session's status changed: reload while open. */
    sessionStatusChanged() {
      if (open()) void load();
    },
    reload: load,
  };
}
export type CalendarState = ReturnType<typeof createCalendarState>;
