// The scheduler tab's pure parts: the records it shows, its three sections, the editor's number
// fields, the cron expression the program will store and the next run it will fire.
import type { WorkspaceRef } from '../../lib/registry-workspaces';

export type Frequency = 'daily' | 'weekly' | 'monthly';

export interface ScheduleConfig {
  frequency: Frequency;
  timeHour: number;
  timeMinute: number;
  weekdays?: number[];
  dayOfMonth?: number;
}

export interface ScheduledTask extends ScheduleConfig {
  id: string;
  name: string;
  workspaceId: string;
  workspacePath?: string;
  workspaceName?: string;
  userPrompt: string;
  retryEnabled: boolean;
  retryCount: number;
  status: 'active' | 'paused' | 'failed' | string;
  executionStatus?: string;
  cronExpression?: string;
  nextRunAt?: number | null;
  read?: boolean;
}

export interface TaskInstance {
  id: string;
  taskId: string;
  instanceName: string;
  status: 'running' | 'success' | 'failed' | string;
  triggerType?: string;
  sessionId?: string | null;
  startedAt: number;
  completedAt?: number | null;
  errorMessage?: string | null;
  configSnapshot?: { userPrompt?: string; workspaceId?: string; workspacePath?: string } | null;
}

/** Active and paused tasks first (the schedule), then the failed ones, which stay manageable. */
export function taskSections(tasks: readonly ScheduledTask[]) {
  return {
    scheduled: tasks.filter((t) => t.status === 'active' || t.status === 'paused'),
    failed: tasks.filter((t) => t.status === 'failed'),
  };
}

export function runSections(runs: readonly TaskInstance[]) {
  const inProgress = runs.filter((r) => r.status === 'running').sort((a, b) => b.startedAt - a.startedAt);
  const doneAt = (r: TaskInstance) => r.completedAt ?? r.startedAt;
  const completed = runs
    .filter((r) => r.status === 'success' || r.status === 'failed')
    .sort((a, b) => doneAt(b) - doneAt(a));
  return { inProgress, completed };
}

export const FIELD_BOUNDS = {
  hour: [0, 23],
  minute: [0, 59],
  dayOfMonth: [1, 31],
  retryCount: [1, 10],
} as const;
export type NumberField = keyof typeof FIELD_BOUNDS;

/** A typed field value as a whole number within the field's bounds, else null (refused). */
export function readBounded(text: string | number, field: NumberField): number | null {
  const s = String(text).trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  const [lo, hi] = FIELD_BOUNDS[field];
  return n >= lo && n <= hi ? n : null;
}

/** The six-field expression, seconds first, as the program builds it. */
export function cronExpression(c: ScheduleConfig): string {
  const head = `0 ${c.timeMinute} ${c.timeHour}`;
  if (c.frequency === 'weekly') {
    const days = [...(c.weekdays ?? [])].sort((a, b) => a - b);
    return `${head} * * ${days.length ? days.join(',') : '*'}`;
  }
  if (c.frequency === 'monthly') return `${head} ${c.dayOfMonth || 1} * *`;
  return `${head} * * *`;
}

/**
 * The first local moment strictly after `now` that matches every field of the schedule: its
 * time of day, its weekdays (weekly) and its day of month (monthly; a month without that day is
 * skipped, as the program's cron does). Null when nothing matches within five years.
 */
export function nextRun(c: ScheduleConfig, now: Date): Date | null {
  const days = c.frequency === 'weekly' && c.weekdays && c.weekdays.length ? new Set(c.weekdays) : null;
  const dom = c.frequency === 'monthly' ? c.dayOfMonth || 1 : null;
  for (let i = 0; i < 366 * 5 + 2; i++) {
    const candidate = new Date(now.getFullYear(), now.getMonth(), now.getDate() + i, c.timeHour, c.timeMinute, 0, 0);
    if (candidate.getTime() <= now.getTime()) continue;
    if (days && !days.has(candidate.getDay())) continue;
    if (dom !== null && candidate.getDate() !== dom) continue;
    return candidate;
  }
  return null;
}

/** 2025/01/31 09:05, whatever the interface language. */
export function formatRunTime(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export interface EditorFields {
  name: string;
  workspaceId: string;
  prompt: string;
  frequency: Frequency;
  hour: string;
  minute: string;
  weekdays: number[];
  dayOfMonth: string;
  retryEnabled: boolean;
  retryCount: string;
}

export const defaultFields = (workspaceId: string): EditorFields => ({
  name: '',
  workspaceId,
  prompt: '',
  frequency: 'daily',
  hour: '9',
  minute: '0',
  weekdays: [1, 2, 3, 4, 5],
  dayOfMonth: '1',
  retryEnabled: true,
  retryCount: '3',
});

export function fieldsFromTask(t: ScheduledTask): EditorFields {
  return {
    name: t.name,
    workspaceId: t.workspaceId,
    prompt: t.userPrompt,
    frequency: t.frequency,
    hour: String(t.timeHour),
    minute: String(t.timeMinute),
    weekdays: t.weekdays ?? [1, 2, 3, 4, 5],
    dayOfMonth: String(t.dayOfMonth ?? 1),
    retryEnabled: t.retryEnabled,
    retryCount: String(t.retryCount),
  };
}

export function toggleWeekday(days: readonly number[], day: number): number[] {
  return days.includes(day) ? days.filter((d) => d !== day) : [...days, day].sort((a, b) => a - b);
}

/** Which fields refuse their value; empty when the editor may send. */
export function invalidFields(f: EditorFields): NumberField[] {
  const bad: NumberField[] = [];
  if (readBounded(f.hour, 'hour') === null) bad.push('hour');
  if (readBounded(f.minute, 'minute') === null) bad.push('minute');
  if (f.frequency === 'monthly' && readBounded(f.dayOfMonth, 'dayOfMonth') === null) bad.push('dayOfMonth');
  if (f.retryEnabled && readBounded(f.retryCount, 'retryCount') === null) bad.push('retryCount');
  return bad;
}

export function scheduleOf(f: EditorFields): ScheduleConfig | null {
  const h = readBounded(f.hour, 'hour');
  const m = readBounded(f.minute, 'minute');
  if (h === null || m === null) return null;
  const c: ScheduleConfig = { frequency: f.frequency, timeHour: h, timeMinute: m };
  if (f.frequency === 'weekly') c.weekdays = [...f.weekdays];
  if (f.frequency === 'monthly') {
    const d = readBounded(f.dayOfMonth, 'dayOfMonth');
    if (d === null) return null;
    c.dayOfMonth = d;
  }
  return c;
}

/** The create input, keys in the program's order; null while a field is refused or empty. */
export function buildCreateInput(f: EditorFields, workspaces: readonly WorkspaceRef[]): Record<string, unknown> | null {
  const ws = workspaces.find((w) => w.id === f.workspaceId);
  const c = scheduleOf(f);
  if (!ws || !c || invalidFields(f).length || !f.name.trim() || !f.prompt.trim()) return null;
  const input: Record<string, unknown> = {
    name: f.name.trim(),
    workspaceId: ws.id,
    workspacePath: ws.path,
    workspaceName: ws.displayName || ws.name,
    userPrompt: f.prompt.trim(),
    frequency: c.frequency,
    timeHour: c.timeHour,
    timeMinute: c.timeMinute,
  };
  if (c.weekdays) input.weekdays = c.weekdays;
  if (c.dayOfMonth !== undefined) input.dayOfMonth = c.dayOfMonth;
  input.retryEnabled = f.retryEnabled;
  input.retryCount = f.retryEnabled ? (readBounded(f.retryCount, 'retryCount') as number) : readBounded(f.retryCount, 'retryCount') ?? 3;
  return input;
}

/**
 * The updates of an edit. The program keeps a task's workspace, so an edit never offers another
 * one (the editor shows it fixed) and the updates carry no workspace.
 */
export function buildUpdates(f: EditorFields, workspaces: readonly WorkspaceRef[]): Record<string, unknown> | null {
  const input = buildCreateInput(f, workspaces);
  if (!input) return null;
  const keys = ['name', 'userPrompt', 'frequency', 'timeHour', 'timeMinute', 'weekdays', 'dayOfMonth', 'retryEnabled', 'retryCount'];
  const out: Record<string, unknown> = {};
  for (const k of keys) if (k in input) out[k] = input[k];
  return out;
}
