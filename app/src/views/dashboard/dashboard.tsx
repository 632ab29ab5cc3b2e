// The dashboard: the sidebar with its tabs, the header and the tab's content. Its settings tab
// already carries the appearance choices (theme and language).
import { CalendarDays, X } from 'lucide-solid';
import { createSignal, For, Match, Show, Switch } from 'solid-js';
import { CalendarTab } from '../calendar/calendar-tab';
import { LogsTab } from '../logs/logs-tab';
import { SchedulerTab } from '../scheduler/scheduler-tab';
import { SkillsTab } from '../skills/skills-tab';
import { LANGUAGE_OPTIONS, type Language } from '../../lib/i18n';
import { useI18n } from '../../lib/i18n/context';
import type { ThemePreference } from '../../lib/theme';
import { useTheme } from '../../lib/theme-context';
import { useAppState } from '../../root/app-state';
import { Logo } from '../../ui/logo';
import { ChoiceGroup } from '../../ui/toggle-group';
import { DASHBOARD_TABS, DEVELOPER_TABS, useDashboardStore, type DashboardTab } from './store';

const TAB_TEXT: Record<DashboardTab, string> = {
  home: 'dashboard.home',
  sessions: 'dashboard.sessions',
  templates: 'dashboard.templates',
  skills: 'dashboard.skills',
  plugins: 'dashboard.plugins',
  mcp: 'dashboard.mcps',
  scheduler: 'common.scheduler',
  logs: 'common.logs',
  settings: 'dashboard.settings',
};

export function Dashboard() {
  const { t } = useI18n();
  const app = useAppState();
  // Back from a session or the channel preview, the dashboard fades in with a slight scale.
  const animate = () => {
    const prev = app.previousView();
    return prev === 'session' || prev === 'channel' ? 'animate-fade-in-scale' : '';
  };
  const store = useDashboardStore();
  const [calendarOpen, setCalendarOpen] = createSignal(false);
  const tabs = () => DASHBOARD_TABS.filter((tab) => app.developerMode() || !DEVELOPER_TABS.includes(tab));
  const headerStatus = () => {
    const version = app.connection.version;
    if (!version) return t('status.disconnected');
    const base = `${t('status.connected')} · ${version}`;
    return app.connection.live ? `${base} · ${t('status.live')}` : base;
  };
  return (
    <div class={`flex h-full ${animate()}`} data-view="dashboard">
      <aside class="flex w-56 shrink-0 flex-col border-r border-line bg-gray-2">
        <div class="flex items-center gap-2 px-4 py-4">
          <Logo size={24} />
          <span class="text-base font-semibold text-gray-12">Velka</span>
        </div>
        <nav class="flex flex-1 flex-col gap-0.5 px-2">
          <For each={tabs()}>
            {(tab) => (
              <button
                type="button"
                data-tab={tab}
                aria-current={store.tab() === tab ? 'page' : undefined}
                class={
                  'rounded-md px-3 py-2 text-left text-sm transition focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 ' +
                  (store.tab() === tab ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3')
                }
                onClick={() => store.setTab(tab)}
              >
                {t(TAB_TEXT[tab])}
              </button>
            )}
          </For>
        </nav>
        <div class="px-4 py-3 text-xs text-gray-11">
          <Show when={app.version()}>v{app.version()}</Show>
        </div>
      </aside>
      <main class="flex min-w-0 flex-1 flex-col">
        <header class="flex h-14 shrink-0 items-center justify-between border-b border-line px-6">
          <h1 class="truncate text-base font-semibold text-gray-12" data-dashboard-title>
            {t(TAB_TEXT[store.tab()])}
          </h1>
          <div class="flex items-center gap-3">
            <Show when={app.developerMode()}>
              <span class="text-xs text-gray-11">{headerStatus()}</span>
            </Show>
            <button type="button" data-action="open-calendar" class="rounded-md p-1.5 text-gray-11 hover:bg-gray-a3 hover:text-gray-12" title={t('calendar.title')} aria-label={t('calendar.title')} onClick={() => setCalendarOpen((o) => !o)}>
              <CalendarDays size={18} />
            </button>
          </div>
        </header>
        <Show when={app.error()}>
          <div class="mx-6 mt-4 whitespace-pre-wrap rounded-lg border border-red-6 bg-red-2 px-4 py-3 text-sm text-red-11">
            {app.error()}
          </div>
        </Show>
        <section class="min-h-0 flex-1 overflow-auto p-6">
          <Switch fallback={<p class="text-sm text-gray-11">{t(TAB_TEXT[store.tab()])}</p>}>
            <Match when={store.tab() === 'settings'}>
              <Appearance />
            </Match>
            <Match when={store.tab() === 'scheduler'}>
              <SchedulerTab />
            </Match>
            <Match when={store.tab() === 'skills'}>
              <SkillsTab />
            </Match>
            <Match when={store.tab() === 'logs'}>
              <LogsTab />
            </Match>
          </Switch>
          <Show when={calendarOpen()}>
            <div class="fixed inset-y-0 right-0 z-30 w-[min(1100px,92vw)] overflow-auto border-l border-line bg-gray-1 pt-10 shadow-2xl" data-calendar-drawer>
              <button type="button" class="absolute right-3 top-3 z-10 rounded-md p-1 text-gray-11 hover:bg-gray-a3" aria-label={t('calendar.close')} onClick={() => setCalendarOpen(false)}>
                <X size={16} />
              </button>
              <CalendarTab />
            </div>
          </Show>
        </section>
      </main>
    </div>
  );
}

const THEMES: { value: ThemePreference; key: string }[] = [
  { value: 'system', key: 'settings.theme_system' },
  { value: 'light', key: 'settings.theme_light' },
  { value: 'dark', key: 'settings.theme_dark' },
];

function Appearance() {
  const { t, language, setLanguage } = useI18n();
  const theme = useTheme();
  return (
    <div class="max-w-2xl rounded-xl border border-line bg-gray-2 p-5" data-section="appearance">
      <h2 class="text-sm font-semibold text-gray-12">{t('settings.appearance_title')}</h2>
      <p class="mt-1 text-xs text-gray-11">{t('settings.appearance_hint')}</p>
      <div class="mt-4">
        <ChoiceGroup
          label={t('settings.appearance_title')}
          value={theme.preference()}
          options={THEMES.map((x) => ({ value: x.value, label: t(x.key) }))}
          onChange={theme.setPreference}
          itemAttribute="data-theme-choice"
        />
      </div>
      <h3 class="mt-6 text-sm font-semibold text-gray-12">{t('settings.language_title')}</h3>
      <p class="mt-1 text-xs text-gray-11">{t('settings.language_hint')}</p>
      <div class="mt-3">
        <ChoiceGroup<Language>
          label={t('settings.language_title')}
          value={language()}
          options={LANGUAGE_OPTIONS.map((o) => ({ value: o.value, label: o.nativeName }))}
          onChange={setLanguage}
          itemAttribute="data-language-choice"
        />
      </div>
    </div>
  );
}
