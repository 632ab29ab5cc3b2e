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
