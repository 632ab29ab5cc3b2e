// The state the whole page shares, handed down by context: which view shows (with its 400 ms
// memory of the view left last), developer mode, the toast (ui/toast.tsx), the program's version, the last
// error and busy flag, and the connection the header reports.
import { createSignal } from 'solid-js';
import { createStore } from 'solid-js/store';
import { readKey, writeKey } from '../lib/persist';
import { storeContext } from '../lib/store';
import { showToast } from '../ui/toast';

export type View = 'login' | 'onboarding' | 'dashboard' | 'session' | 'channel';
export const VIEW_MEMORY_MS = 400;
export const DEV_MODE_KEY = 'developer-mode';
export const DEV_MODE_ON_TOAST = '开发者模式已开启';
export const DEV_MODE_OFF_TOAST = '开发者模式已关闭';
export const LOGIN_COMPLETE_KEY = 'velka.loginComplete';
export const ONBOARDING_COMPLETE_KEY = 'velka.onboardingComplete';

export function initialView(desktop: boolean): View {
  if (typeof window === 'undefined' || desktop) return 'login';
  if (readKey(LOGIN_COMPLETE_KEY) !== '1') return 'login';
  return readKey(ONBOARDING_COMPLETE_KEY) === '1' ? 'dashboard' : 'onboarding';
}

/** The view after a successful sign-in. */
export function viewAfterSignIn(): View {
  return readKey(ONBOARDING_COMPLETE_KEY) === '1' ? 'dashboard' : 'onboarding';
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

export interface Connection {
  /** The agent's version once a client is connected, else null. */
  version: string | null;
  live: boolean;
}

export function createAppState(desktop: boolean) {
  const [creatingSession, setCreatingSession] = createSignal(false);
  const nav = createNavigation(initialView(desktop), creatingSession);
  const [developerMode, setDeveloperMode] = createSignal(readKey(DEV_MODE_KEY) === 'true');
  const [version, setVersion] = createSignal('');
  const [error, setError] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  // Whether the start-up calls are done; the sign-in check waits for them.
  const [startedUp, setStartedUp] = createSignal(false);
  const [connection, setConnection] = createStore<Connection>({ version: null, live: false });

  return {
    desktop,
    ...nav,
    creatingSession,
    setCreatingSession,
    developerMode,
    toggleDeveloperMode() {
      const next = !developerMode();
      setDeveloperMode(next);
      writeKey(DEV_MODE_KEY, next ? 'true' : 'false');
      showToast(next ? DEV_MODE_ON_TOAST : DEV_MODE_OFF_TOAST);
    },
    showToast,
    version,
    setVersion,
    error,
    setError,
    busy,
    setBusy,
    startedUp,
    setStartedUp,
    connection,
    setConnection,
  };
}

export type AppState = ReturnType<typeof createAppState>;
export const [AppStateProvider, useAppState] = storeContext<AppState>('App state');
