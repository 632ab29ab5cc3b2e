// The store pattern of the views. A domain (sessions, workspaces, tasks, ...) has one store:
// a Solid `createStore` keyed by id and changed by path, so a change to one item (a streamed
// part of one message) renders only what reads that path. Loads go through `createResource`
// and land in the store; the store reaches components through a context, never through props.
import { createContext, createResource, useContext, type Accessor, type JSX } from 'solid-js';
import { createStore, produce, reconcile, type SetStoreFunction } from 'solid-js/store';

export interface Keyed<T> {
  byId: Record<string, T>;
  order: string[];
}

export interface KeyedStore<T> {
  /** The reactive state: read `state.byId[id].field`, iterate `state.order`. */
  state: Keyed<T>;
  /** Changes by path: `set('byId', id, 'title', 'New')`. */
  set: SetStoreFunction<Keyed<T>>;
  get(id: string): T | undefined;
  list(): T[];
  /** Replaces the whole set, keeping the identity of items whose fields did not change. */
  replace(items: readonly T[]): void;
  /** Adds an item at the end, or merges it into the one with its id (order kept). */
  upsert(item: T): void;
  remove(id: string): void;
}

export function createKeyedStore<T extends object>(keyOf: (item: T) => string): KeyedStore<T> {
  const [state, set] = createStore<Keyed<T>>({ byId: {}, order: [] });
  return {
    state,
    set,
    get: (id) => state.byId[id],
    list: () => state.order.map((id) => state.byId[id]),
    replace(items) {
      const byId: Record<string, T> = {};
      const order: string[] = [];
      for (const item of items) {
        const id = keyOf(item);
        if (!(id in byId)) order.push(id);
        byId[id] = item;
      }
      set(reconcile({ byId, order }, { key: null, merge: true }));
    },
    upsert(item) {
      const id = keyOf(item);
      if (id in state.byId) set('byId', id, reconcile(item, { merge: true }) as never);
      else
        set(
          produce((s) => {
            s.byId[id] = item;
            s.order.push(id);
          }),
        );
    },
    remove(id) {
      if (!(id in state.byId)) return;
      set(
        produce((s) => {
          delete s.byId[id];
          s.order = s.order.filter((x) => x !== id);
        }),
      );
    },
  };
}

export interface Load {
  loading: Accessor<boolean>;
  error: Accessor<unknown>;
  refetch: () => void;
}

/** Loads a keyed store through `createResource`: runs whenever `source` gives a value other
 *  than false/null/undefined, and replaces the store's items with the answer. */
export function loadInto<T extends object, S>(
  store: KeyedStore<T>,
  source: Accessor<S | false | null | undefined>,
  fetcher: (source: S) => Promise<readonly T[]>,
): Load {
  const [resource, { refetch }] = createResource(source, async (s: S) => {
    store.replace(await fetcher(s));
    return true;
  });
  return { loading: () => resource.loading, error: () => resource.error, refetch: () => void refetch() };
}

/** A context for one store: `const [Provider, useX, useXOptional] = storeContext<XStore>('X')`;
 *  `useXOptional()` is null where no provider is above (a view shown on its own in a test). */
export function storeContext<S>(name: string) {
  const Context = createContext<S>();
  function Provider(props: { value: S; children: JSX.Element }) {
    return <Context.Provider value={props.value}>{props.children}</Context.Provider>;
  }
  function use(): S {
    const v = useContext(Context);
    if (v === undefined) throw new Error(`${name} context is missing`);
    return v;
  }
  function useOptional(): S | null {
    return useContext(Context) ?? null;
  }
  return [Provider, use, useOptional] as const;
}
