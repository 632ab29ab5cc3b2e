import { afterEach, describe, expect, test, vi } from 'vitest';
import { createRoot } from 'solid-js';
import { applyTheme, readThemePreference, resolveTheme, THEME_PREF_KEY, watchSystemTheme } from '../src/lib/theme';
import { createNavigation, initialView, VIEW_MEMORY_MS } from '../src/root/app-state';
import { isEngineNotReadyError } from '../src/lib/definitions';

function mockSystem(dark: boolean) {
  const listeners = new Set<(e: { matches: boolean }) => void>();
  const q = {
    matches: dark,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
  };
  window.matchMedia = vi.fn(() => q) as unknown as typeof window.matchMedia;
  return { fire: (matches: boolean) => listeners.forEach((l) => l({ matches })), listeners };
}

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe('theme', () => {
  test.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['purple', true, 'dark'],
    [null, false, 'light'],
  ])('stored %s with a dark system %s resolves %s', (stored, dark, resolved) => {
    mockSystem(dark as boolean);
    if (stored) localStorage.setItem(THEME_PREF_KEY, stored as string);
    applyTheme(readThemePreference());
    expect(document.documentElement.getAttribute('data-theme')).toBe(resolved);
    expect(document.documentElement.style.colorScheme).toBe(resolved);
  });

  test('the system watcher reports changes until removed', () => {
    const sys = mockSystem(false);
    const seen: boolean[] = [];
    const remove = watchSystemTheme((d) => seen.push(d));
    sys.fire(true);
    remove();
    sys.fire(false);
    expect(seen).toEqual([true]);
    expect(resolveTheme('light')).toBe('light');
  });
});

describe('navigation', () => {
  test('initial view: desktop signs in; a browser follows the stored markers', () => {
    expect(initialView(true)).toBe('login');
    expect(initialView(false)).toBe('login');
    localStorage.setItem('velka.loginComplete', '1');
    expect(initialView(false)).toBe('onboarding');
    localStorage.setItem('velka.onboardingComplete', '1');
    expect(initialView(false)).toBe('dashboard');
  });

  test('the dashboard is refused while a session is being created; the previous view lasts 400 ms', () => {
    vi.useFakeTimers();
    let creating = true;
    const nav = createRoot(() => createNavigation('session', () => creating));
    nav.setView('dashboard');
    expect(nav.view()).toBe('session');
    creating = false;
    nav.setView('dashboard');
    expect(nav.view()).toBe('dashboard');
    expect(nav.previousView()).toBe('session');
    nav.setView('dashboard');
    expect(nav.previousView()).toBe('session');
    vi.advanceTimersByTime(VIEW_MEMORY_MS);
    expect(nav.previousView()).toBeNull();
  });
});

describe('isEngineNotReadyError', () => {
  test.each([
    ['Workspace w1 not found', true],
    ['instance NOT READY', true],
    [new Error('client has no client yet'), true],
    ['engine not found or not started', true],
    ['something else', false],
    ['', false],
    [null, false],
  ])('%s', (e, r) => expect(isEngineNotReadyError(e)).toBe(r));
});
