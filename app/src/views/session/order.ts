// Orders of the session lists: ids by the platform's locale-aware comparison, sessions newest
// first.
import type { SessionRecord } from './types';

const collator = new Intl.Collator();
export const compareIds = (a: string, b: string) => collator.compare(a, b);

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
