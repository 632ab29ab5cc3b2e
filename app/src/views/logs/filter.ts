// The logs tab's filters, its size text and a line filter for large files that gives the page
// back between slices so typing stays responsive.
import type { LogRecord } from '../../logs/logger';

export type LevelFilter = 'all' | 'error' | 'warn' | 'info' | 'debug' | 'trace';

export function filterRecords(records: readonly LogRecord[], level: LevelFilter, search: string): LogRecord[] {
  const q = search.trim().toLowerCase();
  return records.filter((r) => {
    if (level !== 'all' && r.level !== level) return false;
    if (!q) return true;
    return r.message.toLowerCase().includes(q) || JSON.stringify(r.context ?? {}).toLowerCase().includes(q);
  });
}

export function lineMatches(line: string, level: LevelFilter, q: string): boolean {
  if (level !== 'all' && !line.toLowerCase().includes(level)) return false;
  return !q || line.toLowerCase().includes(q);
}

/** Line indexes that pass, computed in slices; resolves null when `cancelled()` turns true. */
export async function filterLinesSliced(
  lines: readonly string[],
  level: LevelFilter,
  search: string,
  cancelled: () => boolean,
  slice = 20_000,
): Promise<number[] | null> {
  const q = search.trim().toLowerCase();
  if (level === 'all' && !q) return lines.map((_, i) => i);
  const out: number[] = [];
  for (let start = 0; start < lines.length; start += slice) {
    const end = Math.min(lines.length, start + slice);
    for (let i = start; i < end; i++) if (lineMatches(lines[i], level, q)) out.push(i);
    if (end < lines.length) {
      await new Promise((r) => setTimeout(r, 0));
      if (cancelled()) return null;
    }
  }
  return cancelled() ? null : out;
}

/**
 * A file's lines read `chunk` lines at a time. Each answer is parsed whole on the page's thread,
 * so a large file read in one answer would hold the page for seconds; in pieces the page runs
 * between them. A piece of 5,000 lines (about half a megabyte of a typical log) is parsed and
 * split well within a frame budget of tens of milliseconds; the program finds each piece where
 * the previous one ended, so more pieces cost little. Resolves null when `cancelled()` turns true.
 */
export async function readLinesInPieces(
  read: (offset: number, limit: number) => Promise<string>,
  cancelled: () => boolean,
  chunk = 5_000,
): Promise<string[] | null> {
  const out: string[] = [];
  for (let offset = 0; ; offset += chunk) {
    const text = await read(offset, chunk);
    if (cancelled()) return null;
    const part = text === '' ? [] : text.split('\n');
    for (const line of part) out.push(line);
    if (part.length < chunk) return out;
  }
}

export function splitLines(text: string): string[] {
  if (!text) return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export function lineTone(line: string): 'error' | 'warn' | 'info' | 'debug' | null {
  const u = line.toUpperCase();
  if (u.includes('ERROR')) return 'error';
  if (u.includes('WARN')) return 'warn';
  if (u.includes('INFO')) return 'info';
  if (u.includes('DEBUG')) return 'debug';
  return null;
}

export function formatLogSize(n: number): string {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  return `${(n / 1024 ** i).toFixed(2)} ${units[i]}`;
}
