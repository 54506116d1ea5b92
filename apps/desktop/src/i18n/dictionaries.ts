// The four dictionaries. Keys name the interface's own texts; fixed sentences of the client layer
// and of the core travel in Chinese and are looked up by that text in the other languages.
import { en } from './en';
import { ja } from './ja';
import { ko } from './ko';
import type { Locale } from './locale';
import { zh } from './zh';
import { PUBLICATION_SENTENCES } from './publications';
import { AGENT_SENTENCES } from './agent';
import { MEMORY_SENTENCES } from './memory';
import { REVIEW_SENTENCES } from './review';

export type Key = keyof typeof zh;

export interface Dictionary {
  keys: Record<Key, string>;
  sentences: Record<string, string>;
}

/** A dictionary with the publication screens' sentences added; its own entries come first. */
const withPublications = (d: Dictionary, extra: Record<string, string>): Dictionary => ({ keys: d.keys, sentences: { ...extra, ...d.sentences } });

const DICTIONARIES: Record<Locale, Dictionary> = {
  zh: { keys: zh, sentences: {} },
  en: withPublications(en, { ...AGENT_SENTENCES.en, ...PUBLICATION_SENTENCES.en, ...MEMORY_SENTENCES.en, ...REVIEW_SENTENCES.en }),
  ja: withPublications(ja, { ...AGENT_SENTENCES.ja, ...PUBLICATION_SENTENCES.ja, ...MEMORY_SENTENCES.ja, ...REVIEW_SENTENCES.ja }),
  ko: withPublications(ko, { ...AGENT_SENTENCES.ko, ...PUBLICATION_SENTENCES.ko, ...MEMORY_SENTENCES.ko, ...REVIEW_SENTENCES.ko }),
};

export interface Translate {
  (key: Key | string, vars?: Record<string, string | number>): string;
  /** A sentence given in Chinese, in the chosen language when the dictionary has it. */
  sentence(text: string): string;
}

export function fill(text: string, vars?: Record<string, string | number>): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}

export function makeTranslate(locale: Locale): Translate {
  const d = DICTIONARIES[locale];
  const t = ((key: string, vars?: Record<string, string | number>) =>
    fill((d.keys as Record<string, string>)[key] ?? (zh as Record<string, string>)[key] ?? key, vars)) as Translate;
  t.sentence = (text: string) => d.sentences[text] ?? text;
  return t;
}

export { DICTIONARIES };
