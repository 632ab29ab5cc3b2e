// The workspaces: the registry, the active workspace with its authorised folders and settings,
// the local engine of the active workspace (check, install, start, stop) and the connection of
// the page to an agent server. Every action reports its failure through setError and answers
// false or null; none throws to its caller, and the busy flag is cleared whatever happens.
import { createMemo, createSignal } from 'solid-js';
import {
  engineDoctor,
  engineInstall,
  engineWorkspaceInfo,
  engineWorkspaceStart,
  engineWorkspaceStop,
  resolveHomeDirectory,
  velkaConnect,
  velkaSessionCreate,
  velkaSessionList,
  workspaceBootstrap,
  workspaceCreate,
  workspaceCreateRemote,
  workspaceForget,
  workspaceKestrovaRead,
  workspaceKestrovaWrite,
  workspaceSetActive,
} from '../../ipc/ipc-api';
import { open as openDialog } from '../../ipc/plugins/dialog';
import type { EngineStatus, WorkspaceInfo, WorkspaceRegistryAnswer } from '../../ipc/types';
import { errorText, normalizeDirectoryPath, readModePref, withCacheHint, type RunMode } from '../../lib/helpers';
import { readKey, writeKey } from '../../lib/persist';
import { storeContext } from '../../lib/store';
import { logger } from '../../logs/logger';

export const ONBOARDING_COMPLETE_KEY = 'velka.onboardingComplete';
export const LOGIN_COMPLETE_KEY = 'velka.loginComplete';
export const DEFAULT_WORKSPACE_FOLDER = '~/Velka/Workspace';
export const HOME_SESSION_TITLE = '🏠 Workspace Home';
export const ENGINE_CONNECT_FAILED = 'Failed to connect to workspace engine';
export const ENGINE_CONNECT_FAILED_AFTER_CREATE = 'Failed to connect to engine';
export const NO_ACTIVE_WORKSPACE = 'No active workspace found';
export const CLI_NOT_FOUND_TEXT =
  'Velka CLI was not found. Install it with `npm install -g velka-cli` (or run the install script from https://velka.dev/install.sh), then retry.';
export const CLI_NOT_FOUND_WINDOWS_TEXT =
  'Velka CLI not found. Install Velka Cli for Windows or bundle velka.exe with Velka, then restart. If it is installed, ensure `velka.exe` is on PATH (try `velka --version` in PowerShell).';
export const CLI_INCOMPATIBLE_TEXT =
  'Velka CLI is installed but appears to be unavailable or incompatible. Please update Velka CLI and retry.';

export type OnboardingStep = 'mode' | 'host' | 'client' | 'connecting';
export type WorkspacePreset = 'starter' | 'minimal' | (string & {});

export interface EngineInfo {
  running: boolean;
  baseUrl: string | null;
  projectDir: string | null;
  hostname: string | null;
  port: number | null;
  pid: number | null;
  lastStdout: null;
  lastStderr: null;
}

export interface EngineDoctorReport {
  found?: boolean;
  inPath?: boolean;
  resolvedPath?: string | null;
  version?: string | null;
  supportsServe?: boolean;
  notes?: string[];
  serveHelpStatus?: number | null;
  serveHelpStdout?: string | null;
  serveHelpStderr?: string | null;
}

export interface WorkspaceSettings {
  version?: number;
  workspace?: unknown;
  authorizedRoots?: unknown;
  [key: string]: unknown;
}

export interface SessionSummary {
  id: string;
  directory?: string | null;
  updatedAt?: number;
  [key: string]: unknown;
}

/** What the store needs of the rest of the page: the shared state and the session store. */
export interface WorkspaceDeps {
  desktop: () => boolean;
  isWindows?: () => boolean;
  engineSource?: () => 'sidecar' | 'path';
  mode: () => RunMode | null;
  setMode: (m: RunMode | null) => void;
  onboardingStep: () => OnboardingStep;
  setOnboardingStep: (s: OnboardingStep) => void;
  baseUrl: () => string;
  setBaseUrl: (url: string) => void;
  clientDirectory: () => string;
  setClientDirectory: (dir: string) => void;
  /** Whether a client is connected to an agent server. */
  connected: () => boolean;
  /** The client is made (version set) or reported not connected (null). A connection that could
   *  not be made keeps the page's client, so the next task can still bring the agent back.
   *  `workspaceId`: the registry id of the workspace connected (its engine is asked for by it). */
  setConnected: (
    version: string | null,
    baseUrl: string | null,
    directory: string | null,
    workspaceId?: string | null,
  ) => void;
  /** The user stopped the engine: the page's client is dropped, and no task starts until a
   *  workspace is connected again. */
  dropClient?: () => void;
  setLive?: (live: boolean) => void;
  setError: (text: string | null) => void;
  /** The text of a key in the current language (the English text when absent). */
  text?: (key: string) => string;
  setBusy: (busy: boolean) => void;
  setBusyLabel?: (label: string | null) => void;
  setBusyStartedAt?: (ms: number | null) => void;
  view: () => string;
  setView: (view: 'login' | 'onboarding' | 'dashboard' | 'session' | 'channel') => void;
  setTab: (tab: 'home') => void;
  // The session store.
  loadSessions?: (root: string) => Promise<unknown>;
  selectedSessionId: () => string | null;
  setSelectedSessionId: (id: string | null) => void;
  clearSessionState?: () => void;
  refreshPendingPermissions?: () => Promise<unknown>;
  // The other stores.
  loadWorkspaceTemplates?: (options: { workspaceRoot?: string; quiet?: boolean }) => Promise<unknown>;
  refreshSkills?: (options: { force: boolean }) => Promise<unknown>;
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

/** For a ws:// address to a host other than this computer: the wss:// form of the address
 *  (prompts and answers would travel unencrypted); null for anything else. */
export function insecureRemoteUrl(url: string): string | null {
  const text = url.trim();
  if (!/^ws:\/\//i.test(text)) return null;
  let host: string;
  try {
    host = new URL(text).hostname.toLowerCase();
  } catch {
    return null;
  }
  if (LOOPBACK_HOSTS.has(host) || /^127\.\d+\.\d+\.\d+$/.test(host) || host.endsWith('.localhost')) return null;
  return 'wss://' + text.slice('ws://'.length);
}

/** The {plural} of "onboarding.folders_allowed": English adds "s" for any number but one;
 *  Chinese has no plural form. */
export function folderPlural(count: number, language: string): string {
  if (language !== 'en') return '';
  return count === 1 ? '' : 's';
}

export function dedupeFolders(list: readonly string[]): string[] {
  const out: string[] = [];
  for (const entry of list) {
    const folder = entry.trim().replace(/\/+$/, '');
    if (folder !== '' && !out.includes(folder)) out.push(folder);
  }
  return out;
}

export function workspaceName(w: WorkspaceInfo | null | undefined): string {
  if (!w) return '';
  for (const v of [w.displayName, w.name, w.baseUrl, w.path]) {
    const text = (v ?? '').trim();
    if (text !== '') return text;
  }
  return '';
}

export function workspaceSearchText(w: WorkspaceInfo): string {
  return [w.name, w.path, w.baseUrl, w.displayName, w.directory].map((v) => v ?? '').join(' ').toLowerCase();
}

export function filterWorkspaces(list: readonly WorkspaceInfo[], search: string): WorkspaceInfo[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...list];
  return list.filter((w) => workspaceSearchText(w).includes(q));
}

export function isRemote(w: WorkspaceInfo | null | undefined): boolean {
  return w?.workspaceType === 'remote';
}

/** The workspace the program makes active when `id` is forgotten: the first that remains, or a
 *  new starter workspace when none does (null). Only asked when `id` is the active one. */
export function activeAfterForget(list: readonly WorkspaceInfo[], id: string): WorkspaceInfo | null {
  return list.find((w) => w.id !== id) ?? null;
}

/** The last non-empty segment of a path, "Workspace" when there is none. */
export function folderName(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : 'Workspace';
}

/** The registry id of the workspace whose folder is `directory`, the active one first; null when
 *  no workspace has that folder. */
export function workspaceIdForFolder(
  list: readonly WorkspaceInfo[],
  activeId: string,
  directory: string | null | undefined,
): string | null {
  const dir = normalizeDirectoryPath(directory ?? '');
  if (dir === '') return null;
  const folderOf = (w: WorkspaceInfo) => normalizeDirectoryPath((isRemote(w) ? w.directory : w.path) ?? '');
  const active = list.find((w) => w.id === activeId);
  if (active && folderOf(active) === dir) return active.id;
  return list.find((w) => folderOf(w) === dir)?.id ?? null;
}

/** Of the stored sessions, the newest one run in `directory`, or null. */
export function newestSessionIn(sessions: readonly unknown[], directory: string): SessionSummary | null {
  const dir = normalizeDirectoryPath(directory);
  let best: SessionSummary | null = null;
  for (const item of sessions) {
    if (!item || typeof item !== 'object') continue;
    const s = item as SessionSummary;
    if (typeof s.id !== 'string' || normalizeDirectoryPath(s.directory ?? '') !== dir) continue;
    if (!best || (s.updatedAt ?? 0) > (best.updatedAt ?? 0)) best = s;
  }
  return best;
}

/** Whether the session `id` is one of `sessions` and belongs to `directory`. */
export function isSessionIn(sessions: readonly unknown[], id: string | null, directory: string): boolean {
  if (id === null) return false;
  const dir = normalizeDirectoryPath(directory);
  return sessions.some((item) => {
    const s = item as SessionSummary | null;
    return !!s && typeof s === 'object' && s.id === id && normalizeDirectoryPath(s.directory ?? '') === dir;
  });
}

/** The reason of a failure: the program's plain text as it is, an error's message, else the
 *  value's display form. */
export function reasonOf(e: unknown): string {
  if (typeof e === 'string') return e;
  return errorText(e);
}

const engineUrl = (s: EngineStatus) => `ws://${s.host}:${s.port}/acp`;
const failureText = (e: unknown) => withCacheHint(reasonOf(e));

export function createWorkspaceStore(deps: WorkspaceDeps) {
  const [engine, setEngine] = createSignal<EngineInfo | null>(null);
  const [engineDoctorResult, setEngineDoctorResult] = createSignal<EngineDoctorReport | null>(null);
  const [engineDoctorCheckedAt, setEngineDoctorCheckedAt] = createSignal<number | null>(null);
  const [engineInstallLogs, setEngineInstallLogs] = createSignal<string | null>(null);
  const [projectDir, setProjectDir] = createSignal('');
  const [workspaces, setWorkspaces] = createSignal<WorkspaceInfo[]>([]);
  const [activeWorkspaceId, syncActiveWorkspaceId] = createSignal('starter');
  const [authorizedDirs, setAuthorizedDirs] = createSignal<string[]>([]);
  const [newAuthorizedDir, setNewAuthorizedDir] = createSignal('');
  const [workspaceConfig, setWorkspaceConfig] = createSignal<WorkspaceSettings | null>(null);
  const [workspaceConfigLoaded, setWorkspaceConfigLoaded] = createSignal(false);
  const [workspaceSearch, setWorkspaceSearch] = createSignal('');
  const [workspacePickerOpen, setWorkspacePickerOpen] = createSignal(false);
  const [createWorkspaceOpen, setCreateWorkspaceOpen] = createSignal(false);
  const [createRemoteWorkspaceOpen, setCreateRemoteWorkspaceOpen] = createSignal(false);
  const [connectingWorkspaceId, setConnectingWorkspaceId] = createSignal<string | null>(null);
  const [busyLabel, setBusyLabelSignal] = createSignal<string | null>(null);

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
  const filteredWorkspaces = createMemo(() => filterWorkspaces(workspaces(), workspaceSearch()));

  // The text of the last failure, for messages that add their cause.
  let lastErrorText: string | null = null;
  const setError = (text: string | null) => {
    if (text) lastErrorText = text;
    deps.setError(text);
  };
  // A fixed failure text followed by the reason the connection gave, so the cause stays visible.
  const withCause = (text: string) => (lastErrorText ? `${text}: ${lastErrorText}` : text);
  const tr = (key: string, fallback: string) => deps.text?.(key) ?? fallback;

  const isWindows = () => deps.isWindows?.() ?? false;
  const preferSidecar = () => (deps.engineSource?.() ?? 'path') === 'sidecar';

  function beginBusy(label: string) {
    deps.setBusy(true);
    setBusyLabelSignal(label);
    deps.setBusyLabel?.(label);
    deps.setBusyStartedAt?.(Date.now());
  }
  function endBusy() {
    deps.setBusy(false);
    setBusyLabelSignal(null);
    deps.setBusyLabel?.(null);
    deps.setBusyStartedAt?.(null);
  }

  function takeRegistry(answer: WorkspaceRegistryAnswer) {
    setWorkspaces(answer.workspaces ?? []);
    syncActiveWorkspaceId(answer.activeId);
  }

  function markOnboardingComplete() {
    writeKey(ONBOARDING_COMPLETE_KEY, '1');
  }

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
    const w = activeWorkspace();
    if (!deps.desktop() || !w || isRemote(w) || activeWorkspacePath() === '') return;
    const current = workspaceConfig();
    const config = { version: current?.version ?? 1, workspace: current?.workspace ?? null, authorizedRoots: list };
    await workspaceKestrovaWrite({ workspacePath: activeWorkspacePath(), config });
    setWorkspaceConfig(config);
  }

  function autoSelectFirstSession(sessions: readonly SessionSummary[]): boolean {
    if (deps.selectedSessionId() || sessions.length === 0) return false;
    deps.setSelectedSessionId(sessions[0].id);
    logger.info('[workspace] Auto-selected first session:', { id: sessions[0].id });
    return true;
  }

  async function loadTemplatesQuietly(root: string, quiet: boolean) {
    if (!root || !deps.loadWorkspaceTemplates) return;
    try {
      await deps.loadWorkspaceTemplates({ workspaceRoot: root, quiet });
    } catch {
      // a failed list keeps the previous entries
    }
  }

  async function refreshEngine() {
    const w = activeWorkspace();
    if (!deps.desktop() || !w) return;
    try {
      const s = await engineWorkspaceInfo(w.id);
      if (!s) return;
      const url = engineUrl(s);
      setEngine({
        running: !!s.running,
        baseUrl: url,
        projectDir: w.path ?? null,
        hostname: s.host ?? null,
        port: s.port ?? null,
        pid: (s.pid as number | undefined) ?? null,
        lastStdout: null,
        lastStderr: null,
      });
      if (w.path) setProjectDir(w.path);
      deps.setBaseUrl(url);
    } catch {
      // the engine record stays as it was
    }
  }

  async function refreshEngineDoctor(): Promise<EngineDoctorReport | null> {
    if (!deps.desktop()) return null;
    try {
      const report: EngineDoctorReport = await engineDoctor({ preferSidecar: preferSidecar() });
      setEngineDoctorResult(report);
      setEngineDoctorCheckedAt(Date.now());
      return report;
    } catch (e) {
      setEngineDoctorResult(null);
      setEngineDoctorCheckedAt(Date.now());
      setEngineInstallLogs(reasonOf(e));
      return null;
    }
  }

  interface ConnectOptions {
    workspaceId?: string;
    workspaceType?: string;
    targetRoot?: string;
    skipAutoSetView?: boolean;
  }

  async function connectToServer(baseUrl: string, directory?: string | null, options: ConnectOptions = {}) {
    logger.info('[workspace] connect', {
      baseUrl,
      directory: directory ?? null,
      workspaceType: options.workspaceType ?? null,
    });
    setError(null);
    lastErrorText = null;
    beginBusy('status.connecting');
    deps.setLive?.(false);
    const dir = (directory ?? '').trim();
    // A session the user opens while the connection is being made (a new task from the
    // dashboard, say) stays open when it completes.
    const selectedAtStart = deps.selectedSessionId();
    const chosenMeanwhile = () => {
      const now = deps.selectedSessionId();
      return now !== null && now !== selectedAtStart;
    };
    try {
      // The connection opens on the newest session of this folder, or on a new one: a session
      // of another workspace would run its prompts in the wrong folder.
      let sessionId: string | null = null;
      let listed: readonly unknown[] = [];
      const folder = dir === '' ? '/' : dir;
      if (deps.desktop()) {
        try {
          const sessions = await velkaSessionList();
          listed = sessions ?? [];
          const newest = newestSessionIn(listed, folder);
          if (newest) {
            sessionId = newest.id;
            logger.info('[workspace] Using existing session for connection:', { id: sessionId });
          } else {
            logger.info('[workspace] Creating default workspace session');
            const created = await velkaSessionCreate({ directory: dir || '/', title: HOME_SESSION_TITLE, baseUrl });
            sessionId = created.id;
            logger.info('[workspace] Default workspace session created:', { id: sessionId });
          }
        } catch (e) {
          throw new Error('Failed to prepare workspace session: ' + reasonOf(e));
        }
      }
      // Without a folder the server works in its default one, where the session above was made.
      await velkaConnect({ url: baseUrl, directory: folder, sessionId });
      const workspaceId = options.workspaceId ?? workspaceIdForFolder(workspaces(), activeWorkspaceId(), dir);
      deps.setConnected('velka', baseUrl, dir || null, workspaceId);
      deps.setBaseUrl(baseUrl);
      deps.setClientDirectory(dir);
      const target = options.targetRoot ?? (dir || activeWorkspaceRoot());
      const keepSelection = chosenMeanwhile();
      if (!keepSelection) deps.clearSessionState?.();
      try {
        await deps.loadSessions?.(target);
      } catch {
        // the list stays empty; the session view reports its own loads
      }
      // The connection's session is opened unless the user has one of this folder open: one
      // opened while the connection was made, or one of this folder's already open when it began
      // (a new task started just before, say; a prompt typed into it goes where they see it). A
      // session of another folder is replaced.
      if (sessionId && !chosenMeanwhile() && !isSessionIn(listed, selectedAtStart, folder)) {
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
      return true;
    } catch (e) {
      deps.setConnected(null, null, null);
      setError(failureText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  async function startEngineAndConnect(w: WorkspaceInfo, path: string, connectOptions: ConnectOptions) {
    const status = await engineWorkspaceStart({ workspaceId: w.id, workspacePath: path, mode: 'local' });
    setEngine({
      running: !!status.running,
      baseUrl: engineUrl(status),
      projectDir: path,
      hostname: status.host ?? null,
      port: status.port ?? null,
      pid: (status.pid as number | undefined) ?? null,
      lastStdout: null,
      lastStderr: null,
    });
    return connectToServer(engineUrl(status), path, connectOptions);
  }

  async function activateWorkspace(rawId: string): Promise<boolean> {
    const id = rawId.trim();
    const w = workspaces().find((x) => x.id === id);
    if (!id || !w) return false;
    const remote = isRemote(w);
    if (remote && (w.baseUrl ?? '').trim() === '') {
      setError(tr('app.error.remote_base_url_required', 'Add a server URL to continue.'));
      return false;
    }
    logger.info('[workspace] activate', { id, type: remote ? 'remote' : 'local' });
    setConnectingWorkspaceId(id);
    try {
      if (remote) {
        const directory = (w.directory ?? '').trim();
        deps.setMode('client');
        const ok = await connectToServer((w.baseUrl ?? '').trim(), directory || null, {
          workspaceId: id,
          workspaceType: 'remote',
          targetRoot: directory,
        });
        if (!ok) return false;
        syncActiveWorkspaceId(id);
        setProjectDir(directory);
        setWorkspaceConfig(null);
        setWorkspaceConfigLoaded(true);
        setAuthorizedDirs([]);
        if (deps.desktop()) await workspaceSetActive(id).catch(() => undefined);
        return true;
      }
      const path = w.path ?? '';
      const hostConnected = deps.mode() === 'host' && deps.connected();
      const folderChanged = projectDir() !== path;
      setProjectDir(path);
      if (deps.desktop()) {
        await readWorkspaceSettings(path);
        await workspaceSetActive(id).catch(() => undefined);
      } else if (!authorizedDirs().includes(path)) {
        setAuthorizedDirs([...authorizedDirs(), path]);
      }
      await loadTemplatesQuietly(path, false);
      if (folderChanged && deps.connected() && !hostConnected) {
        deps.setSelectedSessionId(null);
        deps.clearSessionState?.();
        try {
          await deps.loadSessions?.(path);
        } catch {
          // an empty list
        }
      }
      if (!deps.connected() || (hostConnected && folderChanged)) {
        deps.setMode('host');
        setError(null);
        beginBusy('status.connecting_workspace');
        try {
          const ok = await startEngineAndConnect(w, path, { skipAutoSetView: true });
          if (!ok) {
            setError(withCause(ENGINE_CONNECT_FAILED));
            return false;
          }
          syncActiveWorkspaceId(id);
        } catch (e) {
          setError(failureText(e));
          return false;
        } finally {
          endBusy();
        }
      }
      return true;
    } finally {
      setConnectingWorkspaceId(null);
    }
  }

  async function createWorkspaceFlow(preset: WorkspacePreset, folder: string | null): Promise<boolean> {
    if (!deps.desktop()) {
      setError(tr('app.error.desktop_required', DESKTOP_REQUIRED));
      return false;
    }
    if (!folder || folder.trim() === '') {
      setError(tr('app.error.choose_folder', CHOOSE_FOLDER));
      return false;
    }
    setError(null);
    beginBusy('status.creating_workspace');
    try {
      const path = await expandHomePath(folder);
      if (path === '') {
        setError(tr('app.error.choose_folder', CHOOSE_FOLDER));
        return false;
      }
      takeRegistry(await workspaceCreate({ folderPath: path, name: folderName(path), preset }));
      const created = activeWorkspace();
      if (created) {
        setProjectDir(created.path ?? '');
        setAuthorizedDirs([created.path ?? '']);
        await loadTemplatesQuietly(created.path ?? '', true);
      }
      setWorkspacePickerOpen(false);
      setCreateWorkspaceOpen(false);
      if (deps.mode() === 'host' && created) {
        // The dashboard follows a working connection; a failure stays on the view that asked.
        beginBusy('status.starting_engine');
        const ok = await startEngineAndConnect(created, created.path ?? path, { skipAutoSetView: true });
        if (!ok) {
          setError(withCause(ENGINE_CONNECT_FAILED_AFTER_CREATE));
          return false;
        }
      }
      deps.setView('dashboard');
      deps.setTab('home');
      markOnboardingComplete();
      return true;
    } catch (e) {
      setError(failureText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  async function createRemoteWorkspaceFlow(input: {
    baseUrl: string;
    directory?: string | null;
    displayName?: string | null;
  }): Promise<boolean> {
    if (!deps.desktop()) {
      setError(tr('app.error.desktop_required', DESKTOP_REQUIRED));
      return false;
    }
    const url = input.baseUrl.trim();
    if (url === '') {
      setError(tr('app.error.remote_base_url_required', 'Add a server URL to continue.'));
      return false;
    }
    setError(null);
    logger.info('[workspace] create remote', {
      baseUrl: url,
      directory: input.directory ?? null,
      displayName: input.displayName ?? null,
    });
    deps.setMode('client');
    const directory = (input.directory ?? '').trim();
    const connected = await connectToServer(url, directory || null, {
      workspaceType: 'remote',
      targetRoot: directory,
      skipAutoSetView: true,
    });
    if (!connected) return false;
    const dir = deps.clientDirectory().trim() || directory;
    beginBusy('status.creating_workspace');
    try {
      takeRegistry(
        await workspaceCreateRemote({
          baseUrl: url,
          directory: dir || null,
          displayName: (input.displayName ?? '').trim() || null,
        }),
      );
      setProjectDir(dir);
      setWorkspaceConfig(null);
      setWorkspaceConfigLoaded(true);
      setAuthorizedDirs([]);
      setWorkspacePickerOpen(false);
      setCreateRemoteWorkspaceOpen(false);
      deps.setView('dashboard');
      deps.setTab('home');
      markOnboardingComplete();
      return true;
    } catch (e) {
      setError(failureText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  /** Forgets a workspace; answers the workspace now active when the active one was forgotten. */
  async function forgetWorkspace(rawId: string): Promise<boolean> {
    if (!deps.desktop()) {
      setError(tr('app.error.desktop_required', DESKTOP_REQUIRED));
      return false;
    }
    const id = rawId.trim();
    if (id === '') return false;
    logger.info('[workspace] forget', { id });
    const before = activeWorkspaceId();
    try {
      takeRegistry(await workspaceForget(id));
    } catch (e) {
      setError(failureText(e));
      return false;
    }
    const now = activeWorkspace();
    setProjectDir(now ? (isRemote(now) ? (now.directory ?? '').trim() : (now.path ?? '')) : '');
    if (activeWorkspaceId() !== before) {
      // The registry already names it active; activation makes it the connected one.
      const target = activeWorkspaceId();
      syncActiveWorkspaceId(before);
      const ok = await activateWorkspace(target);
      syncActiveWorkspaceId(target);
      return ok;
    }
    return true;
  }

  async function pickFolder(titleKeyText: string): Promise<string | null> {
    const picked = await openDialog({ title: titleKeyText, directory: true, multiple: false });
    if (picked === null || picked === undefined) return null;
    const first = Array.isArray(picked) ? picked[0] : picked;
    return typeof first === 'string' && first !== '' ? first : null;
  }

  async function pickWorkspaceFolder(title = tr('onboarding.choose_workspace_folder', 'Choose workspace folder')): Promise<string | null> {
    if (!deps.desktop()) {
      setError(tr('app.error.desktop_required', DESKTOP_REQUIRED));
      return null;
    }
    try {
      return await pickFolder(title);
    } catch (e) {
      setError(failureText(e));
      return null;
    }
  }

  async function startHost(options: { workspacePath?: string } = {}): Promise<boolean> {
    if (!deps.desktop()) {
      setError(tr('app.error.desktop_required', DESKTOP_REQUIRED));
      return false;
    }
    if (isRemote(activeWorkspace())) {
      setError(tr('app.error.host_requires_local', 'Select a local workspace to start the engine.'));
      return false;
    }
    const path = (options.workspacePath ?? activeWorkspacePath()).trim();
    if (path === '') {
      setError(tr('app.error.pick_workspace_folder', PICK_FOLDER));
      return false;
    }
    try {
      const report: EngineDoctorReport = await engineDoctor({ preferSidecar: preferSidecar() });
      setEngineDoctorResult(report);
      setEngineDoctorCheckedAt(Date.now());
      if (report.found === false) {
        setError(isWindows() ? CLI_NOT_FOUND_WINDOWS_TEXT : CLI_NOT_FOUND_TEXT);
        return false;
      }
      if (report.supportsServe === false) {
        const output = [report.serveHelpStdout, report.serveHelpStderr]
          .filter((x): x is string => typeof x === 'string' && x.trim() !== '')
          .join('\n\n');
        setError(output ? `${CLI_INCOMPATIBLE_TEXT}\n\nVelka CLI output:\n${output}` : CLI_INCOMPATIBLE_TEXT);
        return false;
      }
    } catch (e) {
      setEngineInstallLogs(reasonOf(e));
    }
    setError(null);
    beginBusy('status.starting_engine');
    try {
      setProjectDir(path);
      if (authorizedDirs().length === 0) setAuthorizedDirs([path]);
      const w = activeWorkspace();
      if (!w) throw new Error(NO_ACTIVE_WORKSPACE);
      const ok = await startEngineAndConnect(w, path, {});
      if (ok) markOnboardingComplete();
      return ok;
    } catch (e) {
      setError(failureText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  async function stopHost(): Promise<boolean> {
    setError(null);
    beginBusy('status.disconnecting');
    try {
      const w = activeWorkspace();
      if (deps.desktop()) {
        if (w) await engineWorkspaceStop(w.id);
        setEngine({
          running: false,
          baseUrl: null,
          projectDir: null,
          hostname: null,
          port: null,
          pid: null,
          lastStdout: null,
          lastStderr: null,
        });
      }
      deps.setConnected(null, null, null);
      deps.dropClient?.();
      deps.setSelectedSessionId(null);
      deps.clearSessionState?.();
      deps.setLive?.(false);
      deps.setMode(null);
      if (readKey(LOGIN_COMPLETE_KEY) === '1') {
        deps.setView(readKey(ONBOARDING_COMPLETE_KEY) === '1' ? 'dashboard' : 'onboarding');
      }
      return true;
    } catch (e) {
      setError(failureText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  async function onInstallEngine() {
    setError(null);
    setEngineInstallLogs(null);
    beginBusy('status.installing_dovuduvo');
    try {
      const out = await engineInstall();
      const log = (out.stdout + (out.stderr ? '\n' + out.stderr : '')).trim();
      setEngineInstallLogs(log || null);
      if (!out.ok) setError(out.stderr.trim() || tr('app.error.install_failed', 'Velka install failed. See logs above.'));
      await refreshEngineDoctor();
    } catch (e) {
      setError(failureText(e));
    } finally {
      endBusy();
    }
  }

  async function bootstrapOnboarding() {
    const remembered = readModePref();
    if (deps.desktop()) {
      try {
        takeRegistry(await workspaceBootstrap());
      } catch {
        // read again below
      }
    }
    await refreshEngine();
    await refreshEngineDoctor();
    if (deps.desktop()) {
      try {
        takeRegistry(await workspaceBootstrap());
        const w = activeWorkspace();
        if (w && isRemote(w)) {
          setProjectDir((w.directory ?? '').trim());
          setWorkspaceConfig(null);
          setWorkspaceConfigLoaded(true);
          setAuthorizedDirs([]);
          if (w.baseUrl) deps.setBaseUrl(w.baseUrl);
        } else if (w) {
          setProjectDir(w.path ?? '');
          await readWorkspaceSettings(w.path ?? '');
          await loadTemplatesQuietly(w.path ?? '', true);
        }
      } catch {
        // the registry stays as it was
      }
    }
    const e = engine();
    if (e?.baseUrl) deps.setBaseUrl(e.baseUrl);
    const w = activeWorkspace();
    if (w && isRemote(w)) {
      deps.setMode('client');
      const url = (w.baseUrl ?? '').trim();
      if (url === '') {
        deps.setOnboardingStep('client');
        return;
      }
      deps.setOnboardingStep('connecting');
      const ok = await connectToServer(url, (w.directory ?? '').trim() || null, {
        workspaceId: w.id,
        workspaceType: 'remote',
      });
      if (!ok) deps.setOnboardingStep('client');
      return;
    }
    const hostWith = async (path: string) => {
      deps.setMode('host');
      const running = engine();
      if (running?.running && running.baseUrl) {
        deps.setOnboardingStep('connecting');
        if (!(await connectToServer(running.baseUrl, running.projectDir))) {
          deps.setMode(null);
          deps.setOnboardingStep('mode');
        }
        return;
      }
      if (path === '') {
        deps.setOnboardingStep('host');
        return;
      }
      if (authorizedDirs().length === 0) setAuthorizedDirs([path]);
      deps.setOnboardingStep('connecting');
      if (!(await startHost({ workspacePath: path }))) deps.setOnboardingStep('host');
    };
    if (w && w.path) {
      // A first run (onboarding not finished) waits for the user's choice of folder and preset.
      if (readKey(ONBOARDING_COMPLETE_KEY) !== '1' && remembered === null) return;
      await hostWith(w.path);
      return;
    }
    if (remembered === null) return;
    if (remembered === 'host') {
      await hostWith(deps.desktop() ? activeWorkspacePath() : '');
      return;
    }
    deps.setMode('client');
    if (deps.baseUrl().trim() === '') {
      deps.setOnboardingStep('client');
      return;
    }
    deps.setOnboardingStep('connecting');
    if (!(await connectToServer(deps.baseUrl().trim(), deps.clientDirectory().trim() || null)))
      deps.setOnboardingStep('client');
  }

  // ---- onboarding steps ----
  function onBackToMode() {
    deps.setMode(null);
    deps.setOnboardingStep('mode');
  }

  /** The start of onboarding's host step with the folder and preset the user has on screen:
   *  the active workspace when it is that folder, else a new workspace there. */
  async function onStartHost(choice?: { folder: string; preset: WorkspacePreset }): Promise<boolean> {
    deps.setMode('host');
    const active = activeWorkspace();
    let wanted = choice ? await expandHomePath(choice.folder) : '';
    const activePath = active && !isRemote(active) ? (active.path ?? '') : '';
    const useActive =
      activePath !== '' && (wanted === '' || normalizeDirectoryPath(wanted) === normalizeDirectoryPath(activePath));
    deps.setOnboardingStep('connecting');
    let ok: boolean;
    if (useActive) {
      ok = await startHost({ workspacePath: activePath });
      if (ok && deps.view() === 'onboarding') {
        deps.setView('dashboard');
        deps.setTab('home');
      }
    } else {
      if (wanted === '') wanted = choice?.folder ?? '';
      ok = await createWorkspaceFlow(choice?.preset ?? 'starter', wanted);
    }
    if (!ok) deps.setOnboardingStep('host');
    return ok;
  }

  async function onAttachHost(): Promise<boolean> {
    deps.setMode('host');
    deps.setOnboardingStep('connecting');
    const e = engine();
    const ok = await connectToServer(e?.baseUrl ?? '', e?.projectDir ?? null);
    if (!ok) {
      deps.setMode(null);
      deps.setOnboardingStep('mode');
    }
    return ok;
  }

  async function onConnectClient(): Promise<boolean> {
    deps.setMode('client');
    deps.setOnboardingStep('connecting');
    const ok = await createRemoteWorkspaceFlow({
      baseUrl: deps.baseUrl().trim(),
      directory: deps.clientDirectory().trim() || null,
      displayName: null,
    });
    if (!ok) deps.setOnboardingStep('client');
    return ok;
  }

  // ---- authorised folders (nothing for a remote workspace) ----
  const remoteActive = () => isRemote(activeWorkspace());

  async function addAuthorizedDir() {
    if (remoteActive()) return;
    const text = newAuthorizedDir().trim();
    if (text === '') return;
    const list = dedupeFolders([...authorizedDirs(), text]);
    setAuthorizedDirs(list);
    setNewAuthorizedDir('');
    try {
      await saveAuthorizedRoots(list);
    } catch (e) {
      setError(failureText(e));
    }
  }

  async function addAuthorizedDirFromPicker(options: { persistToWorkspace?: boolean } = {}) {
    if (!deps.desktop() || remoteActive()) return;
    try {
      const picked = await pickFolder(tr('onboarding.authorize_folder', 'Authorize folder'));
      if (!picked) return;
      const list = dedupeFolders([...authorizedDirs(), picked]);
      setAuthorizedDirs(list);
      if (options.persistToWorkspace) await saveAuthorizedRoots(list);
    } catch (e) {
      setError(failureText(e));
    }
  }

  async function removeAuthorizedDir(folder: string) {
    if (remoteActive()) return;
    const list = dedupeFolders(authorizedDirs().filter((d) => d !== folder));
    setAuthorizedDirs(list);
    try {
      await saveAuthorizedRoots(list);
    } catch (e) {
      setError(failureText(e));
    }
  }

  async function removeAuthorizedDirAtIndex(index: number) {
    const folder = authorizedDirs()[index];
    if (folder !== undefined) await removeAuthorizedDir(folder);
  }

  return {
    engine,
    engineDoctorResult,
    engineDoctorCheckedAt,
    engineInstallLogs,
    setEngineInstallLogs,
    projectDir,
    setProjectDir,
    workspaces,
    setWorkspaces,
    activeWorkspaceId,
    syncActiveWorkspaceId,
    authorizedDirs,
    setAuthorizedDirs,
    newAuthorizedDir,
    setNewAuthorizedDir,
    workspaceConfig,
    setWorkspaceConfig,
    workspaceConfigLoaded,
    setWorkspaceConfigLoaded,
    workspaceSearch,
    setWorkspaceSearch,
    workspacePickerOpen,
    setWorkspacePickerOpen,
    createWorkspaceOpen,
    setCreateWorkspaceOpen,
    createRemoteWorkspaceOpen,
    setCreateRemoteWorkspaceOpen,
    connectingWorkspaceId,
    busyLabel,
    activeWorkspace,
    activeWorkspaceDisplay,
    activeWorkspacePath,
    activeWorkspaceRoot,
    filteredWorkspaces,
    expandHomePath,
    refreshEngine,
    refreshEngineDoctor,
    connectToServer,
    activateWorkspace,
    createWorkspaceFlow,
    createRemoteWorkspaceFlow,
    forgetWorkspace,
    pickWorkspaceFolder,
    startHost,
    stopHost,
    onInstallEngine,
    bootstrapOnboarding,
    onBackToMode,
    onStartHost,
    onAttachHost,
    onConnectClient,
    addAuthorizedDir,
    addAuthorizedDirFromPicker,
    removeAuthorizedDir,
    removeAuthorizedDirAtIndex,
  };
}

export const DESKTOP_REQUIRED = 'This action requires the desktop app runtime.';
export const CHOOSE_FOLDER = 'Choose a folder to continue.';
export const PICK_FOLDER = 'Pick a workspace folder first.';

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;
export const [WorkspaceStoreProvider, useWorkspaceStore] = storeContext<WorkspaceStore>('Workspace store');
