import { createContext, useContext } from 'react';
import type { Client } from '../api/client';
import type { KeyValueStore } from '../api/outbox';
import type { Locale } from '../i18n/locale';
import type { Translate } from '../i18n/dictionaries';

export interface AppContextValue {
  client: Client;
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
  /** The page's local storage (rebound keys, the language, folded columns, the place in a project). */
  storage: Storage;
  /**
   * Where the page keeps typed work it later sends or restores (publication drafts, typed form
   * values, the quick start's goal): the store the outboxes keep their entries in (in the browser
   * mode the page's memory and its core's copy, never the browser's storage: shell/pageCopy.ts).
   */
  kept: KeyValueStore;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('AppContext missing');
  return value;
}
