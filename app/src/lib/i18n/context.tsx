// The language context: `useI18n()` gives the current language, its setter and `t(key)`, which
// reads the language reactively, so a text written as {t('key')} follows a language change.
// The provider keeps <html lang> on the chosen language (fonts and line breaking follow it).
import { createContext, createEffect, useContext, type JSX } from 'solid-js';
import { format, getLanguage, loadLanguage, setLanguage, translate, type Language, type TextKey } from './index';

export interface I18n {
  language: () => Language;
  setLanguage: (language: Language) => void;
  /** The text of `key` in the current language; `values` replace its {name} placeholders. */
  t: (key: TextKey | (string & {}), values?: Record<string, string | number>) => string;
}

/** The value of <html lang> for a language. */
export const HTML_LANG: Record<Language, string> = { en: 'en', zh: 'zh-CN' };

export function createI18n(): I18n {
  return {
    language: getLanguage,
    setLanguage,
    t: (key, values) => {
      const text = translate(key, getLanguage());
      return values ? format(text, values) : text;
    },
  };
}

const I18nContext = createContext<I18n>();

export function LanguageProvider(props: { children: JSX.Element }) {
  loadLanguage();
  const i18n = createI18n();
  createEffect(() => {
    if (typeof document !== 'undefined') document.documentElement.lang = HTML_LANG[i18n.language()];
  });
  return <I18nContext.Provider value={i18n}>{props.children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const v = useContext(I18nContext);
  if (!v) throw new Error('Language context is missing');
  return v;
}
