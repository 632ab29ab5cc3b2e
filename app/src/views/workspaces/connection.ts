// The page's connection to an agent server: opened on the newest session of the folder (or a new
// one), then the session list, templates and skills of that folder are loaded.
import { velkaConnect, velkaSessionCreate, velkaSessionList } from '../../ipc/ipc-api';
import { writeKey } from '../../lib/persist';
import { logger } from '../../logs/logger';
import type { WorkspaceFeedback } from './feedback';
import {
  HOME_SESSION_TITLE,
  ONBOARDING_COMPLETE_KEY,
  isSessionIn,
  newestSessionIn,
  reasonOf,
  workspaceIdForFolder,
  type WorkspaceDeps,
} from '../../lib/workspace-model';
import type { WorkspaceRegistry } from './registry';

export interface ConnectOptions {
  workspaceId?: string;
  workspaceType?: string;
  targetRoot?: string;
  skipAutoSetView?: boolean;
}

export function markOnboardingComplete() {
  writeKey(ONBOARDING_COMPLETE_KEY, '1');
}

export function createWorkspaceConnection(deps: WorkspaceDeps, registry: WorkspaceRegistry, feedback: WorkspaceFeedback) {
  async function loadTemplatesQuietly(root: string, quiet: boolean) {
    if (!root || !deps.loadWorkspaceTemplates) return;
    try {
      await deps.loadWorkspaceTemplates({ workspaceRoot: root, quiet });
    } catch {
      // a failed list keeps the previous entries
    }
  }

  /** Connects the page to the agent server at `baseUrl` for `directory`; false, with the reason
   *  on the error line, when it could not. A connection that could not be made changes nothing
   *  of the page's connection: a workspace connected before stays connected, and the status card
   *  says so (every step that can fail comes before the page takes the new connection). */
  async function connectToServer(baseUrl: string, directory?: string | null, options: ConnectOptions = {}) {
    logger.info('[workspace] connect', {
      baseUrl,
      directory: directory ?? null,
      workspaceType: options.workspaceType ?? null,
    });
    feedback.forgetCause();
    const connected = await feedback.runAction('status.connecting', async () => {
      await connect(baseUrl, (directory ?? '').trim(), options);
      return true;
    });
    return connected ?? false;
  }

  async function connect(baseUrl: string, dir: string, options: ConnectOptions) {
    // A session the user opens while the connection is being made (a new task from the
    // dashboard, say) stays open when it completes.
    const selectedAtStart = deps.selectedSessionId();
    const chosenMeanwhile = () => {
      const now = deps.selectedSessionId();
      return now !== null && now !== selectedAtStart;
    };
    // The connection opens on the newest session of this folder at this server, or on a new
    // one: a session of another workspace would run its prompts in the wrong folder, and one of
    // another server is not known to this one. A remote server's sessions carry its address.
    let sessionId: string | null = null;
    let listed: readonly unknown[] = [];
    const folder = dir === '' ? '/' : dir;
    const server = options.workspaceType === 'remote' ? baseUrl : null;
    const workspaceId = options.workspaceId ?? workspaceIdForFolder(registry.workspaces(), registry.activeWorkspaceId(), dir);
    // A local workspace's sessions are its engine agent's, wherever that runs now: the program
    // finds it by the workspace, and never takes another agent at an address it had.
    const engineWorkspace = server === null ? workspaceId : null;
    if (deps.desktop()) {
      try {
        const sessions = await velkaSessionList();
        listed = sessions ?? [];
        const newest = newestSessionIn(listed, folder, server);
        if (newest) {
          sessionId = newest.id;
          logger.info('[workspace] Using existing session for connection:', { id: sessionId });
        } else {
          logger.info('[workspace] Creating default workspace session');
          const created = await velkaSessionCreate({
            directory: dir || '/',
            title: HOME_SESSION_TITLE,
            baseUrl,
            workspaceId: engineWorkspace,
          });
          sessionId = created.id;
          logger.info('[workspace] Default workspace session created:', { id: sessionId });
        }
      } catch (e) {
        throw new Error('Failed to prepare workspace session: ' + reasonOf(e));
      }
    }
    // Without a folder the server works in its default one, where the session above was made.
    await velkaConnect({ url: baseUrl, directory: folder, sessionId, workspaceId: engineWorkspace });
    deps.setLive?.(false);
    deps.setConnected('velka', baseUrl, dir || null, workspaceId, server !== null);
    deps.setBaseUrl(baseUrl);
    deps.setClientDirectory(dir);
    const target = options.targetRoot ?? (dir || registry.activeWorkspaceRoot());
    if (!chosenMeanwhile()) deps.clearSessionState?.();
    try {
      await deps.loadSessions?.(target);
    } catch {
      // the list stays empty; the session view reports its own loads
    }
    // The connection's session is opened unless the user has one of this folder open: one
    // opened while the connection was made, or one of this folder's already open when it began
    // (a new task started just before, say; a prompt typed into it goes where they see it). A
    // session of another folder is replaced.
    if (sessionId && !chosenMeanwhile() && !isSessionIn(listed, selectedAtStart, folder, server)) {
      deps.setSelectedSessionId(sessionId);
      logger.info('[workspace] Auto-selected default workspace session');
    }
    void deps.refreshPendingPermissions?.()?.catch?.(() => undefined);
    if (target) await loadTemplatesQuietly(target, true);
    void deps.refreshSkills?.({ force: true })?.catch?.(() => undefined);
    if (!options.skipAutoSetView && (deps.view() === 'onboarding' || !deps.selectedSessionId())) {
      deps.setView('dashboard');
      deps.setTab('home');
    }
    markOnboardingComplete();
  }

  return { connectToServer, loadTemplatesQuietly };
}

export type WorkspaceConnection = ReturnType<typeof createWorkspaceConnection>;
