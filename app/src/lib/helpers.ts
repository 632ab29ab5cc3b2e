// Pure helpers most screens share.
import { hasBridge } from '../ipc/bridge';
import { getLanguage, type Language } from './i18n';

export type ModelRef = { modelID: string };
export type RunMode = 'host' | 'client';

export const MODE_PREF_KEY = 'velka.modePref';
export const LEGACY_MODE_PREF_KEY = 'sorvanti_mode_pref';

/** The program is behind the page: the window's bridge, or the loopback one of --serve. */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && hasBridge();
}

// Read once: the browser's answer does not change while the page runs, and asking it took a few
// microseconds, which a filter over thousands of session folders paid on every row.
let windowsPlatform: boolean | undefined;
export function isWindowsPlatform(): boolean {
  if (typeof navigator === 'undefined') return false;
  if (windowsPlatform === undefined) {
    const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
    const platform = nav.userAgentData?.platform ?? nav.platform ?? '';
    windowsPlatform = /windows/i.test(platform) || /windows/i.test(nav.userAgent ?? '');
  }
  return windowsPlatform;
}

export function readModePref(): RunMode | null {
  if (typeof window === 'undefined') return null;
  try {
    const v = localStorage.getItem(MODE_PREF_KEY) ?? localStorage.getItem(LEGACY_MODE_PREF_KEY);
    if (v !== 'host' && v !== 'client') return null;
    try {
      localStorage.setItem(MODE_PREF_KEY, v);
    } catch {
      // kept in the legacy key only
    }
    return v;
  } catch {
    return null;
  }
}

export function saveModePref(mode: RunMode): void {
  try {
    localStorage.setItem(MODE_PREF_KEY, mode);
    localStorage.setItem(LEGACY_MODE_PREF_KEY, mode);
  } catch {
    // not remembered
  }
}

export function clearModePref(): void {
  try {
    localStorage.removeItem(MODE_PREF_KEY);
    localStorage.removeItem(LEGACY_MODE_PREF_KEY);
  } catch {
    // nothing to clear
  }
}

// Key names whose values never reach a display or a log line.
const SECRET_KEY_PARTS = [
  'api_key',
  'apikey',
  'access_token',
  'refresh_token',
  'token',
  'authorization',
  'cookie',
  'secret',
  'password',
  'passwd',
  'credential',
  'private_key',
];
export const REDACTED = '[redacted]';

export function isSecretKey(key: string): boolean {
  const k = key.toLowerCase();
  return k === 'reasoningencryptedcontent' || SECRET_KEY_PARTS.some((part) => k.includes(part));
}

/** A {name, value} pair (an environment entry, a header) whose name looks secret. */
function isSecretPair(v: Record<string, unknown>): boolean {
  return typeof v.name === 'string' && 'value' in v && isSecretKey(v.name);
}

/** A copy of a value with every secret-looking member replaced by "[redacted]"; repeated
 *  objects become "<circular>". */
export function redact(value: unknown): unknown {
  const seen = new Set<object>();
  const walk = (v: unknown): unknown => {
    if (typeof v !== 'object' || v === null) return v;
    if (seen.has(v)) return '<circular>';
    seen.add(v);
    if (Array.isArray(v)) return v.map(walk);
    if (typeof (v as { toJSON?: unknown }).toJSON === 'function') return v;
    const obj = v as Record<string, unknown>;
    const secretPair = isSecretPair(obj);
    const out: Record<string, unknown> = {};
    for (const [k, inner] of Object.entries(obj)) {
      out[k] = isSecretKey(k) || (secretPair && k === 'value') ? REDACTED : walk(inner);
    }
    return out;
  };
  return walk(value);
}

export function safeStringify(value: unknown): string {
  const seen = new Set<object>();
  try {
    const text = JSON.stringify(
      value,
      function (this: unknown, key: string, v: unknown) {
        if (key !== '' && isSecretKey(key)) return REDACTED;
        if (key === 'value' && this && typeof this === 'object' && isSecretPair(this as Record<string, unknown>)) {
          return REDACTED;
        }
        if (typeof v === 'object' && v !== null) {
          if (seen.has(v)) return '<circular>';
          seen.add(v);
        }
        return v;
      },
      2,
    );
    return text === undefined ? String(text) : text;
  } catch {
    return '<unserializable>';
  }
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (i < units.length - 1 && n >= 1024 ** (i + 1)) i++;
  const v = n / 1024 ** i;
  const text = i === 0 ? String(Math.round(v)) : v.toFixed(1).replace(/\.0$/, '');
  return `${text} ${units[i]}`;
}

export function normalizeDirectoryPath(path: string | null | undefined): string {
  const trimmed = (path ?? '').trim();
  if (trimmed === '') return '';
  let p = trimmed.replace(/\\/g, '/').replace(/\/+$/, '');
  if (p === '') p = '/';
  return isWindowsPlatform() ? p.toLowerCase() : p;
}

// The texts of relativeTime in each interface language.
const RELATIVE: Record<Language, { now: string; s: string; m: string; h: string }> = {
  en: { now: 'just now', s: '{n}s ago', m: '{n}m ago', h: '{n}h ago' },
  zh: { now: '刚刚', s: '{n} 秒前', m: '{n} 分钟前', h: '{n} 小时前' },
};

/** The time since `ms` in the interface language (the current one unless told). */
export function relativeTime(ms: number, now: number = Date.now(), lang: Language = getLanguage()): string {
  const words = RELATIVE[lang] ?? RELATIVE.en;
  const d = now - ms;
  const n = (unit: number) => String(Math.max(1, Math.round(d / unit)));
  if (d < 0) return words.now;
  if (d < 60_000) return words.s.replace('{n}', n(1000));
  if (d < 3_600_000) return words.m.replace('{n}', n(60_000));
  if (d < 86_400_000) return words.h.replace('{n}', n(3_600_000));
  return new Date(ms).toLocaleDateString();
}

const CACHE_MARKERS = ['.cache/dovuduvo', 'library/caches/dovuduvo', 'appdata/local/dovuduvo', 'fetch_jwks.js', 'dovuduvo cache'];
export const CACHE_HINT = 'DovuDuvo cache looks corrupted. Use Repair cache in Settings to rebuild it.';

export function withCacheHint(message: string): string {
  const m = message.toLowerCase();
  if (m.includes('enoent') && CACHE_MARKERS.some((marker) => m.includes(marker))) {
    return `${message}\n\n${CACHE_HINT}`;
  }
  return message;
}

export function parseModelRef(text: string | null | undefined): ModelRef | null {
  if (!text || text.trim() === '') return null;
  let t = text.trim();
  const slash = t.indexOf('/');
  if (slash >= 0) t = t.slice(slash + 1);
  return t === '' ? null : { modelID: t };
}

export const sameModelRef = (a: ModelRef | null | undefined, b: ModelRef | null | undefined) =>
  !!a && !!b && a.modelID === b.modelID;
export const modelRefId = (ref: ModelRef) => ref.modelID;

/** The text of a failure: its message when it has one, else its display form. */
export function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return safeStringify(error);
}
