// Orders of the session lists: ids in the order they were made, sessions newest first.
import type { SessionRecord } from '../../lib/session-types';

const collator = new Intl.Collator();

// The program names what it streams "<kind>-<ms>-<n>": the time of the piece, then a counter of
// the session's stream. Several pieces often share a millisecond, and their counters pass 9.
const STREAM_ID = /^(.*)-(\d+)-(\d+|[^-]*)$/;

/** Compares two runs of digits as numbers, however long. */
function compareDigits(a: string, b: string): number {
  const x = a.replace(/^0+(?=\d)/, '');
  const y = b.replace(/^0+(?=\d)/, '');
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

/**
 * The order ids were made in: ids of the program's "<kind>-<ms>-<n>" form by their time, then by
 * their counter as a number; any other pair by the platform's locale-aware comparison.
 */
export function compareIds(a: string, b: string): number {
  const x = STREAM_ID.exec(a);
  const y = x ? STREAM_ID.exec(b) : null;
  if (!x || !y || x[1] !== y[1]) return collator.compare(a, b);
  const byTime = compareDigits(x[2], y[2]);
  if (byTime !== 0) return byTime;
  const numeric = /^\d+$/;
  if (numeric.test(x[3]) && numeric.test(y[3])) return compareDigits(x[3], y[3]);
  return collator.compare(x[3], y[3]);
}

const timeOf = (s: SessionRecord) => (typeof s.updatedAt === 'number' ? s.updatedAt : typeof s.createdAt === 'number' ? s.createdAt : 0);

export function compareSessions(a: SessionRecord, b: SessionRecord): number {
  const d = timeOf(b) - timeOf(a);
  return d !== 0 ? d : compareIds(a.id, b.id);
}

export const sortSessions = (list: SessionRecord[]) => [...list].sort(compareSessions);

/** Inserts or replaces by id, keeping the array sorted by id (a replaced item keeps its place). */
export function upsertById<T extends { id: string }>(list: readonly T[], item: T): T[] {
  const at = list.findIndex((x) => x.id === item.id);
  if (at >= 0) {
    const next = list.slice();
    next[at] = item;
    return next;
  }
  // Streams append in id order: look from the end.
  let i = list.length;
  while (i > 0 && compareIds(list[i - 1].id, item.id) > 0) i--;
  const next = list.slice();
  next.splice(i, 0, item);
  return next;
}
