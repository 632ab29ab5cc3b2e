// The colour theme: the stored preference ("light", "dark" or "system") and the resolved theme
// written to the document element as data-theme and color-scheme.
export type ThemePreference = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_PREF_KEY = 'velka.themePref';
const DARK_QUERY = '(prefers-color-scheme: dark)';

function isPreference(v: unknown): v is ThemePreference {
  return v === 'light' || v === 'dark' || v === 'system';
}

function darkQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  return window.matchMedia(DARK_QUERY);
}

export function readThemePreference(): ThemePreference {
  if (typeof window === 'undefined') return 'system';
  try {
    const v = window.localStorage.getItem(THEME_PREF_KEY);
    return isPreference(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

export function resolveTheme(preference: ThemePreference): ResolvedTheme {
  if (preference !== 'system') return preference;
  return darkQuery()?.matches ? 'dark' : 'light';
}

export function applyTheme(preference: ThemePreference): void {
  if (typeof document === 'undefined') return;
  const resolved = resolveTheme(preference);
  document.documentElement.setAttribute('data-theme', resolved);
  document.documentElement.style.colorScheme = resolved;
}

export function initTheme(): void {
  applyTheme(readThemePreference());
}

export function saveThemePreference(preference: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_PREF_KEY, preference);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
}

export function watchSystemTheme(callback: (isDark: boolean) => void): () => void {
  const q = darkQuery();
  if (!q) return () => {};
  const listener = (e: MediaQueryListEvent) => callback(e.matches);
  q.addEventListener('change', listener);
  return () => q.removeEventListener('change', listener);
}
