// The one way a component hears the program's events: `useEvent` registers the handler for as
// long as the calling component (or root) lives and removes it when that owner is disposed.
// Views never call listen/unlisten themselves (tests/skeleton.test.ts checks this).
import { getOwner, onCleanup } from 'solid-js';
import { listen } from '../ipc/bridge';

export function useEvent<T = unknown>(event: string, handler: (payload: T, event: string) => void): void {
  if (!getOwner()) throw new Error(`useEvent(${event}) needs an owner: call it in a component or a root`);
  let remove: (() => void) | null = null;
  let disposed = false;
  // listen registers the handler at once; its promise only hands over the removal.
  void listen<T>(event, (message) => handler(message.payload, message.event)).then((off) => {
    if (disposed) off();
    else remove = off;
  });
  onCleanup(() => {
    disposed = true;
    remove?.();
  });
}
