// The interface language: chosen once at start, kept in local storage, mirrored into the page's
// language attribute and the native status menu.
import type { KeyValueStore } from '../api/outbox';

export type Locale = 'zh' | 'en' | 'ja' | 'ko';
export const LOCALES: readonly Locale[] = ['zh', 'en', 'ja', 'ko'];
export const LOCALE_KEY = 'halvesta-locale';

const isLocale = (v: unknown): v is Locale => typeof v === 'string' && (LOCALES as readonly string[]).includes(v);

export function initialLocale(storage: KeyValueStore, browserLanguage: string): Locale {
  let stored: string | null = null;
  try {
    stored = storage.getItem(LOCALE_KEY);
  } catch {
    stored = null;
  }
  if (isLocale(stored)) return stored;
  const lang = browserLanguage.toLowerCase();
  for (const l of ['ja', 'ko', 'zh'] as const) if (lang.startsWith(l)) return l;
  return 'en';
}

/** The page's language attribute for each choice. */
export const HTML_LANG: Record<Locale, string> = { zh: 'zh-CN', en: 'en', ja: 'ja', ko: 'ko' };

/** The choice a page's language attribute stands for; Chinese (the page's own) for any other. */
export const localeOfLang = (lang: string): Locale => LOCALES.find((l) => HTML_LANG[l] === lang) ?? 'zh';

/** Applies a language; `remember` stores it as the choice (on a change, not at start). */
export function applyLocale(
  locale: Locale,
  storage: KeyValueStore,
  doc: { documentElement: { lang: string } },
  setNativeMenuLocale: (locale: string) => Promise<void>,
  remember = true,
): Promise<void> {
  if (remember) {
    try {
      storage.setItem(LOCALE_KEY, locale);
    } catch {
      // storage full or unavailable: the choice still applies to this session
    }
  }
  doc.documentElement.lang = HTML_LANG[locale];
  return setNativeMenuLocale(locale);
}
