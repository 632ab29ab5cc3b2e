// A small publish-subscribe bus: keyed handlers, handlers of every event, emit.
import { getOwner, onCleanup } from 'solid-js';

export type BusHandler<E = unknown> = (event: E) => void;
export type AllHandler<E = unknown> = (message: { name: string; details: E }) => void;

export interface EventBus<E = unknown> {
  on(key: string, handler: BusHandler<E>): () => void;
  listen(handler: AllHandler<E>): () => void;
  emit(key: string, event: E): void;
  clear(): void;
}

export function createEventBus<E = unknown>(): EventBus<E> {
  const keyed = new Map<string, Set<BusHandler<E>>>();
  const all = new Set<AllHandler<E>>();
  const call = (fn: () => void) => {
    try {
      fn();
    } catch (e) {
      console.error('[EventBus] handler failed', e);
    }
  };
  return {
    on(key, handler) {
      let set = keyed.get(key);
      if (!set) keyed.set(key, (set = new Set()));
      set.add(handler);
      const off = () => {
        const s = keyed.get(key);
        if (!s) return;
        s.delete(handler);
        if (s.size === 0) keyed.delete(key);
      };
      // A subscription made inside a reactive scope ends with it.
      if (getOwner()) onCleanup(off);
      return off;
    },
    listen(handler) {
      all.add(handler);
      const off = () => void all.delete(handler);
      if (getOwner()) onCleanup(off);
      return off;
    },
    emit(key, event) {
      for (const h of [...all]) call(() => h({ name: key, details: event }));
      const set = keyed.get(key);
      if (set) for (const h of [...set]) call(() => h(event));
    },
    clear() {
      keyed.clear();
      all.clear();
    },
  };
}
