// The registered workspaces as the tabs need them, read from the program's registry when the
// dashboard does not hand them down.
import { createResource } from 'solid-js';
import { workspaceBootstrap } from '../ipc/ipc-api';

export interface WorkspaceRef {
  id: string;
  name: string;
  path: string;
  displayName?: string | null;
}

export function useRegistryWorkspaces() {
  const [registry, { refetch }] = createResource(async () => {
    try {
      const answer = await workspaceBootstrap();
      const list: WorkspaceRef[] = (answer.workspaces ?? []).map((w) => ({
        id: w.id,
        name: w.name ?? w.id,
        path: w.path ?? w.directory ?? '',
        displayName: w.displayName ?? null,
      }));
      return { activeId: answer.activeId, list };
    } catch (e) {
      console.error('Failed to load workspaces:', e);
      return { activeId: '', list: [] as WorkspaceRef[] };
    }
  });
  return {
    workspaces: () => registry()?.list ?? [],
    activeWorkspaceId: () => registry()?.activeId ?? '',
    refetch,
  };
}
