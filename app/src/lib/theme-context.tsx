// The theme context: the stored preference (light, dark or system), kept on the document and
// following the system's choice while the preference is "system".
import { createContext, createEffect, createSignal, onCleanup, useContext, type JSX } from 'solid-js';
import { applyTheme, readThemePreference, saveThemePreference, watchSystemTheme, type ThemePreference } from './theme';

export interface ThemeState {
  preference: () => ThemePreference;
  setPreference: (preference: ThemePreference) => void;
}

const ThemeContext = createContext<ThemeState>();

export function ThemeProvider(props: { children: JSX.Element }) {
  const [preference, setPreference] = createSignal<ThemePreference>(readThemePreference());
  // eslint-disable-next-line solid/reactivity -- a listener of the system's theme: it reads the preference at each change
  const removeSystem = watchSystemTheme((isDark) => {
    if (preference() === 'system') applyTheme(isDark ? 'dark' : 'light');
  });
  onCleanup(removeSystem);
  createEffect(() => {
    const p = preference();
    saveThemePreference(p);
    applyTheme(p);
  });
  return <ThemeContext.Provider value={{ preference, setPreference }}>{props.children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const v = useContext(ThemeContext);
  if (!v) throw new Error('Theme context is missing');
  return v;
}
