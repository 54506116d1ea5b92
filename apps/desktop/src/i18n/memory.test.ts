import { describe, expect, it } from 'vitest';
import { HYPOTHESIS_ACTION_LABELS, KIND_LABELS, ORIGIN_LABELS, STATUS_LABELS } from '../memory/panel';
import { OPERATION_LABELS, PROPOSAL_STATES } from '../reviews/threads';
import { ACTION_LABELS, REVIEW_KINDS } from '../reviews/selection';
import { SUGGESTION_STATES } from '../assistant/evidence';
import { DICTIONARIES } from './dictionaries';
import { MEMORY_SENTENCES } from './memory';

const fixed = [
  ...Object.values(STATUS_LABELS), ...Object.values(ORIGIN_LABELS), ...Object.values(KIND_LABELS), ...Object.values(HYPOTHESIS_ACTION_LABELS),
  ...Object.values(PROPOSAL_STATES), ...Object.values(OPERATION_LABELS), ...Object.values(ACTION_LABELS), ...Object.values(REVIEW_KINDS),
  ...Object.values(SUGGESTION_STATES),
  '草案证据都是最新的', '已重新核对 {done} 份草案，失败 {failed} 份，还剩 {remaining} 份', '记忆操作失败', '记忆回执身份不匹配',
];
const names = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join();

describe('memory and review texts', () => {
  it.each(['en', 'ja', 'ko'] as const)('%s has every fixed label of these screens', (locale) => {
    for (const s of fixed) expect(DICTIONARIES[locale].sentences[s], s).toBeTruthy();
  });

  it.each(['en', 'ja', 'ko'] as const)('%s keeps the placeholders of every text and leaves none empty', (locale) => {
    for (const [zh, text] of Object.entries(MEMORY_SENTENCES[locale])) {
      expect(text.trim(), zh).not.toBe('');
      expect(names(text), zh).toBe(names(zh));
    }
  });
});
