import { describe, expect, it } from 'vitest';
import { evidenceOf, recheckOutcome, suggestionsOf } from './evidence';

describe('what a task shows of its drafts and suggestions', () => {
  it('reads the evidence summaries, leaving out entries without a draft', () => {
    const task = {
      draftEvidence: [
        { draftId: 'd1', draftRevision: 2, count: 12, observed: 9, unobserved: 3, omitted: 1, perPhoto: [] },
        { draftId: 'd2', draftRevision: null, count: 4, observed: 0, unobserved: 4, omitted: [] },
        { count: 3 },
        'not a summary',
      ],
    };
    expect(evidenceOf(task)).toEqual([
      { draftId: 'd1', draftRevision: 2, count: 12, observed: 9, unobserved: 3, omitted: 1 },
      { draftId: 'd2', draftRevision: null, count: 4, observed: 0, unobserved: 4, omitted: 0 },
    ]);
    expect(evidenceOf({})).toEqual([]);
    expect(evidenceOf(null)).toEqual([]);
  });

  it('reads the memory suggestions with their state', () => {
    const task = {
      preferenceProposals: [
        { id: 'pp1', statement: '<i>偏暖</i>', applicability: '雪景', state: 'pending' },
        { id: 'pp2', statement: 's', state: 'saved' },
        { id: 'pp3', statement: 's', state: 'strange' },
        { statement: 'no id' },
      ],
    };
    expect(suggestionsOf(task)).toEqual([
      { id: 'pp1', statement: '<i>偏暖</i>', applicability: '雪景', state: 'pending' },
      { id: 'pp2', statement: 's', applicability: '', state: 'saved' },
      { id: 'pp3', statement: 's', applicability: '', state: 'pending' },
    ]);
  });

  it.each([
    [{ drafts: 3, recheckOwed: 0, recheckedDrafts: 0, recheckFailed: 0, recheckRemaining: 0 }, '草案证据都是最新的', {}],
    [{ recheckedDrafts: 2, recheckFailed: 1, recheckRemaining: 4 }, '已重新核对 {done} 份草案，失败 {failed} 份，还剩 {remaining} 份', { done: 2, failed: 1, remaining: 4 }],
  ])('puts the project-wide re-check into a sentence %#', (reply, text, vars) => {
    expect(recheckOutcome(reply)).toEqual({ text, vars });
  });
});
