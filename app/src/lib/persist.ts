// Persisted records in named local-storage stores, with migration from legacy keys and
// normalisation against the record's defaults at every start.
import { createSignal, type Accessor } from 'solid-js';
import { createStore, reconcile, type SetStoreFunction } from 'solid-js/store';
import { prefixedStorage, type Platform, type SyncStorage } from './platform';

export interface PersistDescriptor {
  storage?: string;
  key: string;
  legacy?: string[];
  migrate?: (value: unknown) => unknown;
}

export const Persist = {
  global: (key: string, legacy?: string[]): PersistDescriptor => ({ storage: 'velka.global.dat', key, legacy }),
};

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;

export function deepMerge(base: unknown, value: unknown): unknown {
  if (value === undefined) return base;
  if (value === null) return null;
  if (Array.isArray(base)) return Array.isArray(value) ? value : base;
  if (isPlainObject(base)) {
    if (!isPlainObject(value)) return base;
    const out: Record<string, unknown> = { ...base };
    for (const [k, v] of Object.entries(value)) out[k] = k in base ? deepMerge(base[k], v) : v;
    return out;
  }
  return value;
}

interface Storages {
  record: SyncStorage;
  legacy: SyncStorage;
  desktop: boolean;
}

function storagesFor(descriptor: PersistDescriptor, platform: Platform | undefined): Storages {
  if (platform && platform.platform === 'desktop' && platform.storage) {
    return {
      record: platform.storage(descriptor.storage),
      legacy: descriptor.storage ? platform.storage('default.dat') : platform.storage(),
      desktop: true,
    };
  }
  return { record: prefixedStorage(descriptor.storage), legacy: prefixedStorage(), desktop: false };
}

/** Reads a record: normalised against the defaults and written back when that changed it;
 *  a legacy value moves to the record key first. Nothing stored gives null. */
export function readRecord(descriptor: PersistDescriptor, defaults: unknown, s: Omit<Storages, 'desktop'>): string | null {
  const normalise = (raw: string): string => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return raw; // not JSON: handed back unchanged, never applied
    }
    const migrated = descriptor.migrate ? descriptor.migrate(parsed) : parsed;
    const text = JSON.stringify(deepMerge(defaults, migrated));
    if (text !== raw) s.record.setItem(descriptor.key, text);
    return text;
  };
  const current = s.record.getItem(descriptor.key);
  if (current !== null) return normalise(current);
  for (const legacyKey of descriptor.legacy ?? []) {
    const old = s.legacy.getItem(legacyKey);
    if (old === null) continue;
    s.record.setItem(descriptor.key, old);
    s.legacy.removeItem(legacyKey);
    return normalise(old);
  }
  return null;
}

export interface Persisted<T extends object> {
  value: T;
  set: SetStoreFunction<T>;
  initial: string | null | Promise<string | null>;
  ready: Accessor<boolean>;
}

/** Binds a store to a persisted record: loads it once (unless a write came first) and writes
 *  the whole value after every change made through the returned setter. */
export function persistedStore<T extends object>(
  descriptor: PersistDescriptor,
  initialValue: T,
  platform?: Platform,
): Persisted<T> {
  const defaults = JSON.parse(JSON.stringify(initialValue));
  const [value, setValue] = createStore<T>(initialValue);
  const [ready, setReady] = createSignal(false);
  const s = storagesFor(descriptor, platform);
  let written = false;

  const apply = (text: string | null) => {
    if (text !== null && !written) {
      try {
        setValue(reconcile(JSON.parse(text)));
      } catch {
        // a record that is not JSON is left alone
      }
    }
    setReady(true);
  };
  const read = () => {
    try {
      return readRecord(descriptor, defaults, s);
    } catch {
      return null;
    }
  };

  let initial: string | null | Promise<string | null>;
  if (s.desktop) {
    initial = Promise.resolve().then(read);
    initial.then(apply);
  } else {
    initial = read();
    apply(initial);
  }

  const set = ((...args: unknown[]) => {
    (setValue as (...a: unknown[]) => void)(...args);
    written = true;
    try {
      const snapshot = JSON.parse(JSON.stringify(value));
      if (snapshot === null || snapshot === undefined) s.record.removeItem(descriptor.key);
      else s.record.setItem(descriptor.key, JSON.stringify(snapshot));
    } catch {
      // storage full or unavailable: the value in memory stays
    }
  }) as SetStoreFunction<T>;

  return { value, set, initial, ready };
}

/** A plain local-storage key read by hand; null when absent or when storage is unavailable. */
export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes (or, given null, removes) a plain local-storage key; a failure leaves it as it was. */
export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage unavailable or full: the value lasts for this page only
  }
}
