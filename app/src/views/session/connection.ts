// Until the workspace store connects workspaces, the session area connects the active local
// workspace itself: the program's registry names it, its engine is started (or reused), and
// the client talks to that engine.
import { engineWorkspaceStart, workspaceBootstrap } from '../../ipc/ipc-api';
import type { ActiveWorkspace } from './actions';

export interface WorkspaceConnection {
  workspace: ActiveWorkspace;
  baseUrl: string;
}

export async function connectActiveWorkspace(): Promise<WorkspaceConnection> {
  const registry = await workspaceBootstrap();
  const ws = registry.workspaces.find((w) => w.id === registry.activeId) ?? registry.workspaces[0];
  if (!ws) throw new Error('No workspace selected');
  const folder = String(ws.path ?? ws.directory ?? '');
  const engine = await engineWorkspaceStart({ workspaceId: ws.id, workspacePath: folder, mode: 'local' });
  const host = (engine as { host?: string }).host ?? '127.0.0.1';
  const port = (engine as { port?: number }).port;
  return {
    workspace: { id: ws.id, name: ws.name ?? ws.displayName ?? undefined, folder, type: ws.workspaceType ?? 'local' },
    baseUrl: `ws://${host}:${port}/acp`,
  };
}
