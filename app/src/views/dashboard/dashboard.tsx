// The dashboard: the sidebar with its tabs and the connection card (on a narrow window a tab bar
// at the bottom instead), the header with the workspace chip, the connection and busy texts and
// the tab's new-task or new-template button, the tab's content, and the error banner. The home tab starts a new task from a quick prompt and
// lists the first templates and the recent sessions of this workspace; the sessions tab lists the
// same recent sessions.
import CalendarDays from 'lucide-solid/icons/calendar-days';
import Plus from 'lucide-solid/icons/plus';
import Loader from 'lucide-solid/icons/loader-circle';
import X from 'lucide-solid/icons/x';
import { createSignal, For, Match, onMount, Show, Switch } from 'solid-js';
import { normalizeDirectoryPath, relativeTime } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { Logo } from '../../ui/logo';
import { useSessionArea } from '../../root/session-area';
import { messageOf } from '../../lib/errors';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ErrorBox } from '../../ui/error-box';
import { focusIfLost } from '../../ui/dialog';
import { useViewParts } from '../../root/view-parts';
import { workspaceName } from '../../lib/workspace-model';
import { useDemoStoreOptional } from '../../root/demo/area';
import { useCacheStore } from '../../root/maintenance/cache';
import { busyHint, connectionCard, headerStatus, newTaskDisabled, newTaskOffTitle } from '../../lib/header';
import { DASHBOARD_TABS, DEVELOPER_TABS, useDashboardStore, type DashboardTab } from '../../root/navigation';

const TAB_TEXT: Record<DashboardTab, string> = {
  home: 'dashboard.nav_dashboard',
  sessions: 'common.sessions',
  templates: 'common.templates',
  skills: 'common.skills',
  plugins: 'common.plugins',
  mcp: 'common.mcp',
  scheduler: 'common.scheduler',
  logs: 'common.logs',
  settings: 'common.settings',
};

/** The narrow window's tab bar: its tabs in order with their short labels; the developer's two
 *  only in developer mode. */
export const NARROW_TABS: ReadonlyArray<{ tab: DashboardTab; key: string; developer?: boolean }> = [
  { tab: 'home', key: 'dashboard.home' },
  { tab: 'sessions', key: 'dashboard.runs' },
  { tab: 'templates', key: 'dashboard.templates' },
  { tab: 'skills', key: 'dashboard.skills' },
  { tab: 'plugins', key: 'dashboard.plugins', developer: true },
  { tab: 'mcp', key: 'dashboard.mcps', developer: true },
  { tab: 'logs', key: 'common.logs' },
  { tab: 'settings', key: 'dashboard.settings' },
];

/** The running operation (a session action's, else the workspace store's), its hint, and
 *  whether a new task may start now: the header and the home tab's quick prompt share them. */
function useNewTaskGate() {
  const { t } = useI18n();
  const app = useAppState();
  const ws = useWorkspaceArea().workspaces;
  const sessionArea = useSessionArea();
  const demo = useDemoStoreOptional();
  const busy = () => app.busy() || sessionArea.actions.busy();
  const busyLabel = () => sessionArea.actions.busyLabel() ?? (app.busy() ? ws.busyLabel() : null);
  const hint = () => busyHint(busy(), busyLabel(), t);
  const gate = () => ({ demoMode: demo?.isDemoMode() ?? false, hasClient: sessionArea.client() !== null, busy: busy(), busyLabel: busyLabel() });
  const newTaskOff = () => newTaskDisabled(gate());
  const offTitle = () => newTaskOffTitle(gate(), hint(), t);
  return { busy, hint, newTaskOff, offTitle };
}

export function Dashboard() {
  const parts = useViewParts();
  const { t } = useI18n();
  const app = useAppState();
  // Back from a session or the channel preview, the dashboard fades in with a slight scale.
  const animate = () => {
    const prev = app.previousView();
    return prev === 'session' || prev === 'channel' ? 'animate-fade-in-scale' : '';
  };
  const store = useDashboardStore();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  const dialogs = parts.createWorkspaceDialogsState();
  const [reconnectFailed, setReconnectFailed] = createSignal<string | null>(null);
  const [calendarOpen, setCalendarOpen] = createSignal(false);
  // A session opened from the calendar or a scheduled run: the (now active) workspace's sessions
  // are loaded again, since the run's session may be newer than the list.
  const sessionArea = useSessionArea();
  const selectSession = async (id: string) => {
    if (!(await sessionArea.ensureConnected())) throw new Error(app.error() ?? 'not connected');
    await sessionArea.store.loadSessions(sessionArea.workspace()?.folder);
    return sessionArea.store.selectSession(id);
  };
  const tabs = () => DASHBOARD_TABS.filter((tab) => app.developerMode() || !DEVELOPER_TABS.includes(tab));
  const connected = () => app.connection.version !== null;
  // The status card says what the page knows: at start-up, before a mode is chosen, the mode the
  // named workspace takes, and that a connection is on its way.
  const card = () =>
    connectionCard({
      connected: connected(),
      mode: area.mode(),
      activeType: ws.registry.activeWorkspace()?.workspaceType ?? null,
      starting: ws.onboarding.starting() || ws.switching.connectingWorkspaceId() !== null,
      busy: app.busy(),
      busyLabel: ws.busyLabel(),
    });
  // A new task or a session refused because the local workspace's agent has stopped: the banner
  // offers to start it again (its start clears the banner).
  const agentStoppedShown = () => app.error() === t('session.agent_stopped_new_task') || app.error() === t('session.agent_stopped_not_opened');
  const cache = useCacheStore();
  // A repair started from the banner keeps the banner up with its result, though the repair
  // clears the error it was shown for.
  const [bannerRepair, setBannerRepair] = createSignal(false);
  const dismissBanner = () => {
    setBannerRepair(false);
    app.setError(null);
  };
  // A tab the user picks starts clean: an error of the tab left behind is not this one's.
  const pickTab = (tab: DashboardTab) => {
    if (tab === store.tab()) return;
    dismissBanner();
    store.setTab(tab);
  };
  const narrowTabs = () => NARROW_TABS.filter((x) => app.developerMode() || !x.developer);
  const dialogOpen = () => dialogs.anyOpen() || area.templates.templateModalOpen();
  const demo = useDemoStoreOptional();
  const demoWorkspace = () => (demo?.isDemoMode() ? (demo.demoActiveWorkspaceDisplay() as unknown as ReturnType<typeof ws.registry.activeWorkspaceDisplay>) : null);

  const { hint, newTaskOff, offTitle } = useNewTaskGate();
  const newTask = () => {
    if (newTaskOff()) return;
    if (demo?.isDemoMode()) app.setView('session');
    else void sessionArea.actions.createSessionAndOpen();
  };
  const newTemplate = () => {
    area.templates.resetTemplateDraft('workspace');
    area.templates.setTemplateModalOpen(true);
  };

  const reconnect = async () => {
    setReconnectFailed(null);
    const active = ws.registry.activeWorkspace();
    if (!active) {
      app.setView('onboarding');
      return;
    }
    if (!(await ws.switching.activateWorkspace(active.id))) setReconnectFailed(workspaceName(active) || active.name || '');
  };

  return (
    <div class={`flex h-full ${animate()}`} data-view="dashboard">
      <aside class="hidden w-56 shrink-0 flex-col border-r border-line bg-gray-2 md:flex" data-sidebar>
        <div class="flex items-center gap-2 px-4 py-4">
          <Logo size={32} />
          <span class="flex-1 text-base font-semibold text-gray-12">Velka</span>
          <button
            type="button"
            data-action="open-calendar"
            class="rounded-md p-1 text-gray-11 hover:bg-gray-a3"
            title={t('calendar.title')}
            aria-label={t('calendar.title')}
            onClick={() => setCalendarOpen((o) => !o)}
          >
            <CalendarDays class="h-4 w-4" />
          </button>
        </div>
        <nav class="flex flex-1 flex-col gap-0.5 overflow-auto px-2">
          <For each={tabs()}>
            {(tab) => (
              <>
              <Show when={tab === 'settings' && app.developerMode()}>
                <button
                  type="button"
                  data-nav-channels
                  class="rounded-md px-3 py-2 text-left text-sm text-gray-11 transition hover:bg-gray-a3 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                  onClick={() => app.setView('channel')}
                >
                  {t('common.channels')}
                </button>
              </Show>
              <button
                type="button"
                data-tab={tab}
                aria-current={store.tab() === tab ? 'page' : undefined}
                class={
                  'rounded-md px-3 py-2 text-left text-sm transition focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 ' +
                  (store.tab() === tab ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3')
                }
                onClick={() => pickTab(tab)}
              >
                {t(TAB_TEXT[tab])}
                <Show when={tab === 'mcp'}>
                  <span class="ml-2 rounded bg-blue-3 px-1.5 py-0.5 text-[10px] font-medium uppercase text-blue-12" data-alpha-badge>
                    {t('common.alpha')}
                  </span>
                </Show>
              </button>
              </>
            )}
          </For>
        </nav>
        <div class="m-2 rounded-lg border border-line bg-gray-1 p-3" data-status-card>
          <Show when={app.developerMode() && card().mode !== null}>
            <div class="text-xs font-medium text-gray-11" data-status-mode={card().mode}>{card().mode === 'host' ? 'Local Engine' : 'Client Mode'}</div>
          </Show>
          <div class="flex items-center gap-2 text-sm text-gray-12">
            {/* The pulse in steps: the window draws without the GPU compositor, and a smooth endless
                pulse would have it paint sixty frames a second for as long as the agent runs. */}
            <span
              class={`h-2 w-2 rounded-full ${connected() ? 'animate-pulse bg-green-9' : 'bg-gray-8'}`}
              style={connected() ? { 'animation-timing-function': 'steps(5)' } : undefined}
            />
            <span class="flex-1" data-connection-state={card().state}>
              {card().state === 'connected' ? t('dashboard.connected') : card().state === 'connecting' ? t('status.connecting') : t('dashboard.not_connected')}
            </span>
          </div>
          <Show when={!area.prefs.demoMode()}>
            <Button
              variant="secondary"
              class="mt-2 w-full px-2 py-1 text-xs"
              disabled={app.busy()}
              title={connected() ? t('dashboard.disconnect_tooltip') : t('dashboard.connect_tooltip')}
              onClick={() => void (connected() ? ws.engine.stopHost() : reconnect())}
              data-engine-toggle={connected() ? 'stop' : 'start'}
            >
              <Show when={app.busy()}>
                <Loader class="h-3.5 w-3.5 animate-spin" />
              </Show>
              {connected() ? t('dashboard.disconnect') : t('dashboard.connect')}
            </Button>
          </Show>
          <Show when={app.developerMode()}>
            <div class="mt-2 truncate font-mono text-xs text-gray-11" title={area.prefs.baseUrl()} data-status-base-url>
              {area.prefs.baseUrl()}
            </div>
          </Show>
          <Show when={reconnectFailed() !== null}>
            <div class="mt-2 rounded-md border border-red-6 bg-red-2 p-2 text-xs text-red-11" data-reconnect-failed>
              <p>{t('dashboard.reconnect_failed', { name: reconnectFailed() ?? '' })}</p>
              <div class="mt-1 flex gap-1">
                <button type="button" class="underline" disabled={app.busy()} onClick={() => void reconnect()} data-action="reconnect-retry">
                  {t('dashboard.retry')}
                </button>
                <button
                  type="button"
                  class="underline"
                  disabled={app.busy()}
                  onClick={() => {
                    setReconnectFailed(null);
                    dialogs.setPickerOpen(true);
                  }}
                  data-action="reconnect-change"
                >
                  {t('dashboard.change')}
                </button>
              </div>
            </div>
          </Show>
        </div>
        <Show when={app.version()}>
          <div class="mx-4 mb-3 text-xs text-gray-11" data-app-version>v{app.version()}</div>
        </Show>
      </aside>
      <main class="flex min-w-0 flex-1 flex-col">
        <header data-dashboard-header class="flex h-14 shrink-0 items-center justify-between gap-3 border-b border-line px-3 md:px-6">
          <div class="flex min-w-0 flex-1 items-center gap-1 text-sm text-gray-11">
            <span class="hidden shrink-0 sm:inline">{t('dashboard.workspace')}:</span>
            <parts.WorkspaceSwitchButton
              workspace={demoWorkspace() ?? ws.registry.activeWorkspaceDisplay()}
              connecting={ws.switching.connectingWorkspaceId() !== null && ws.switching.connectingWorkspaceId() === ws.registry.activeWorkspaceId()}
              onClick={() => {
                dialogs.openPicker();
              }}
            />
            <Show when={app.developerMode()}>
              <span class="ml-2 hidden min-w-0 shrink truncate text-xs text-gray-11 lg:inline" data-header-status>
                {headerStatus({ hasClient: sessionArea.client() !== null, version: app.connection.version, live: app.connection.live }, t)}
              </span>
            </Show>
            <Show when={hint()}>
              <span class="ml-2 hidden min-w-0 shrink truncate text-xs text-gray-11 sm:inline" data-header-busy-hint>
                {hint()}
              </span>
            </Show>
          </div>
          <Switch>
            <Match when={store.tab() === 'home' || store.tab() === 'sessions'}>
              <Button
                class="shrink-0 px-3 py-1.5"
                disabled={newTaskOff()}
                title={offTitle()}
                onPointerDown={(e) => {
                  if (e.button === 0) e.currentTarget.setPointerCapture(e.pointerId);
                }}
                onPointerUp={(e) => {
                  // Captured on press, the release comes here wherever it is: only one over the
                  // button starts the task.
                  const r = e.currentTarget.getBoundingClientRect();
                  if (e.button === 0 && e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom) newTask();
                }}
                onClick={(e) => {
                  // Enter or Space on the focused button.
                  if (e.detail === 0) newTask();
                }}
                data-new-task
              >
                <Plus class="h-4 w-4" />
                {t('dashboard.new_task')}
              </Button>
            </Match>
            <Match when={store.tab() === 'templates'}>
              <Button class="shrink-0 px-3 py-1.5" disabled={app.busy()} onClick={newTemplate} data-header-new-template>
                <Plus class="h-4 w-4" />
                New
              </Button>
            </Match>
          </Switch>
        </header>
        <section class="min-h-0 flex-1 overflow-auto p-4 md:p-6">
          <h1 class="mb-4 text-lg font-semibold text-gray-12" data-dashboard-title>
            {t(TAB_TEXT[store.tab()])}
          </h1>
          <Switch fallback={<p class="text-sm text-gray-11">{t(TAB_TEXT[store.tab()])}</p>}>
            <Match when={store.tab() === 'home'}>
              <HomeTab />
            </Match>
            <Match when={store.tab() === 'sessions'}>
              <SessionsTab />
            </Match>
            <Match when={store.tab() === 'templates'}>
              <parts.tabs.templates />
            </Match>
            <Match when={store.tab() === 'settings'}>
              <parts.tabs.settings />
            </Match>
            <Match when={store.tab() === 'scheduler'}>
              <parts.tabs.scheduler
                onViewSession={(run) => {
                  const id = run.configSnapshot?.workspaceId ?? '';
                  if (run.sessionId) void area.viewSession(run.sessionId, id, t('scheduler.error.workspace_not_found', { '{path}': id }), selectSession);
                }}
              />
            </Match>
            <Match when={store.tab() === 'skills'}>
              <parts.tabs.skills />
            </Match>
            <Match when={store.tab() === 'logs'}>
              <parts.tabs.logs />
            </Match>
            <Match when={store.tab() === 'plugins'}>
              <parts.tabs.plugins />
            </Match>
            <Match when={store.tab() === 'mcp'}>
              <parts.tabs.mcp />
            </Match>
          </Switch>
          <parts.CalendarDrawer
            open={calendarOpen()}
            onClose={() => setCalendarOpen(false)}
            onViewSession={(sessionId, _eventId, workspaceId) => {
              setCalendarOpen(false);
              void area.viewSession(sessionId, workspaceId, `Workspace ${workspaceId} not found`, selectSession);
            }}
          />
        </section>
        <Show when={(app.error() || (bannerRepair() && app.developerMode())) && !dialogOpen()}>
          <div class="border-t border-line px-3 py-3 md:px-6" data-error-banner>
            <div class="flex items-start gap-2">
              <ErrorBox text={app.error()} class="min-w-0 flex-1" />
              <Show when={agentStoppedShown()}>
                <Button
                  variant="secondary"
                  class="shrink-0 px-3 py-1 text-xs"
                  disabled={app.busy()}
                  onClick={() => void ws.engine.startHost()}
                  data-action="banner-start-agent"
                >
                  <Show when={app.busy()}>
                    <Loader class="h-3.5 w-3.5 animate-spin" />
                  </Show>
                  {t('session.start_agent')}
                </Button>
              </Show>
              <button
                type="button"
                class="ml-auto shrink-0 rounded-md p-1 text-gray-11 hover:bg-gray-a3 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                title={t('common.close')}
                aria-label={t('common.close')}
                onClick={dismissBanner}
                data-action="dismiss-error"
              >
                <X class="h-4 w-4" />
              </button>
            </div>
            <Show when={app.developerMode()}>
              <div class="mt-2 flex flex-wrap items-center gap-2">
                <Button
                  variant="secondary"
                  class="px-3 py-1 text-xs"
                  disabled={cache.cacheRepairBusy()}
                  onClick={() => {
                    setBannerRepair(true);
                    void cache.repairDovuduvoCache();
                  }}
                  data-action="banner-repair-cache"
                >
                  <Show when={cache.cacheRepairBusy()}>
                    <Loader class="h-3.5 w-3.5 animate-spin" />
                  </Show>
                  {cache.cacheRepairBusy() ? t('dashboard.repairing_cache') : t('dashboard.repair_cache')}
                </Button>
                <Button
                  variant="secondary"
                  class="px-3 py-1 text-xs"
                  disabled={app.busy()}
                  onClick={() => {
                    setBannerRepair(false);
                    void ws.engine.stopHost();
                  }}
                  data-action="banner-retry"
                >
                  {t('dashboard.retry')}
                </Button>
                <Show when={cache.cacheRepairResult()}>
                  {(r) => (
                    <span class="min-w-0 whitespace-pre-wrap break-words text-xs text-gray-12" data-banner-repair-result>
                      {r()}
                    </span>
                  )}
                </Show>
              </div>
            </Show>
          </div>
        </Show>
        <nav
          class={`grid shrink-0 border-t border-line bg-gray-2 md:hidden ${app.developerMode() ? 'grid-cols-4' : 'grid-cols-3'}`}
          aria-label={t('dashboard.title')}
          data-tab-bar
        >
          <For each={narrowTabs()}>
            {(x) => (
              <button
                type="button"
                data-bar-tab={x.tab}
                aria-current={store.tab() === x.tab ? 'page' : undefined}
                class={
                  'truncate px-2 py-2.5 text-center text-xs transition focus:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-blue-8 ' +
                  (store.tab() === x.tab ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3')
                }
                onClick={() => pickTab(x.tab)}
              >
                {t(x.key)}
              </button>
            )}
          </For>
        </nav>
      </main>
      <parts.WorkspaceDialogs state={dialogs} />
      <parts.TemplateEditorModal />
    </div>
  );
}

function HomeTab() {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const store = useDashboardStore();
  const sessionArea = useSessionArea();
  const demo = useDemoStoreOptional();
  const [text, setText] = createSignal('');
  const [failure, setFailure] = createSignal<string | null>(null);
  let composingUntil = 0;
  let composing = false;
  const { newTaskOff: disabled, offTitle } = useNewTaskGate();
  // Where the focus lands when the dashboard opens with nothing holding it (after the first
  // run's Start, say): the field a task starts from.
  let field: HTMLTextAreaElement | undefined;
  onMount(() => focusIfLost(field));
  // The field takes typing whenever it shows, also while no task may start (the page is still
  // connecting after a load, say): a key pressed then is kept, never dropped. Only the run waits
  // (Run is off, Enter starts nothing) until a task may start.
  // The prompt becomes the new session's first message once it is open. It stays in the field
  // until then: when the session cannot be made, it is still there, with the reason beside it.
  const run = async () => {
    const prompt = text().trim();
    if (prompt === '' || disabled()) return;
    if (demo?.isDemoMode()) {
      setText('');
      app.setView('session');
      return;
    }
    setFailure(null);
    const actions = sessionArea.actions;
    const before = actions.prompt();
    actions.setPrompt(prompt);
    if (await actions.createSessionAndOpen()) {
      setText('');
      return;
    }
    if (actions.prompt() === prompt) actions.setPrompt(before);
    setFailure(app.error() ?? t('app.unknown_error'));
  };
  return (
    <div class="mx-auto max-w-3xl space-y-8" data-tab-body="home">
      <div>
        <h2 class="text-xl font-semibold text-gray-12">{t('dashboard.hero_title')}</h2>
        <div class="mt-3 rounded-xl border border-line-strong bg-gray-1 p-2 focus-within:ring-2 focus-within:ring-blue-a5">
          <textarea
            ref={field}
            rows={3}
            class="w-full resize-none bg-transparent p-2 text-sm text-gray-12 placeholder:text-gray-9 focus:outline-none"
            placeholder={t('dashboard.hero_subtitle')}
            aria-label={t('dashboard.hero_subtitle')}
            value={text()}
            onInput={(e) => setText(e.currentTarget.value)}
            onCompositionStart={() => (composing = true)}
            onCompositionEnd={() => {
              composing = false;
              composingUntil = Date.now() + 100;
            }}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' || e.shiftKey) return;
              if (composing || Date.now() < composingUntil) return;
              e.preventDefault();
              void run();
            }}
            data-quick-prompt
          />
          <div class="flex items-center justify-end gap-3">
            <Show when={failure()}>
              <p class="min-w-0 flex-1 text-xs text-red-11" role="alert" data-quick-error>
                {failure()}
              </p>
            </Show>
            <Button disabled={disabled() || text().trim() === ''} title={offTitle()} onClick={() => void run()} data-quick-run>
              {t('dashboard.run_button')}
            </Button>
          </div>
        </div>
      </div>
      <div>
        <div class="flex items-center justify-between">
          <h3 class="text-sm font-semibold text-gray-12">{t('dashboard.quick_start_templates')}</h3>
          <button type="button" class="text-xs text-blue-11 hover:underline" onClick={() => store.setTab('templates')}>
            {t('dashboard.view_all')}
          </button>
        </div>
        <Show
          when={area.templates.workspaceTemplates().length > 0}
          fallback={<p class="mt-2 text-sm text-gray-11">{t('dashboard.no_templates_yet')}</p>}
        >
          <div class="mt-2 grid gap-2 sm:grid-cols-3">
            <For each={area.templates.workspaceTemplates().slice(0, 3)}>
              {(tpl) => (
                <button
                  type="button"
                  class="rounded-lg border border-line bg-gray-1 p-3 text-left hover:bg-gray-a2 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                  onClick={() => void area.templates.runTemplate(tpl)}
                  data-home-template={tpl.id}
                >
                  <div class="truncate text-sm font-medium text-gray-12">{tpl.title}</div>
                  <div class="line-clamp-2 text-xs text-gray-11">{tpl.description || t('dashboard.run_saved_workflow')}</div>
                </button>
              )}
            </For>
          </div>
        </Show>
      </div>
      <RecentSessions />
    </div>
  );
}

// A stored status in the interface language when it is one of the known four, else as stored.
const STATUS_KEYS = { idle: 'dashboard.idle', running: 'dashboard.running', completed: 'dashboard.completed', failed: 'dashboard.failed' } as const;

/** The sessions tab: the same recent sessions as the home tab; the header starts a new one. */
function SessionsTab() {
  const sessionArea = useSessionArea();
  const demo = useDemoStoreOptional();
  onMount(() => {
    if (!demo?.isDemoMode()) void sessionArea.ensureConnected();
  });
  return (
    <div class="mx-auto max-w-3xl" data-sessions-tab>
      <RecentSessions />
    </div>
  );
}

function RecentSessions() {
  const { t } = useI18n();
  const statusText = (status: unknown) => {
    if (!status) return t('dashboard.idle');
    const key = STATUS_KEYS[String(status) as keyof typeof STATUS_KEYS];
    return key ? t(key) : String(status);
  };
  const area = useWorkspaceArea();
  const sessionArea = useSessionArea();
  const dashboard = useDashboardStore();
  const app = useAppState();
  const demo = useDemoStoreOptional();
  const inDemo = () => demo?.isDemoMode() ?? false;
  const root = () => normalizeDirectoryPath(inDemo() ? demo!.demoActiveWorkspaceDisplay().path : area.workspaces.registry.activeWorkspaceRoot());
  // The session store's list (newest first), kept current by the agent's events.
  const sessions = () => (demo && inDemo() ? demo.activeSessions() : sessionArea.store.sessions());
  const status = (s: { id: string; status?: unknown }) =>
    (demo && inDemo() ? demo.activeSessionStatusById() : sessionArea.store.sessionStatusById())[s.id] ?? s.status;
  const open = async (id: string) => {
    if (demo && inDemo()) {
      demo.selectDemoSession(id);
      app.setView('session');
      return;
    }
    if (app.view() === 'session') return;
    // Not opened (the reason is shown): the view would show another session.
    try {
      if (!(await sessionArea.store.selectSession(id))) return;
    } catch (e) {
      app.setError(messageOf(e));
      return;
    }
    requestAnimationFrame(() => {
      app.setView('session');
      dashboard.setTab('sessions');
    });
  };
  return (
    <div data-recent-sessions>
      <h2 class="text-sm font-semibold text-gray-12">{t('dashboard.recent_sessions')}</h2>
      <Show when={sessions().length > 0} fallback={<p class="mt-2 text-sm text-gray-11">{t('dashboard.no_sessions')}</p>}>
        <ul class="mt-2 divide-y divide-line rounded-lg border border-line">
          <For each={sessions().slice(0, 3)}>
            {(s) => (
              <li>
                <button
                  type="button"
                  class="flex w-full flex-wrap items-center gap-x-3 gap-y-0.5 px-3 py-2 text-left hover:bg-gray-a2 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                  onPointerUp={(e) => {
                    if (e.button === 0) void open(s.id);
                  }}
                  onClick={(e) => {
                    // Enter or Space on the focused row.
                    if (e.detail === 0) void open(s.id);
                  }}
                  data-session-row={s.id}
                >
                  <span class="font-mono text-xs text-gray-11">#{String(s.slug ?? '..').slice(0, 2)}</span>
                  <span class="min-w-0 flex-1 basis-32 truncate text-sm text-gray-12" data-session-title>
                    {String(s.title || t('session.untitled'))}
                  </span>
                  <span class="shrink-0 whitespace-nowrap text-xs text-gray-11">{relativeTime(Number(s.updatedAt ?? 0))}</span>
                  <Show when={root() !== '' && normalizeDirectoryPath(s.directory ?? '') === root()}>
                    <span class="shrink-0 whitespace-nowrap rounded bg-green-3 px-1.5 text-xs text-green-12">{t('dashboard.this_workspace')}</span>
                  </Show>
                  <span class="shrink-0 whitespace-nowrap text-xs text-gray-11" data-session-status>{statusText(status(s))}</span>
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}
