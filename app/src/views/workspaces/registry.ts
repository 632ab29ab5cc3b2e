// The registry of workspaces as the program last answered it: the list, which one is active, and
// what the views read of the active one.
import { createMemo, createSignal } from 'solid-js';
import type { WorkspaceInfo, WorkspaceRegistryAnswer } from '../../ipc/types';
import { isRemote, workspaceName } from '../../lib/workspace-model';

export function createWorkspaceRegistry() {
  const [workspaces, setWorkspaces] = createSignal<WorkspaceInfo[]>([]);
  const [activeWorkspaceId, syncActiveWorkspaceId] = createSignal('starter');

  const activeWorkspace = createMemo(() => workspaces().find((w) => w.id === activeWorkspaceId()) ?? null);
  const activeWorkspaceDisplay = createMemo<WorkspaceInfo>(() => {
    const w = activeWorkspace();
    if (!w)
      return {
        id: '',
        name: 'Workspace',
        path: '',
        preset: 'starter',
        workspaceType: 'local',
        baseUrl: null,
        directory: null,
        displayName: null,
      };
    return { ...w, name: workspaceName(w) || 'Workspace' };
  });
  const activeWorkspacePath = createMemo(() => {
    const w = activeWorkspace();
    if (!w) return '';
    return isRemote(w) ? (w.directory ?? '').trim() : (w.path ?? '');
  });
  const activeWorkspaceRoot = createMemo(() => activeWorkspacePath().trim());

  return {
    workspaces,
    activeWorkspaceId,
    syncActiveWorkspaceId,
    activeWorkspace,
    activeWorkspaceDisplay,
    activeWorkspacePath,
    activeWorkspaceRoot,
    /** Takes the program's answer to a registry command as it stands. */
    takeRegistry(answer: WorkspaceRegistryAnswer) {
      setWorkspaces(answer.workspaces ?? []);
      syncActiveWorkspaceId(answer.activeId);
    },
  };
}

export type WorkspaceRegistry = ReturnType<typeof createWorkspaceRegistry>;
