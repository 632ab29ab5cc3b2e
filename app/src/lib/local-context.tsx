// The two persisted records of the global store. Their effect is the migration and
// normalisation done when they load at every start; the views keep their own plain keys.
import { createContext, useContext, type JSX } from 'solid-js';
import { Persist, persistedStore } from './persist';
import { usePlatform } from './platform';

export interface UiRecord {
  view: string;
  tab: string;
  demoMode: boolean;
  demoSequence: string;
}
export interface PreferencesRecord {
  showThinking: boolean;
  modelVariant: string | null;
  defaultModel: unknown;
}

export const UI_DEFAULTS: UiRecord = { view: 'onboarding', tab: 'home', demoMode: false, demoSequence: 'cold-open' };
export const PREFERENCES_DEFAULTS: PreferencesRecord = { showThinking: false, modelVariant: null, defaultModel: null };

export function createLocalState(platform: ReturnType<typeof usePlatform>) {
  const ui = persistedStore(Persist.global('local.ui', ['velka.ui']), { ...UI_DEFAULTS }, platform);
  const prefs = persistedStore(
    Persist.global('local.preferences', ['velka.preferences']),
    { ...PREFERENCES_DEFAULTS },
    platform,
  );
  return {
    ui: ui.value,
    setUi: ui.set,
    prefs: prefs.value,
    setPrefs: prefs.set,
    ready: () => ui.ready() && prefs.ready(),
  };
}

export type LocalState = ReturnType<typeof createLocalState>;
const LocalContext = createContext<LocalState>();

export function LocalProvider(props: { children: JSX.Element }) {
  const state = createLocalState(usePlatform());
  return <LocalContext.Provider value={state}>{props.children}</LocalContext.Provider>;
}

export function useLocal(): LocalState {
  const v = useContext(LocalContext);
  if (!v) throw new Error('Local context is missing');
  return v;
}
