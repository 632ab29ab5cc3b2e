// The interface texts: one lookup by key in the current language, falling back to English and
// then to the key itself. Callers replace the braced placeholders themselves.
import { createSignal } from 'solid-js';
import en from './en.json';
import zh from './zh.json';

export const LANGUAGES = ['en', 'zh'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_OPTIONS: ReadonlyArray<{ value: Language; label: string; nativeName: string }> = [
  { value: 'en', label: 'English', nativeName: 'English' },
  { value: 'zh', label: '简体中文', nativeName: '简体中文' },
];

export type TextKey = keyof typeof en;
export const TEXTS: Record<Language, Record<string, string>> = { en, zh };

// Shared local-storage keys.
export const LANGUAGE_KEY = 'velka.language';
export const DEFAULT_MODEL_KEY = 'velka.defaultModel';
export const SHOW_THINKING_KEY = 'velka.showThinking';
export const MODEL_VARIANT_KEY = 'velka.modelVariant';
export const DEMO_MODE_KEY = 'velka.demoMode';
export const DEMO_SEQUENCE_KEY = 'velka.demoSequence';
export const DEFAULT_MODEL_REF = { modelID: 'default' } as const;

const [language, setLanguageSignal] = createSignal<Language>('en');

export function isSupportedLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export function getLanguage(): Language {
  return language();
}

export function translate(key: TextKey | (string & {}), lang: Language = language()): string {
  const own = TEXTS[lang]?.[key];
  if (own) return own;
  if (lang !== 'en') {
    const fallback = TEXTS.en[key];
    if (fallback) return fallback;
  }
  return key;
}

/** A text with its placeholders replaced (the first occurrence of each). */
export function format(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, String(value));
  return out;
}

export function setLanguage(value: string): void {
  let next: Language;
  if (isSupportedLanguage(value)) {
    next = value;
  } else {
    console.warn(`Invalid locale: ${value}, falling back to "en"`);
    next = 'en';
  }
  setLanguageSignal(next);
  if (typeof window === 'undefined') return;
  try {
    window.localStorage.setItem(LANGUAGE_KEY, next);
  } catch (e) {
    console.warn('Failed to persist language preference:', e);
  }
}

export function loadLanguage(): Language {
  if (typeof window === 'undefined') return 'en';
  try {
    const stored = window.localStorage.getItem(LANGUAGE_KEY);
    if (isSupportedLanguage(stored)) {
      setLanguageSignal(stored);
      return stored;
    }
    return 'en';
  } catch (e) {
    console.warn('Failed to read language preference:', e);
    return 'en';
  }
}
