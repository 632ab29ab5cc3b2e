// The platform object: which build the page runs in, and named local-storage stores.
import { createContext, useContext, type JSX } from 'solid-js';

export interface SyncStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Platform {
  platform: 'desktop' | 'web';
  storage: (name?: string) => SyncStorage;
}

/** Local storage seen through a store name: every key carries "name:" in front. */
export function prefixedStorage(name?: string): SyncStorage {
  const full = (key: string) => (name ? `${name}:${key}` : key);
  return {
    getItem: (key) => localStorage.getItem(full(key)),
    setItem: (key, value) => localStorage.setItem(full(key), value),
    removeItem: (key) => localStorage.removeItem(full(key)),
  };
}

export function createPlatform(desktop: boolean): Platform {
  return { platform: desktop ? 'desktop' : 'web', storage: prefixedStorage };
}

const PlatformContext = createContext<Platform>();

export function PlatformProvider(props: { value: Platform; children: JSX.Element }) {
  // eslint-disable-next-line solid/reactivity -- the platform is one object for the page's life
  return <PlatformContext.Provider value={props.value}>{props.children}</PlatformContext.Provider>;
}

export function usePlatform(): Platform {
  const p = useContext(PlatformContext);
  if (!p) throw new Error('Platform context is missing');
  return p;
}
