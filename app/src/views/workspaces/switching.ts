// Adding, switching and forgetting workspaces: each goes through the program's registry, then
// makes the workspace the connected one (its engine started for a local workspace, its server
// connected for a remote one).
import { createSignal } from 'solid-js';
import { resolveHomeDirectory, workspaceCreate, workspaceCreateRemote, workspaceForget, workspaceSetActive } from '../../ipc/ipc-api';
import { failureText } from '../../lib/action';
import { logger } from '../../logs/logger';
import { markOnboardingComplete, type ConnectOptions, type WorkspaceConnection } from './connection';
import type { WorkspaceEngine } from './engine';
import type { WorkspaceFeedback } from './feedback';
import {
  ENGINE_CONNECT_FAILED,
  ENGINE_CONNECT_FAILED_AFTER_CREATE,
  folderName,
  isRemote,
  type WorkspaceDeps,
  type WorkspacePreset,
} from '../../lib/workspace-model';
import type { WorkspaceRegistry } from './registry';
import type { WorkspaceInfo } from '../../ipc/types';
import { pickFolder, type WorkspaceSettingsStore } from './settings';

export interface WorkspaceSwitchParts {
  registry: WorkspaceRegistry;
  settings: WorkspaceSettingsStore;
  engine: WorkspaceEngine;
  connection: WorkspaceConnection;
  feedback: WorkspaceFeedback;
}

export function createWorkspaceSwitching(deps: WorkspaceDeps, parts: WorkspaceSwitchParts) {
  const { registry, settings, engine, connection, feedback } = parts;
  const { setError, runAction } = feedback;
  const [connectingWorkspaceId, setConnectingWorkspaceId] = createSignal<string | null>(null);

  async function expandHomePath(text: string): Promise<string> {
    const t = text.trim();
    if (t === '' || !deps.desktop()) return t;
    if (t !== '~' && !t.startsWith('~/') && !t.startsWith('~\\')) return t;
    try {
      const home = (await resolveHomeDirectory()).replace(/[/\\]+$/, '');
      return t === '~' ? home : home + t.slice(1);
    } catch {
      return t;
    }
  }

  function desktopOnly(): boolean {
    if (!deps.desktop()) setError(deps.t('app.error.desktop_required'));
    return deps.desktop();
  }

  /** Connects the page to a remote server in client mode. When it cannot, and `keep`, a workspace
   *  connected before stays connected in its own mode (the connection is left as it was). */
  async function connectRemote(url: string, directory: string, options: ConnectOptions, keep: boolean) {
    const before = deps.connected() ? deps.mode() : null;
    deps.setMode('client');
    const ok = await connection.connectToServer(url, directory || null, { ...options, workspaceType: 'remote', targetRoot: directory });
    if (!ok && keep && before !== null) deps.setMode(before);
    return ok;
  }

  async function activateRemote(id: string, w: WorkspaceInfo, follow: boolean) {
    const directory = (w.directory ?? '').trim();
    const ok = await connectRemote((w.baseUrl ?? '').trim(), directory, { workspaceId: id }, !follow);
    if (!ok) return false;
    registry.syncActiveWorkspaceId(id);
    settings.showRemote(directory);
    if (deps.desktop()) await workspaceSetActive(id).catch(() => undefined);
    return true;
  }

  /** The page lets go of its connection: the workspace the header names could not be connected,
   *  and no task may go on in the one connected before. The card says not connected, New task
   *  waits, and the card's Connect tries the named workspace again. */
  function letGo() {
    deps.setConnected(null, null, null);
    deps.dropClient?.();
    deps.setSelectedSessionId(null);
    deps.clearSessionState?.();
  }

  /**
   * Makes a registered workspace the active and connected one. With `follow`, the header already
   * names it (a create or a forget made it the registry's active one): the page connects to it
   * whatever was connected before and in whichever mode, and when it cannot, lets go of the
   * connection before. With `connect` (a session of that workspace is to be opened), the page
   * connects to it whatever was connected before, and when it cannot, keeps the connection
   * before in its mode. Without either, a local workspace picked while a remote server is
   * connected keeps that connection and shows the folder's sessions.
   */
  async function activateWorkspace(rawId: string, options: { follow?: boolean; connect?: boolean } = {}): Promise<boolean> {
    const id = rawId.trim();
    const w = registry.workspaces().find((x) => x.id === id);
    if (!id || !w) return false;
    const remote = isRemote(w);
    if (remote && (w.baseUrl ?? '').trim() === '') {
      setError(deps.t('app.error.remote_base_url_required'));
      if (options.follow) letGo();
      return false;
    }
    logger.info('[workspace] activate', { id, type: remote ? 'remote' : 'local' });
    setConnectingWorkspaceId(id);
    let ok = false;
    try {
      const follow = options.follow ?? false;
      ok = remote ? await activateRemote(id, w, follow) : await activateLocal(id, w, follow || (options.connect ?? false), !follow);
      return ok;
    } finally {
      setConnectingWorkspaceId(null);
      if (!ok && options.follow) letGo();
    }
  }

  /** `follow`: connect to it whatever is connected; `keep`: when that fails, the connection before
   *  stays in its own mode. */
  async function activateLocal(id: string, w: WorkspaceInfo, follow: boolean, keep = true): Promise<boolean> {
    const path = w.path ?? '';
    const hostConnected = deps.mode() === 'host' && deps.connected();
    const folderChanged = settings.projectDir() !== path;
    settings.setProjectDir(path);
    if (deps.desktop()) {
      await settings.readWorkspaceSettings(path);
      await workspaceSetActive(id).catch(() => undefined);
    } else {
      settings.authorize(path);
    }
    await connection.loadTemplatesQuietly(path, false);
    if (!follow && folderChanged && deps.connected() && !hostConnected) {
      deps.setSelectedSessionId(null);
      deps.clearSessionState?.();
      try {
        await deps.loadSessions?.(path);
      } catch {
        // an empty list
      }
    }
    if (follow || !deps.connected() || (hostConnected && folderChanged)) {
      const before = deps.connected() ? deps.mode() : null;
      deps.setMode('host');
      const ok = await runAction('status.connecting_workspace', async () => {
        if (!(await engine.startEngineAndConnect(w, path, { skipAutoSetView: true }))) {
          setError(feedback.withCause(ENGINE_CONNECT_FAILED));
          return false;
        }
        registry.syncActiveWorkspaceId(id);
        return true;
      });
      if (!ok) {
        // A connection that could not be made leaves the one before, in its own mode.
        if (keep && before !== null && deps.connected()) deps.setMode(before);
        return false;
      }
    }
    return true;
  }

  /** Adds a local workspace in `folder` and makes it the connected one; `registered` runs once
   *  the program has it (the views close their dialogs then). */
  async function createWorkspaceFlow(preset: WorkspacePreset, folder: string | null, registered?: () => void): Promise<boolean> {
    if (!desktopOnly()) return false;
    if (!folder || folder.trim() === '') {
      setError(deps.t('app.error.choose_folder'));
      return false;
    }
    const ok = await runAction('status.creating_workspace', async () => {
      const path = await expandHomePath(folder);
      if (path === '') {
        setError(deps.t('app.error.choose_folder'));
        return false;
      }
      registry.takeRegistry(await workspaceCreate({ folderPath: path, name: folderName(path), preset }));
      const created = registry.activeWorkspace();
      if (created) {
        settings.showLocal(created.path ?? '');
        await connection.loadTemplatesQuietly(created.path ?? '', true);
      }
      registered?.();
      if (created) {
        // The header now names the new workspace, so the page connects to its engine, also when
        // a remote server was connected: a task must not go on in the workspace before. When it
        // cannot, the page lets go of that one. The dashboard follows a working connection; a
        // failure stays on the view that asked.
        deps.setMode('host');
        feedback.relabel('status.starting_engine');
        let connected = false;
        try {
          connected = await engine.startEngineAndConnect(created, created.path ?? path, { skipAutoSetView: true });
        } finally {
          if (!connected) letGo();
        }
        if (!connected) {
          setError(feedback.withCause(ENGINE_CONNECT_FAILED_AFTER_CREATE));
          return false;
        }
      }
      deps.setView('dashboard');
      deps.setTab('home');
      markOnboardingComplete();
      return true;
    });
    return ok ?? false;
  }

  /** Connects to the server at `input.baseUrl`, then adds it as a remote workspace;
   *  `registered` runs once the program has it. */
  async function createRemoteWorkspaceFlow(
    input: { baseUrl: string; directory?: string | null; displayName?: string | null },
    registered?: () => void,
  ): Promise<boolean> {
    if (!desktopOnly()) return false;
    const url = input.baseUrl.trim();
    if (url === '') {
      setError(deps.t('app.error.remote_base_url_required'));
      return false;
    }
    setError(null);
    logger.info('[workspace] create remote', {
      baseUrl: url,
      directory: input.directory ?? null,
      displayName: input.displayName ?? null,
    });
    const directory = (input.directory ?? '').trim();
    const connected = await connectRemote(url, directory, { skipAutoSetView: true }, true);
    if (!connected) return false;
    const dir = deps.clientDirectory().trim() || directory;
    const ok = await runAction('status.creating_workspace', async () => {
      const displayName = (input.displayName ?? '').trim() || null;
      registry.takeRegistry(await workspaceCreateRemote({ baseUrl: url, directory: dir || null, displayName }));
      settings.showRemote(dir);
      registered?.();
      deps.setView('dashboard');
      deps.setTab('home');
      markOnboardingComplete();
      return true;
    });
    return ok ?? false;
  }

  /** Forgets a workspace; the workspace the program makes active instead, when the active one
   *  was forgotten, becomes the connected one. */
  async function forgetWorkspace(rawId: string): Promise<boolean> {
    if (!desktopOnly()) return false;
    const id = rawId.trim();
    if (id === '') return false;
    logger.info('[workspace] forget', { id });
    const before = registry.activeWorkspaceId();
    try {
      registry.takeRegistry(await workspaceForget(id));
    } catch (e) {
      setError(failureText(e));
      return false;
    }
    const target = registry.activeWorkspaceId();
    if (id !== before && registry.workspaces().some((w) => w.id === before)) {
      // Another workspace was forgotten: the one the header names stays, also when the program
      // had another one active (one picked while a remote server stayed connected).
      if (target !== before) {
        registry.syncActiveWorkspaceId(before);
        if (deps.desktop()) await workspaceSetActive(before).catch(() => undefined);
      }
      return true;
    }
    // The workspace the page was on is gone: the one the program makes active is named in the
    // header and connected, whatever was connected before (a remote server included).
    const ok = await activateWorkspace(target, { follow: true });
    registry.syncActiveWorkspaceId(target);
    return ok;
  }

  async function pickWorkspaceFolder(title = deps.t('onboarding.choose_workspace_folder')): Promise<string | null> {
    if (!desktopOnly()) return null;
    try {
      return await pickFolder(title);
    } catch (e) {
      setError(failureText(e));
      return null;
    }
  }

  return {
    connectingWorkspaceId,
    expandHomePath,
    activateWorkspace,
    createWorkspaceFlow,
    createRemoteWorkspaceFlow,
    forgetWorkspace,
    pickWorkspaceFolder,
  };
}

export type WorkspaceSwitching = ReturnType<typeof createWorkspaceSwitching>;
