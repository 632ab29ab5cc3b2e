// The one way a component hears the program's events: `useEvent` registers the handler for as
// long as the calling component (or root) lives and removes it when that owner is disposed.
// Views never call listen/unlisten themselves (tests/skeleton.test.ts checks this).
import { getOwner, onCleanup } from 'solid-js';
import { addListener } from '../ipc/bridge';

export function useEvent<T = unknown>(event: string, handler: (payload: T, event: string) => void): void {
  if (!getOwner()) throw new Error(`useEvent(${event}) needs an owner: call it in a component or a root`);
  onCleanup(addListener<T>(event, (message) => handler(message.payload, message.event)));
}
