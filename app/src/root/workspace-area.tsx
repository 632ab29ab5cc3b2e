// The workspace area, created once under the root: the run mode and onboarding step, the
// workspace store and the templates store, and the session list the dashboard shows. The
// session view has its own store; `sessionLink` is where the two meet (which session is
// selected, and what happens once a client is connected).
import { createEffect, createSignal, on, type JSX } from 'solid-js';
import { velkaSessionList } from '../ipc/ipc-api';
import { isWindowsPlatform, normalizeDirectoryPath, readModePref, type ModelRef, type RunMode } from '../lib/helpers';
import { useI18n } from '../lib/i18n/context';
import { storeContext } from '../lib/store';
import type { StoredPreferences } from '../lib/stored-keys';
import { useAppState } from './app-state';
import { useDashboardStore } from './navigation';
import type { ClientFacade } from '../lib/client';
import { createTemplatesStore, type TemplatesStore } from '../views/templates/store';
import { logger } from '../logs/logger';
import { createWorkspaceStore, reasonOf, workspaceName, type OnboardingStep, type SessionSummary, type WorkspaceStore } from '../views/workspaces/store';

export interface SessionLink {
  selectedSessionId: () => string | null;
  setSelectedSessionId: (id: string | null) => void;
  /** A client was connected to the agent server at `baseUrl` for `directory` (null: dropped);
   *  `workspaceId` is the registry id of that folder's workspace, when it has one. */
  connected?: (baseUrl: string | null, directory: string | null, workspaceId: string | null, remote?: boolean) => void | Promise<void>;
  /** The client of the connected engine (null while none is connected). */
  client?: () => ClientFacade | null;
  /** Loads the sessions of `folder` and opens `id`; false when it could not be opened. */
  openSession?: (id: string, folder: string) => Promise<boolean>;
  defaultModel?: () => ModelRef;
  /** Puts a new session on the default model (the agent is told) before its first prompt. */
  startWithDefaultModel?: (sessionId: string) => Promise<unknown>;
}

export interface WorkspaceArea {
  mode: () => RunMode | null;
  setMode: (m: RunMode | null) => void;
  onboardingStep: () => OnboardingStep;
  setOnboardingStep: (s: OnboardingStep) => void;
  rememberModeChoice: () => boolean;
  setRememberModeChoice: (v: boolean) => void;
  sessions: () => SessionSummary[];
  loadSessions: (root: string) => Promise<void>;
  selectedSessionId: () => string | null;
  /**
   * Opens a session of a registered workspace (from the calendar or a scheduled run): that
   * workspace is activated and connected first when it is not the active one (a local one also
   * while a remote server is connected: its sessions live at its own engine). False, with the reason on the
   * error line, when the workspace is unknown (`notFound` is then the text), cannot be activated
   * or `select` (which loads and selects the session in the session view's store) fails. When
   * `select` answers false (the session was not opened, its reason shown, or another selection
   * took over), the view stays as it is.
   */
  viewSession: (
    sessionId: string,
    workspaceId: string,
    notFound: string,
    select: (sessionId: string) => Promise<boolean>,
  ) => Promise<boolean>;
  workspaces: WorkspaceStore;
  templates: TemplatesStore;
  prefs: StoredPreferences;
}

export function createWorkspaceArea(prefs: StoredPreferences, link?: SessionLink): WorkspaceArea {
  const app = useAppState();
  const dashboard = useDashboardStore();
  const { t } = useI18n();
  const [mode, setMode] = createSignal<RunMode | null>(null);
  const [onboardingStep, setOnboardingStep] = createSignal<OnboardingStep>('mode');
  // A mode remembered at an earlier start (under its current key, or only under the legacy one,
  // which is then copied to the current key) keeps the option on, so that a new choice on the
  // welcome step replaces it instead of the old one coming back at the next start.
  const [rememberModeChoice, setRememberModeChoice] = createSignal(readModePref() !== null);
  const [sessions, setSessions] = createSignal<SessionSummary[]>([]);
  const [ownSelected, setOwnSelected] = createSignal<string | null>(null);
  const selectedSessionId = link?.selectedSessionId ?? ownSelected;
  const setSelectedSessionId = link?.setSelectedSessionId ?? setOwnSelected;

  async function loadSessions(root: string) {
    const all: SessionSummary[] = (await velkaSessionList()) ?? [];
    const dir = normalizeDirectoryPath(root);
    const mine = dir === '' ? all : all.filter((s) => normalizeDirectoryPath(s.directory ?? '') === dir);
    setSessions([...mine].sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0)));
  }

  // The two stores call each other: the workspace store reaches the templates store only from its
  // actions, after both exist.
  // eslint-disable-next-line prefer-const -- assigned once, below, after the store that refers to it
  let templates!: TemplatesStore;
  const workspaces = createWorkspaceStore({
    desktop: () => app.desktop,
    isWindows: isWindowsPlatform,
    engineSource: prefs.engineSource,
    mode,
    setMode,
    onboardingStep,
    setOnboardingStep,
    baseUrl: prefs.baseUrl,
    setBaseUrl: prefs.setBaseUrl,
    clientDirectory: prefs.clientDirectory,
    setClientDirectory: prefs.setClientDirectory,
    connected: () => app.connection.version !== null,
    setConnected: (version, baseUrl, directory, workspaceId, remote) => {
      app.setConnection('version', version);
      if (version === null) {
        app.setConnection('live', false);
        return;
      }
      void link?.connected?.(baseUrl, directory, workspaceId ?? null, remote ?? false);
    },
    dropClient: () => void link?.connected?.(null, null, null),
    setLive: (live) => app.setConnection('live', live),
    setError: app.setError,
    t: (key) => t(key),
    setBusy: app.setBusy,
    view: app.view,
    setView: app.setView,
    setTab: (tab) => dashboard.setTab(tab),
    loadSessions,
    selectedSessionId,
    setSelectedSessionId,
    clearSessionState: () => setSessions([]),
    loadWorkspaceTemplates: (o) => templates.loadWorkspaceTemplates(o),
  });
  templates = createTemplatesStore({
    desktop: () => app.desktop,
    client: () => link?.client?.() ?? null,
    isDemoMode: prefs.demoMode,
    activeWorkspaceRoot: workspaces.registry.activeWorkspaceRoot,
    openSession: async (id, folder) => {
      if (link?.openSession) return link.openSession(id, folder);
      await loadSessions(folder);
      setSelectedSessionId(id);
      return true;
    },
    defaultModel: () => link?.defaultModel?.() ?? { modelID: 'default' },
    startWithDefaultModel: async (id) => link?.startWithDefaultModel?.(id),
    setView: (v) => app.setView(v),
    setBusy: app.setBusy,
    setError: app.setError,
    t: (key) => t(key),
  });

  // After the sign-in (the view leaves "login"), the start-up sequence runs once.
  let bootstrapped = false;
  createEffect(
    on(app.view, (view) => {
      if (bootstrapped || view === 'login' || !app.desktop) return;
      bootstrapped = true;
      void templates.loadGlobalTemplates({ quiet: true });
      void workspaces.onboarding.bootstrapOnboarding();
    }),
  );

  return {
    mode,
    setMode,
    onboardingStep,
    setOnboardingStep,
    rememberModeChoice,
    setRememberModeChoice,
    sessions,
    loadSessions,
    selectedSessionId,
    async viewSession(sessionId, workspaceId, notFound, select) {
      const w = workspaces.registry.workspaces().find((x) => x.id === workspaceId);
      if (!w) {
        app.setError(notFound);
        return false;
      }
      if (workspaces.registry.activeWorkspaceId() !== w.id) {
        logger.info(`[handleViewSession] Switching to workspace: ${workspaceName(w)}`);
        if (!(await workspaces.switching.activateWorkspace(w.id, { connect: true }))) {
          app.setError(t('app.error.failed_to_activate_workspace', { name: workspaceName(w) }));
          return false;
        }
      }
      try {
        if (!(await select(sessionId))) return false;
      } catch (e) {
        app.setError(reasonOf(e));
        return false;
      }
      requestAnimationFrame(() => {
        app.setView('session');
        dashboard.setTab('sessions');
      });
      return true;
    },
    workspaces,
    templates,
    prefs,
  };
}

export const [WorkspaceAreaProvider, useWorkspaceArea, useWorkspaceAreaOptional] = storeContext<WorkspaceArea>('Workspace area');

export function WorkspaceAreaRoot(props: { prefs: StoredPreferences; link?: SessionLink; children: JSX.Element }) {
  return (
    // eslint-disable-next-line solid/reactivity -- the area is made once; its preferences and link are fixed for the page's life
    <WorkspaceAreaProvider value={createWorkspaceArea(props.prefs, props.link)}>{props.children}</WorkspaceAreaProvider>
  );
}
