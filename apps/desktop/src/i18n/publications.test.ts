import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from './dictionaries';
import { PUBLICATION_SENTENCES } from './publications';
import { TOO_MANY_EDITS } from '../publications/edits';
import { BACK_COVER, COVER, ISSUE_SENTENCES, LISTED_OF, PAGE_PREFIX, REPEATED, REPEATED_LISTED, SEVERITY_NAMES, UNKNOWN_ISSUE } from '../publications/preflight';
import { STATE_ACTIONS, STATE_NAMES, TYPE_NAMES } from '../publications/states';
import { DONE } from '../publications/PublicationEditor';

const fixed = [
  ...Object.values(ISSUE_SENTENCES),
  ...Object.values(SEVERITY_NAMES),
  ...Object.values(STATE_ACTIONS),
  ...Object.values(STATE_NAMES),
  ...Object.values(TYPE_NAMES),
  TOO_MANY_EDITS,
  UNKNOWN_ISSUE,
  PAGE_PREFIX,
  COVER,
  BACK_COVER,
  REPEATED,
  REPEATED_LISTED,
  LISTED_OF,
  ...Object.values(DONE),
];
const names = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join();

describe('publication texts', () => {
  it.each(['en', 'ja', 'ko'] as const)('%s has every fixed sentence of the publication screens, with its placeholders', (locale) => {
    for (const s of fixed) {
      const translated = DICTIONARIES[locale].sentences[s];
      expect(translated, s).toBeTruthy();
      expect(names(translated), s).toBe(names(s));
    }
  });

  it.each(['en', 'ja', 'ko'] as const)('%s keeps the placeholders of every publication text and leaves none empty', (locale) => {
    for (const [zh, text] of Object.entries(PUBLICATION_SENTENCES[locale])) {
      expect(text.trim(), zh).not.toBe('');
      expect(names(text), zh).toBe(names(zh));
    }
  });
});
