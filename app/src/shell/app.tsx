// The root of the interface: the shared state, the views, start-up and navigation.
import { createEffect, createMemo, createSignal, Match, on, onCleanup, onMount, Show, Switch } from 'solid-js';
import { appVersion, globalTemplateList, updaterEnvironment } from '../ipc/ipc-api';
import { logger } from '../logs/logger';
import { createAuthStore } from './auth-store';
import { Spinner } from './controls/spinner';
import { Dashboard, EmptyFrame, type DashboardTab } from './frames';
import { isDesktop, readModePref, type RunMode } from './helpers';
import { getLanguage, loadLanguage, setLanguage, translate } from './i18n';
import { createKeySequenceListener, DEV_MODE_EVENT, DEV_MODE_SEQUENCE } from './key-sequence';
import { LoginView } from './login-view';
import { applyTheme, readThemePreference, saveThemePreference, watchSystemTheme, type ThemePreference } from './theme';
import { createStoredPreferences, type StoredPreferences } from './stored-keys';

export type View = 'login' | 'onboarding' | 'dashboard' | 'session' | 'channel';
export const VIEW_MEMORY_MS = 400;
export const TOAST_MS = 3000;
export const DEV_MODE_KEY = 'developer-mode';
export const DEV_MODE_ON_TOAST = '开发者模式已开启';
export const DEV_MODE_OFF_TOAST = '开发者模式已关闭';

function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function initialView(desktop: boolean): View {
  if (typeof window === 'undefined' || desktop) return 'login';
  try {
    if (localStorage.getItem('velka.loginComplete') !== '1') return 'login';
    return localStorage.getItem('velka.onboardingComplete') === '1' ? 'dashboard' : 'onboarding';
  } catch {
    return 'login';
  }
}

/** The view navigation with its 400 ms memory of the view left last. */
export function createNavigation(initial: View, creatingSession: () => boolean) {
  const [view, setViewSignal] = createSignal<View>(initial);
  const [previousView, setPreviousView] = createSignal<View | null>(null);
  const setView = (v: View) => {
    if (v === 'dashboard' && creatingSession()) return;
    if (v === view()) return;
    setPreviousView(view());
    setViewSignal(v);
    setTimeout(() => setPreviousView(null), VIEW_MEMORY_MS);
  };
  return { view, previousView, setView };
}

export function App() {
  const desktop = isDesktop();
  const [creatingSession] = createSignal(false);
  const nav = createNavigation(initialView(desktop), creatingSession);
  const { view, previousView, setView } = nav;
  const [tab, setTab] = createSignal<DashboardTab>('home');
  const [mode, setMode] = createSignal<RunMode | null>(null);
  const [rememberModeChoice, setRememberModeChoice] = createSignal(false);
  const [themeMode, setThemeMode] = createSignal<ThemePreference>(readThemePreference());
  const [loginReady, setLoginReady] = createSignal(false);
  const [client] = createSignal<unknown>(null);
  const [connectedVersion] = createSignal<string | null>(null);
  const [live] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [busyLabel] = createSignal<string | null>(null);
  const [error, setError] = createSignal<string | null>(null);
  const [developerMode, setDeveloperMode] = createSignal(readKey(DEV_MODE_KEY) === 'true');
  const [toast, setToast] = createSignal<string | null>(null);
  const [version, setVersion] = createSignal('');
  const prefs: StoredPreferences = createStoredPreferences(desktop);
  void mode;
  void rememberModeChoice;

  const headerStatus = createMemo(() => {
    const lang = getLanguage();
    if (!client() || !connectedVersion()) return translate('status.disconnected', lang);
    const base = `${translate('status.connected', lang)} · ${connectedVersion()}`;
    return live() ? `${base} · ${translate('status.live', lang)}` : base;
  });

  const auth = createAuthStore({
    setError,
    setBusy,
    onAuthSuccess: () => {
      let done = false;
      try {
        done = localStorage.getItem('velka.onboardingComplete') === '1';
      } catch {
        done = false;
      }
      setView(done ? 'dashboard' : 'onboarding');
    },
  });

  onMount(() => {
    loadLanguage();
    const removeKeys = createKeySequenceListener([DEV_MODE_SEQUENCE]);
    const onToggle = () => {
      const next = !developerMode();
      setDeveloperMode(next);
      try {
        localStorage.setItem(DEV_MODE_KEY, next ? 'true' : 'false');
      } catch {
        // the choice lasts for this page only
      }
      setToast(next ? DEV_MODE_ON_TOAST : DEV_MODE_OFF_TOAST);
    };
    window.addEventListener(DEV_MODE_EVENT, onToggle);
    const remembered = readModePref();
    if (remembered) {
      setMode(remembered);
      setRememberModeChoice(true);
    }
    const removeSystem = watchSystemTheme((isDark) => {
      if (themeMode() === 'system') applyTheme(isDark ? 'dark' : 'light');
    });
    onCleanup(() => {
      removeKeys();
      window.removeEventListener(DEV_MODE_EVENT, onToggle);
      removeSystem();
    });

    createEffect(() => {
      const m = themeMode();
      saveThemePreference(m);
      applyTheme(m);
    });
    createEffect(
      on(toast, (text) => {
        if (!text) return;
        const timer = setTimeout(() => setToast(null), TOAST_MS);
        onCleanup(() => clearTimeout(timer));
      }),
    );
    prefs.restore();

    if (desktop) {
      void (async () => {
        try {
          setVersion(await appVersion());
        } catch {
          setVersion('');
        }
        try {
          const templates = await globalTemplateList();
          try {
            localStorage.setItem('velka.templates', JSON.stringify(templates));
          } catch {
            // not kept
          }
        } catch (e) {
          logger.debug('global templates not loaded', { error: String(e) });
        }
        try {
          await updaterEnvironment();
        } catch (e) {
          logger.debug('updater environment not read', { error: String(e) });
        }
        if (view() === 'login') setLoginReady(true);
      })();
    }
  });

  createEffect(() => {
    if (view() === 'session' && !creatingSession() && !client()) setView('dashboard');
  });

  const dashboardAnimation = () => {
    const prev = previousView();
    return prev === 'session' || prev === 'channel' ? 'animate-fade-in-scale' : '';
  };
  const layerAnimation = () => (previousView() === 'dashboard' ? 'animate-slide-in-right' : '');

  return (
    <div class="relative h-full" data-app>
      <Switch>
        <Match when={view() === 'login'}>
          <Show
            when={loginReady()}
            fallback={
              <div class="flex h-full items-center justify-center" data-view="starting">
                <Spinner />
              </div>
            }
          >
            <LoginView auth={auth} busy={busy()} language={getLanguage()} />
          </Show>
        </Match>
        <Match when={view() === 'onboarding'}>
          <EmptyFrame view="onboarding" title={translate('onboarding.welcome_title', getLanguage())}>
            <button
              type="button"
              class="text-sm text-blue-11 underline"
              onClick={() => setView('dashboard')}
              data-open-dashboard
            >
              {translate('dashboard.nav_dashboard', getLanguage())}
            </button>
          </EmptyFrame>
        </Match>
        <Match when={view() === 'session'}>
          <div class={`h-full ${layerAnimation()}`}>
            <EmptyFrame view="session" title={translate('session.no_selected', getLanguage())} />
          </div>
        </Match>
        <Match when={view() === 'channel'}>
          <div class={`h-full ${layerAnimation()}`}>
            <EmptyFrame view="channel" title={translate('channel.title', getLanguage())} />
          </div>
        </Match>
        <Match when={true}>
          <Dashboard
            language={getLanguage()}
            tab={tab()}
            setTab={setTab}
            developerMode={developerMode()}
            headerStatus={headerStatus()}
            version={version()}
            error={error()}
            themeMode={themeMode()}
            setThemeMode={setThemeMode}
            setLanguage={setLanguage}
            animate={dashboardAnimation()}
          />
        </Match>
      </Switch>
      <Show when={toast()}>
        <div
          class="animate-toast-in fixed right-4 top-4 z-50 rounded-lg border border-gray-6 bg-gray-1 px-4 py-2 text-sm text-gray-12 shadow-lg"
          role="status"
          data-toast
        >
          {toast()}
        </div>
      </Show>
    </div>
  );
}

