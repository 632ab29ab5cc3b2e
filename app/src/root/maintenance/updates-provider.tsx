// Creates the update, reset and cache-repair stores once under the root and hands them down;
// the automatic update check runs once the start-up calls are done.
import { createEffect, on, type JSX } from 'solid-js';
import { useAppState } from '../app-state';
import { useSessionArea } from '../session-area';
import { useWorkspaceArea } from '../workspace-area';
import { CacheStoreProvider, createCacheStore } from './cache';
import { createResetStore, ResetStoreProvider } from './reset';
import { createUpdateStore, UpdateStoreProvider } from './updates';

/** Some session of the session list is running or retrying. */
export function anyActiveRunsOf(sessions: readonly { id: string }[], statusById: Record<string, string>): boolean {
  return sessions.some((s) => statusById[s.id] === 'running' || statusById[s.id] === 'retry');
}

export function MaintenanceStores(props: { children: JSX.Element }) {
  const app = useAppState();
  const session = useSessionArea();
  const area = useWorkspaceArea();
  const anyActiveRuns = () => anyActiveRunsOf(session.store.sessions(), session.store.sessionStatusById());
  const updates = createUpdateStore({
    desktop: app.desktop,
    anyActiveRuns,
    setError: app.setError,
    autoCheck: area.prefs.updateAutoCheck,
    storedLastCheckedAt: area.prefs.updateLastCheckedAt,
  });
  updates.restore();
  createEffect(
    on(app.startedUp, (done) => {
      if (done) void updates.startUpCheck();
    }),
  );
  const reset = createResetStore({ desktop: app.desktop, anyActiveRuns, setError: app.setError });
  const cache = createCacheStore({ desktop: app.desktop, setError: app.setError });
  return (
    <UpdateStoreProvider value={updates}>
      <ResetStoreProvider value={reset}>
        <CacheStoreProvider value={cache}>{props.children}</CacheStoreProvider>
      </ResetStoreProvider>
    </UpdateStoreProvider>
  );
}
