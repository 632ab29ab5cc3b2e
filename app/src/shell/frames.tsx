// Frames of the views that later steps fill in: onboarding, the dashboard with its tabs, the
// session view and the channel preview. The dashboard's settings tab already carries the
// appearance choices (theme and language).
import { For, Show, type JSX } from 'solid-js';
import { Button } from './controls/button';
import { Logo } from './controls/logo';
import { LANGUAGE_OPTIONS, translate, type Language } from './i18n';
import type { ThemePreference } from './theme';

export const DASHBOARD_TABS = [
  'home',
  'sessions',
  'templates',
  'skills',
  'plugins',
  'mcp',
  'scheduler',
  'logs',
  'settings',
] as const;
export type DashboardTab = (typeof DASHBOARD_TABS)[number];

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
const DEVELOPER_TABS: DashboardTab[] = ['plugins', 'mcp'];

export function EmptyFrame(props: { view: string; title: string; children?: JSX.Element }) {
  return (
    <div class="flex h-full flex-col items-center justify-center gap-3 p-6 text-center" data-view={props.view}>
      <Logo size={40} />
      <h1 class="text-xl font-semibold text-gray-12">{props.title}</h1>
      {props.children}
    </div>
  );
}

export interface DashboardProps {
  language: Language;
  tab: DashboardTab;
  setTab: (tab: DashboardTab) => void;
  developerMode: boolean;
  headerStatus: string;
  version: string;
  error: string | null;
  themeMode: ThemePreference;
  setThemeMode: (mode: ThemePreference) => void;
  setLanguage: (lang: Language) => void;
  animate?: string;
}

export function Dashboard(props: DashboardProps) {
  const t = (key: string) => translate(key, props.language);
  const tabs = () => DASHBOARD_TABS.filter((tab) => props.developerMode || !DEVELOPER_TABS.includes(tab));
  return (
    <div class={`flex h-full ${props.animate ?? ''}`} data-view="dashboard">
      <aside class="flex w-56 shrink-0 flex-col border-r border-gray-5 bg-gray-2">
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
                class={
                  'rounded-md px-3 py-2 text-left text-sm transition ' +
                  (props.tab === tab ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3')
                }
                onClick={() => props.setTab(tab)}
              >
                {t(TAB_TEXT[tab])}
              </button>
            )}
          </For>
        </nav>
        <div class="px-4 py-3 text-xs text-gray-10">
          <Show when={props.version}>v{props.version}</Show>
        </div>
      </aside>
      <main class="flex min-w-0 flex-1 flex-col">
        <header class="flex h-14 shrink-0 items-center justify-between border-b border-gray-5 px-6">
          <h1 class="truncate text-base font-semibold text-gray-12" data-dashboard-title>
            {t(TAB_TEXT[props.tab])}
          </h1>
          <Show when={props.developerMode}>
            <span class="text-xs text-gray-10">{props.headerStatus}</span>
          </Show>
        </header>
        <Show when={props.error}>
          <div class="mx-6 mt-4 whitespace-pre-wrap rounded-lg border border-red-6 bg-red-2 px-4 py-3 text-sm text-red-11">
            {props.error}
          </div>
        </Show>
        <section class="min-h-0 flex-1 overflow-auto p-6">
          <Show when={props.tab === 'settings'} fallback={<p class="text-sm text-gray-10">{t(TAB_TEXT[props.tab])}</p>}>
            <Appearance {...props} />
          </Show>
        </section>
      </main>
    </div>
  );
}

function Appearance(props: DashboardProps) {
  const t = (key: string) => translate(key, props.language);
  const themes: { value: ThemePreference; key: string }[] = [
    { value: 'system', key: 'settings.theme_system' },
    { value: 'light', key: 'settings.theme_light' },
    { value: 'dark', key: 'settings.theme_dark' },
  ];
  return (
    <div class="max-w-2xl rounded-xl border border-gray-5 bg-gray-2 p-5" data-section="appearance">
      <h2 class="text-sm font-semibold text-gray-12">{t('settings.appearance_title')}</h2>
      <p class="mt-1 text-xs text-gray-10">{t('settings.appearance_hint')}</p>
      <div class="mt-4 flex flex-wrap gap-2">
        <For each={themes}>
          {(theme) => (
            <Button
              variant={props.themeMode === theme.value ? 'primary' : 'outline'}
              data-theme-choice={theme.value}
              onClick={() => props.setThemeMode(theme.value)}
            >
              {t(theme.key)}
            </Button>
          )}
        </For>
      </div>
      <h3 class="mt-6 text-sm font-semibold text-gray-12">{t('settings.language_title')}</h3>
      <p class="mt-1 text-xs text-gray-10">{t('settings.language_hint')}</p>
      <div class="mt-3 flex flex-wrap gap-2">
        <For each={LANGUAGE_OPTIONS}>
          {(option) => (
            <Button
              variant={props.language === option.value ? 'primary' : 'outline'}
              data-language-choice={option.value}
              onClick={() => props.setLanguage(option.value)}
            >
              {option.nativeName}
            </Button>
          )}
        </For>
      </div>
    </div>
  );
}
