// Failures reach the page as plain texts (the program's own words) or as Error objects.
import { safeStringify, withCacheHint } from './helpers';

/** The words of a failure: an Error's message, a text as it is, anything else as JSON. */
export function messageOf(e: unknown, fallback = 'Unknown error'): string {
  if (e instanceof Error) return e.message || fallback;
  if (typeof e === 'string') return e.trim() === '' ? fallback : e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message || fallback;
  }
  if (e === undefined || e === null) return fallback;
  return safeStringify(e);
}

export const bannerText = (e: unknown, fallback?: string) => withCacheHint(messageOf(e, fallback));

/** Rejects with "Timed out waiting for <label>" when the limit passes first; the timer is always cleared. */
export function withTimeout<T>(promise: Promise<T>, ms: number, label: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Timed out waiting for ${label}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
