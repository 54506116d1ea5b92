import { createContext, useContext } from 'react';
import type { Client } from '../api/client';
import type { Locale } from '../i18n/locale';
import type { Translate } from '../i18n/dictionaries';

export interface AppContextValue {
  client: Client;
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
  /** The page's local storage (rebound keys, the outbox, the language). */
  storage: Storage;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('AppContext missing');
  return value;
}
