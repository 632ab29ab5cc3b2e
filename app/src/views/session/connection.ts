// Until the workspace store connects workspaces, the session area connects the active local
// workspace itself: the program's registry names it, its engine is started (or reused), and
// the client talks to that engine.
import { engineWorkspaceStart, workspaceBootstrap } from '../../ipc/ipc-api';
import type { EngineStatus } from '../../ipc/types';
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

/** A change of the workspace's agent: it ended (with the reason), or it serves again. */
export type AgentChange = { kind: 'ended'; reason: string } | { kind: 'serving' };

/** What an event says about the agent of the workspace in `folder`: a change, or nothing
 *  (another workspace's, or another event). */
export function agentChangeOf(
  event: { type?: unknown; directory?: unknown; properties?: Record<string, unknown> } | null | undefined,
  folder: string | null | undefined,
): AgentChange | null {
  if (!event || !folder) return null;
  const dir = typeof event.directory === 'string' ? event.directory : event.properties?.directory;
  const same = (a: string, b: string) => a.replace(/\/+$/, '') === b.replace(/\/+$/, '');
  if (typeof dir !== 'string' || !same(dir, folder)) return null;
  // Stopped by the user (from this page or another), the agent serves no more either.
  if (event.type === 'server.stopped') return { kind: 'ended', reason: '' };
  if (event.type === 'server.disconnected') {
    const reason = event.properties?.reason;
    return { kind: 'ended', reason: typeof reason === 'string' ? reason : '' };
  }
  if (event.type === 'server.connected') return { kind: 'serving' };
  return null;
}

/** The agent's state as the program reports the workspace's instance (null: there is none), as
 *  the change the page may have missed. */
export function agentStateOf(status: EngineStatus | null): AgentChange {
  return status?.running ? { kind: 'serving' } : { kind: 'ended', reason: '' };
}

/** The local workspace whose engine agent serves the workspace's sessions, or null for a
 *  remote workspace (its sessions live at the server it names). */
export function localWorkspaceId(ws: { id: string; type?: string } | null | undefined): string | null {
  return ws && (ws.type ?? 'local') !== 'remote' ? ws.id : null;
}
