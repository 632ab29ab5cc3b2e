// The active workspace's folder, its settings file and the folders it is authorised to work in
// (none for a remote workspace; the list is saved into the settings file as it changes).
import { createSignal } from 'solid-js';
import { workspaceKestrovaRead, workspaceKestrovaWrite } from '../../ipc/ipc-api';
import { open as openDialog } from '../../ipc/plugins/dialog';
import { failureText } from '../../lib/action';
import type { WorkspaceFeedback } from './feedback';
import { dedupeFolders, isRemote, type WorkspaceDeps, type WorkspaceSettings } from '../../lib/workspace-model';
import type { WorkspaceRegistry } from './registry';

/** The folder the user picks in the system's chooser, null when they cancel. */
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await openDialog({ title, directory: true, multiple: false });
  if (picked === null || picked === undefined) return null;
  const first = Array.isArray(picked) ? picked[0] : picked;
  return typeof first === 'string' && first !== '' ? first : null;
}

export function createWorkspaceSettings(
  deps: Pick<WorkspaceDeps, 'desktop' | 't'>,
  registry: WorkspaceRegistry,
  feedback: WorkspaceFeedback,
) {
  const [projectDir, setProjectDir] = createSignal('');
  const [authorizedDirs, setAuthorizedDirs] = createSignal<string[]>([]);
  const [workspaceConfig, setWorkspaceConfig] = createSignal<WorkspaceSettings | null>(null);
  const [workspaceConfigLoaded, setWorkspaceConfigLoaded] = createSignal(false);
  const remoteActive = () => isRemote(registry.activeWorkspace());

  async function readWorkspaceSettings(path: string) {
    setWorkspaceConfigLoaded(false);
    try {
      const record: WorkspaceSettings | null = await workspaceKestrovaRead({ workspacePath: path });
      setWorkspaceConfig(record);
      setWorkspaceConfigLoaded(true);
      const roots = record?.authorizedRoots;
      setAuthorizedDirs(
        Array.isArray(roots) && roots.length ? roots.filter((r): r is string => typeof r === 'string') : [path],
      );
    } catch {
      setWorkspaceConfig(null);
      setWorkspaceConfigLoaded(true);
      setAuthorizedDirs([path]);
    }
  }

  async function saveAuthorizedRoots(list: string[]) {
    const w = registry.activeWorkspace();
    const path = registry.activeWorkspacePath();
    if (!deps.desktop() || !w || isRemote(w) || path === '') return;
    const current = workspaceConfig();
    const config = { version: current?.version ?? 1, workspace: current?.workspace ?? null, authorizedRoots: list };
    await workspaceKestrovaWrite({ workspacePath: path, config });
    setWorkspaceConfig(config);
  }

  async function saveOrReport(list: string[]) {
    try {
      await saveAuthorizedRoots(list);
    } catch (e) {
      feedback.setError(failureText(e));
    }
  }

  /** Adds the folder the user typed and saves the list (a failed save is reported on the error
   *  line); false when it was not taken (none typed, or a remote workspace). */
  function addAuthorizedDir(text: string): boolean {
    const folder = text.trim();
    if (remoteActive() || folder === '') return false;
    const list = dedupeFolders([...authorizedDirs(), folder]);
    setAuthorizedDirs(list);
    void saveOrReport(list);
    return true;
  }

  async function addAuthorizedDirFromPicker(options: { persistToWorkspace?: boolean } = {}) {
    if (!deps.desktop() || remoteActive()) return;
    try {
      const picked = await pickFolder(deps.t('onboarding.authorize_folder'));
      if (!picked) return;
      const list = dedupeFolders([...authorizedDirs(), picked]);
      setAuthorizedDirs(list);
      if (options.persistToWorkspace) await saveAuthorizedRoots(list);
    } catch (e) {
      feedback.setError(failureText(e));
    }
  }

  async function removeAuthorizedDir(folder: string) {
    if (remoteActive()) return;
    const list = dedupeFolders(authorizedDirs().filter((d) => d !== folder));
    setAuthorizedDirs(list);
    await saveOrReport(list);
  }

  return {
    projectDir,
    setProjectDir,
    authorizedDirs,
    workspaceConfig,
    workspaceConfigLoaded,
    readWorkspaceSettings,
    /** The folder of a local workspace, authorised on its own until its settings say more. */
    showLocal(path: string) {
      setProjectDir(path);
      setAuthorizedDirs([path]);
    },
    /** A remote workspace: its folder on the server, and no settings or folders here. */
    showRemote(directory: string) {
      setProjectDir(directory);
      setWorkspaceConfig(null);
      setWorkspaceConfigLoaded(true);
      setAuthorizedDirs([]);
    },
    /** The folder is authorised on its own when no folder is yet. */
    authorizeIfNone(path: string) {
      if (authorizedDirs().length === 0) setAuthorizedDirs([path]);
    },
    /** The folder is added to the authorised ones (without the desktop, where none is saved). */
    authorize(path: string) {
      if (!authorizedDirs().includes(path)) setAuthorizedDirs([...authorizedDirs(), path]);
    },
    addAuthorizedDir,
    addAuthorizedDirFromPicker,
    removeAuthorizedDir,
    async removeAuthorizedDirAtIndex(index: number) {
      const folder = authorizedDirs()[index];
      if (folder !== undefined) await removeAuthorizedDir(folder);
    },
  };
}

export type WorkspaceSettingsStore = ReturnType<typeof createWorkspaceSettings>;
