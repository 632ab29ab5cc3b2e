// What the workspace stores share: the record types, the texts they show and the pure helpers
// over the registry's list, folders and stored sessions.
import type { WorkspaceInfo } from '../ipc/types';
import { errorText, normalizeDirectoryPath, type RunMode } from './helpers';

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

/** What the stores need of the rest of the page: the shared state and the session store. */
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
  /** The client is made (version set) or reported not connected (null: the user stopped the
   *  engine, or the workspace the header names could not be connected, with `dropClient` after).
   *  `workspaceId`: the registry id of the workspace connected (its engine is asked for by it);
   *  `remote`: whether it is a remote server (not a local workspace's engine). */
  setConnected: (
    version: string | null,
    baseUrl: string | null,
    directory: string | null,
    workspaceId?: string | null,
    remote?: boolean,
  ) => void;
  /** The user stopped the engine: the page's client is dropped, and no task starts until a
   *  workspace is connected again. */
  dropClient?: () => void;
  setLive?: (live: boolean) => void;
  setError: (text: string | null) => void;
  /** The text of a key in the current language. */
  t: (key: string) => string;
  setBusy: (busy: boolean) => void;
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

/** Whether a stored session is one of `directory` on `server`: the agent server it lives on
 *  (`baseUrl`, kept for a server the user named), or none for the engine's own agent. A session
 *  of another server cannot be opened there: that server does not know it. */
function sessionOf(item: unknown, directory: string, server: string | null): item is SessionSummary {
  if (!item || typeof item !== 'object') return false;
  const s = item as SessionSummary;
  const at = typeof s.baseUrl === 'string' ? s.baseUrl.trim() : null;
  return typeof s.id === 'string' && normalizeDirectoryPath(s.directory ?? '') === directory && at === server;
}

/** Of the stored sessions, the newest one run in `directory` at `server` (null: the engine's own
 *  agent), or null. */
export function newestSessionIn(sessions: readonly unknown[], directory: string, server: string | null = null): SessionSummary | null {
  const dir = normalizeDirectoryPath(directory);
  const at = server?.trim() || null;
  let best: SessionSummary | null = null;
  for (const item of sessions) {
    if (!sessionOf(item, dir, at)) continue;
    if (!best || (item.updatedAt ?? 0) > (best.updatedAt ?? 0)) best = item;
  }
  return best;
}

/** Whether the session `id` is one of `sessions` and belongs to `directory` at `server`. */
export function isSessionIn(sessions: readonly unknown[], id: string | null, directory: string, server: string | null = null): boolean {
  if (id === null) return false;
  const dir = normalizeDirectoryPath(directory);
  const at = server?.trim() || null;
  return sessions.some((item) => sessionOf(item, dir, at) && item.id === id);
}

/** The reason of a failure: the program's plain text as it is, an error's message, else the
 *  value's display form. */
export function reasonOf(e: unknown): string {
  if (typeof e === 'string') return e;
  return errorText(e);
}
