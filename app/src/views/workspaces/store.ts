// The workspaces, one part per domain: the registry (registry.ts), the active workspace's folder,
// settings and authorised folders (settings.ts), the local engine (engine.ts), the page's
// connection to an agent server (connection.ts), adding, switching and forgetting workspaces
// (switching.ts) and start-up with onboarding's steps (onboarding.ts). Every action reports its
// failure on the error line and answers false or null; none throws to its caller, and the busy
// flag is cleared whatever happens (feedback.ts).
import { storeContext } from '../../lib/store';
import { createWorkspaceConnection } from './connection';
import { createWorkspaceEngine } from './engine';
import { createWorkspaceFeedback } from './feedback';
import type { WorkspaceDeps } from '../../lib/workspace-model';
import { createOnboarding } from './onboarding';
import { createWorkspaceRegistry } from './registry';
import { createWorkspaceSettings } from './settings';
import { createWorkspaceSwitching } from './switching';

export * from '../../lib/workspace-model';

export function createWorkspaceStore(deps: WorkspaceDeps) {
  const feedback = createWorkspaceFeedback(deps);
  const registry = createWorkspaceRegistry();
  const settings = createWorkspaceSettings(deps, registry, feedback);
  const connection = createWorkspaceConnection(deps, registry, feedback);
  const engine = createWorkspaceEngine(deps, registry, settings, connection, feedback);
  const parts = { registry, settings, engine, connection, feedback };
  const switching = createWorkspaceSwitching(deps, parts);
  const onboarding = createOnboarding(deps, parts, switching);
  return { registry, settings, engine, connection, switching, onboarding, busyLabel: feedback.busyLabel };
}

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;
export const [WorkspaceStoreProvider, useWorkspaceStore] = storeContext<WorkspaceStore>('Workspace store');
