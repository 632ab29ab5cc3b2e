// Where the workspace area meets the session area: the selected session, the session list a
// connection reloads, and the client a connection hands over.
import { normalizeDirectoryPath } from '../lib/helpers';
import type { SessionArea } from '../views/session/context';
import type { SessionLink } from '../views/workspaces/area';

export type LinkedSessionArea = Pick<
  SessionArea,
  'selectedSessionId' | 'setSelectedSessionId' | 'workspace' | 'baseUrl' | 'useWorkspace'
> & {
  store: Pick<SessionArea['store'], 'loadSessions'>;
};

export function createSessionLink(session: LinkedSessionArea): SessionLink {
  // A connection's switch of the session area loads that folder's session list itself; a reload
  // of the same folder asked while the switch still runs (the workspace store's, right after it
  // connects) waits for it instead of reading the list again. A reload asked later reads it anew.
  let switching: { folder: string; done: Promise<void> } | null = null;
  return {
    selectedSessionId: session.selectedSessionId,
    setSelectedSessionId: session.setSelectedSessionId,
    connected: async (baseUrl, directory, workspaceId) => {
      if (!baseUrl || !directory) return;
      const current = session.workspace();
      if (current?.folder === directory && session.baseUrl() === baseUrl) return;
      // The session area asks the program for this workspace's engine (its models, say) by the
      // registry id; a folder no workspace has is its own name.
      const done = session.useWorkspace({ id: workspaceId ?? directory, folder: directory }, baseUrl);
      const mine = { folder: directory, done };
      switching = mine;
      try {
        await done;
      } finally {
        if (switching === mine) switching = null;
      }
    },
    loadSessions: async (root) => {
      const pending = switching;
      if (pending) {
        const loaded = await pending.done.then(
          () => true,
          () => false,
        );
        if (loaded && normalizeDirectoryPath(pending.folder) === normalizeDirectoryPath(root)) return;
      }
      await session.store.loadSessions(root);
    },
  };
}
