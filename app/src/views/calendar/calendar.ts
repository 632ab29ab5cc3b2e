// The activity calendar's pure parts: the window a view loads, moving between days, weeks and
// months, the rows turned into entries, the filters and the totals.
export type CalendarView = 'dayGridMonth' | 'timeGridWeek' | 'timeGridDay' | 'resourceTimeGridDay';

export interface CalendarRow {
  id?: number;
  eventId: string;
  sessionId: string;
  workspacePath: string;
  workspaceName?: string | null;
  status: string;
  timestamp: number;
  taskName?: string | null;
  sessionTitle?: string | null;
  completedAt?: number | null;
  duration?: number | null;
}

export interface CalendarEntry {
  id: string;
  sessionId: string;
  title: string;
  start: number;
  end: number;
  duration: number;
  status: 'in_progress' | 'completed' | 'pending';
  workspaceId: string;
  workspaceName: string;
  sessionTitle: string;
}

export interface Range {
  start: number;
  end: number;
}

const dayStart = (d: Date, offset = 0) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset);
const dayEnd = (d: Date, offset = 0) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset, 23, 59, 59, 999);

/** The rows one view of the selected date needs, in local time. */
export function loadWindow(view: CalendarView, date: Date): Range {
  if (view === 'timeGridDay' || view === 'resourceTimeGridDay') {
    return { start: dayStart(date).getTime(), end: dayEnd(date).getTime() };
  }
  if (view === 'timeGridWeek') return { start: dayStart(date, -3).getTime(), end: dayEnd(date, 3).getTime() };
  const first = new Date(date.getFullYear(), date.getMonth(), 1);
  const last = new Date(date.getFullYear(), date.getMonth() + 1, 0, 23, 59, 59, 999);
  return { start: first.getTime(), end: last.getTime() };
}

/** The same day `months` months on; a day the target month lacks becomes its last day. */
export function addMonths(date: Date, months: number): Date {
  const target = new Date(date.getFullYear(), date.getMonth() + months, 1, date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds());
  const last = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate();
  target.setDate(Math.min(date.getDate(), last));
  return target;
}

export function step(view: CalendarView, date: Date, dir: 1 | -1): Date {
  if (view === 'dayGridMonth') return addMonths(date, dir);
  const days = view === 'timeGridWeek' ? 7 : 1;
  const d = new Date(date);
  d.setDate(d.getDate() + dir * days);
  return d;
}

export interface WorkspaceLike {
  id: string;
  name: string;
  path: string;
}

export function toEntry(row: CalendarRow, workspaces: readonly WorkspaceLike[]): CalendarEntry {
  const ws = workspaces.find((w) => w.path === row.workspacePath);
  const title = row.taskName || row.sessionTitle || 'Task';
  return {
    id: row.eventId,
    sessionId: row.sessionId,
    title,
    start: row.timestamp,
    end: row.completedAt ?? row.timestamp + 60_000,
    duration: row.duration ? row.duration : 60_000,
    status: row.status === 'running' ? 'in_progress' : row.status === 'completed' ? 'completed' : 'pending',
    workspaceId: ws?.id ?? 'unknown',
    workspaceName: row.workspaceName || ws?.name || 'Unknown',
    sessionTitle: row.sessionTitle || title,
  };
}

/** Entries that overlap the range and belong to one of the chosen workspaces (none chosen: all). */
export function filterEntries(entries: readonly CalendarEntry[], range: Range, workspaceIds: readonly string[]) {
  const ids = new Set(workspaceIds);
  return entries.filter((e) => e.start <= range.end && e.end >= range.start && (ids.size === 0 || ids.has(e.workspaceId)));
}

export function statistics(entries: readonly CalendarEntry[]) {
  let totalTime = 0;
  let completedEvents = 0;
  let inProgressEvents = 0;
  for (const e of entries) {
    totalTime += e.duration;
    if (e.status === 'completed') completedEvents++;
    else if (e.status === 'in_progress') inProgressEvents++;
  }
  const totalEvents = entries.length;
  return { totalEvents, totalTime, avgDuration: totalEvents ? totalTime / totalEvents : 0, completedEvents, inProgressEvents };
}

export function formatDuration(ms: number): string {
  const m = Math.round(ms / 60_000);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r ? `${h}h ${r}m` : `${h}h`;
}

/** Day key (local) of a moment: the month grid groups entries by it. */
export const dayKey = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

/** Entries grouped by local day of their start, each day's in start order: one pass. */
export function groupByDay(entries: readonly CalendarEntry[]): Map<string, CalendarEntry[]> {
  const out = new Map<string, CalendarEntry[]>();
  for (const e of entries) {
    const k = dayKey(e.start);
    let list = out.get(k);
    if (!list) out.set(k, (list = []));
    list.push(e);
  }
  for (const list of out.values()) list.sort((a, b) => a.start - b.start);
  return out;
}

/** The 6x7 days of a month grid, weeks starting on Monday. */
export function monthGrid(date: Date): Date[] {
  const first = new Date(date.getFullYear(), date.getMonth(), 1);
  const lead = (first.getDay() + 6) % 7;
  return Array.from({ length: 42 }, (_, i) => new Date(first.getFullYear(), first.getMonth(), 1 - lead + i));
}

/** The header's label: year and month (with the day in day views) in the zh-CN form. */
export function dateLabel(view: CalendarView, date: Date): string {
  const opts: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'long' };
  if (view === 'timeGridDay' || view === 'resourceTimeGridDay') opts.day = 'numeric';
  return date.toLocaleDateString('zh-CN', opts);
}

/**
 * Events drawn in one day cell (a day of the month grid, a day's column of the week, a
 * workspace's column of the day) before the rest go behind the cell's "+n more" link.
 */
export const CELL_LIMIT: Record<CalendarView, number> = { dayGridMonth: 5, timeGridWeek: 5, timeGridDay: 10, resourceTimeGridDay: 10 };

/**
 * Whether events of one time slot may overlap in the view's time grid: in the week's narrow day
 * columns they do, so that each block keeps room for its times; a day view's columns are wide
 * enough to set them side by side.
 */
export const SLOT_OVERLAP: Record<CalendarView, boolean> = { dayGridMonth: true, timeGridWeek: true, timeGridDay: false, resourceTimeGridDay: false };

/** Height of one hour of the time grid, in px. */
export const HOUR_PX = 48;
/** The least height of an event block, in px. */
export const MIN_BLOCK_PX = 36;
const DAY_MS = 86_400_000;

export interface Placed {
  e: CalendarEntry;
  /** px from the column's midnight */
  top: number;
  height: number;
  /** its place among the events it overlaps, and how many share the width */
  lane: number;
  lanes: number;
}

/**
 * The blocks of one day's column: from the start's time of day (an event begun the day before
 * starts at midnight), as long as it lasts up to the day's end and at least MIN_BLOCK_PX high.
 * Events whose blocks overlap share the column's width side by side.
 */
export function placeInDay(entries: readonly CalendarEntry[], midnight: number): Placed[] {
  const px = HOUR_PX / 3_600_000;
  const full = 24 * HOUR_PX;
  const blocks = entries
    .filter((e) => e.start < midnight + DAY_MS && e.end >= midnight)
    .map((e) => {
      const from = (Math.max(e.start, midnight) - midnight) * px;
      const to = (Math.min(e.end, midnight + DAY_MS) - midnight) * px;
      const height = Math.max(MIN_BLOCK_PX, to - from);
      return { e, top: Math.min(from, full - MIN_BLOCK_PX), height, lane: 0, lanes: 1 };
    })
    .sort((a, b) => a.top - b.top || a.e.start - b.e.start || (a.e.id < b.e.id ? -1 : 1));
  // Greedy lanes within each run of blocks that overlap one another.
  let run: Placed[] = [];
  let lanesEnd: number[] = [];
  const close = () => {
    for (const p of run) p.lanes = lanesEnd.length;
    run = [];
    lanesEnd = [];
  };
  for (const b of blocks) {
    if (run.length && lanesEnd.every((end) => end <= b.top)) close();
    let lane = lanesEnd.findIndex((end) => end <= b.top);
    if (lane < 0) lane = lanesEnd.push(0) - 1;
    lanesEnd[lane] = b.top + b.height;
    b.lane = lane;
    run.push(b);
  }
  close();
  return blocks;
}

/**
 * A block's horizontal place in its column, in percent. Side by side, each of n lanes has 1/n of
 * the width. Overlapping, each block but the last lane's is twice as wide, so a later block
 * (drawn above it) hides at most half of an earlier one.
 */
export function blockBox(p: Pick<Placed, 'lane' | 'lanes'>, overlap: boolean): { left: number; width: number } {
  const share = 100 / p.lanes;
  const left = p.lane * share;
  if (!overlap || p.lane === p.lanes - 1) return { left, width: share };
  return { left, width: Math.min(2 * share, 100 - left) };
}

/** Where the time grid opens: an hour before now, in px from midnight. */
export function scrollTopForNow(now: Date): number {
  return (Math.max(0, now.getHours() - 1) + now.getMinutes() / 60) * HOUR_PX;
}

/** An event's time range: one date when it starts and ends on the same day. */
export function rangeText(start: number, end: number, locale: string): string {
  const a = new Date(start);
  const b = new Date(end);
  const time = (d: Date) => d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const date = (d: Date) => d.toLocaleDateString(locale);
  if (dayKey(start) === dayKey(end)) return `${date(a)} ${time(a)} - ${time(b)}`;
  return `${date(a)} ${time(a)} - ${date(b)} ${time(b)}`;
}
