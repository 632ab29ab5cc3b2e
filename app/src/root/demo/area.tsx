// The demo store, created once under the root, in front of the live session store.
import type { JSX } from 'solid-js';
import { storeContext } from '../../lib/store';
import { useSessionArea } from '../session-area';
import { useWorkspaceArea } from '../workspace-area';
import { createDemoStore, type DemoStore } from './store';

/** `useDemoStoreOptional()`: the demo store when one is provided (views shown on their own in
 *  tests have none). */
export const [DemoStoreProvider, useDemoStore, useDemoStoreOptional] = storeContext<DemoStore>('Demo store');

export function DemoArea(props: { children: JSX.Element }) {
  const area = useWorkspaceArea();
  const session = useSessionArea();
  const prefs = area.prefs;
  const store = createDemoStore({
    demoMode: prefs.demoMode,
    setDemoMode: prefs.setDemoMode,
    demoSequence: prefs.demoSequence,
    setDemoSequence: prefs.setDemoSequence,
    live: {
      sessions: session.store.sessions,
      statusById: session.store.sessionStatusById as () => Record<string, string>,
      messages: session.store.messages,
      todos: session.store.todos,
      selectedSessionId: session.selectedSessionId,
    },
  });
  return <DemoStoreProvider value={store}>{props.children}</DemoStoreProvider>;
}
