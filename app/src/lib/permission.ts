// Which option of a permission request answers the prompt's three buttons. The request names
// its own options; each carries its kind (allow_once, allow_always, reject_once, reject_always).
export type PermissionResponse = 'once' | 'always' | 'reject';

export interface PermissionOption {
  optionId: string;
  label?: string | null;
  description?: string | null;
  kind?: string | null;
  metadata?: { kind?: unknown; [key: string]: unknown } | null;
}

export interface PermissionRecord {
  id: string;
  sessionId: string;
  tool?: string | null;
  title?: string | null;
  options?: PermissionOption[];
  status: string;
  createdAt?: number;
  metadata?: Record<string, unknown> | null;
  receivedAt?: number;
}

/** The answer the page sends: an offered option id, or none for the cancelled outcome. */
export type PermissionAnswer = { optionId: string } | { cancelled: true };

export function optionKind(o: PermissionOption): string {
  if (typeof o.kind === 'string') return o.kind;
  const k = o.metadata?.kind;
  return typeof k === 'string' ? k : '';
}

const PREFERENCE: Record<PermissionResponse, string[]> = {
  once: ['allow_once', 'allow_always'],
  always: ['allow_always', 'allow_once'],
  reject: ['reject_once', 'reject_always'],
};

/**
 * The option the request offers for a response. "always" falls back to the request's one-time
 * allowance when it offers no lasting one (and the other way round); a denial without a
 * rejecting option is the cancelled outcome. Null when the request offers no allowance at all.
 */
export function chooseAnswer(record: Pick<PermissionRecord, 'options'>, response: PermissionResponse): PermissionAnswer | null {
  const options = record.options ?? [];
  for (const kind of PREFERENCE[response]) {
    const found = options.find((o) => optionKind(o) === kind);
    if (found) return { optionId: found.optionId };
  }
  if (response === 'reject') {
    const byPrefix = options.find((o) => optionKind(o).startsWith('reject'));
    return byPrefix ? { optionId: byPrefix.optionId } : { cancelled: true };
  }
  const allow = options.find((o) => optionKind(o).startsWith('allow'));
  return allow ? { optionId: allow.optionId } : null;
}

/** One pending request is named by its session and its request id together. */
export const permissionKey = (p: { sessionId: string; id: string }) => `${p.sessionId}\u0000${p.id}`;
