import { describe, expect, it } from 'vitest';
import {
  type HypothesisAction, evidenceSummary, filterHypotheses, hypothesisActions, hypothesisCommand, listWindow, needsConfirmation,
  deleteEvidence, purgeObservations, excludeEvidence,
} from './panel';
import type { EvidenceView, HypothesisView } from './records';

const hypothesis = (id: number, statement: string, over: Partial<HypothesisView> = {}): HypothesisView => ({
  id, projectId: 'p', scope: 'project_local', origin: 'rule_inferred', statement, evidenceIds: [1, 2], counterexampleIds: [],
  status: 'unconfirmed', confidence: 'tentative', userCorrection: null, disabled: false, createdAt: '', updatedAt: '', ...over,
});
const evidence = (kind: string, detail: unknown): EvidenceView => ({ id: 1, projectId: 'p', photoId: null, kind, detail, createdAt: '', excluded: false });

describe('the query over hypotheses', () => {
  const all = [
    hypothesis(3, '本项目多次人工判断的说明中出现「暖色」', { userCorrection: '偏暖' }),
    hypothesis(2, 'Prefers WIDE shots'),
    hypothesis(1, '本项目多次人工判断的说明中出现「雪地」'),
  ];
  const ids = (q: string, matched: ReadonlySet<number> | null = null) => filterHypotheses(all, q, matched).map((h) => h.id);

  it.each([
    ['', [3, 2, 1]],
    ['   ', [3, 2, 1]],
    ['冷', []],
    ['暖', [3]],
    ['偏暖', [3]],
    ['wide', [2]],
    ['ｗｉｄｅ', [2]],
    ['「', [3, 1]],
  ])('while the core has not answered, %j shows %j in loaded order', (q, want) => {
    expect(ids(q)).toEqual(want);
  });

  it('takes the core answer for the query once it is there, keeping the loaded order', () => {
    expect(ids('warm tones', new Set([1, 3]))).toEqual([3, 1]);
    expect(ids('暖', new Set())).toEqual([]);
    expect(ids('  ', new Set())).toEqual([3, 2, 1]);
  });
});

describe('hypothesis actions', () => {
  it.each<[string, Partial<HypothesisView>, HypothesisAction[]]>([
    ['learnt', {}, ['confirm', 'correct', 'retire', 'disable', 'delete']],
    ['confirmed', { status: 'confirmed' }, ['correct', 'retire', 'disable', 'delete']],
    ['confirmed and switched off', { status: 'confirmed', disabled: true }, ['correct', 'retire', 'enable', 'delete']],
    ['corrected (switched off by its correction)', { status: 'corrected', disabled: true }, ['correct', 'retire', 'delete']],
    ['retired', { status: 'retired', disabled: true }, ['restore', 'delete']],
  ])('a %s hypothesis offers its actions', (_what, over, want) => {
    expect(hypothesisActions(hypothesis(1, 's', over))).toEqual(want);
  });

  it('builds one memory command per action; deletions and the purge ask first', () => {
    expect(hypothesisCommand('correct', 9, '偏暖')).toEqual({ type: 'CorrectHypothesis', hypothesisId: 9, correction: '偏暖' });
    expect(hypothesisCommand('disable', 9)).toEqual({ type: 'SetHypothesisEnabled', hypothesisId: 9, enabled: false });
    expect(hypothesisCommand('enable', 9)).toEqual({ type: 'SetHypothesisEnabled', hypothesisId: 9, enabled: true });
    expect(hypothesisCommand('restore', 9)).toEqual({ type: 'RestoreHypothesis', hypothesisId: 9 });
    const asking = [hypothesisCommand('delete', 9), deleteEvidence(4), purgeObservations()];
    expect(asking.map(needsConfirmation)).toEqual([true, true, true]);
    expect([hypothesisCommand('retire', 9), excludeEvidence(4, true)].map(needsConfirmation)).toEqual([false, false]);
  });
});

describe('evidence summaries', () => {
  it.each([
    ['a note', evidence('note', { note: ' 暖色 ', status: 'keep' }), '暖色'],
    ['a decision with notes', evidence('keep', { status: 'keep', photo_ids: ['a', 'b'], notes: [{ photo_id: 'a', note: '逆光' }, { note: '' }] }), '逆光'],
    ['a bare decision', evidence('reject', { status: 'reject', photo_ids: ['a'], notes: [] }), 'reject'],
    ['a comparison', evidence('comparison', { left: 'a', right: 'b', preference: 'uncertain', reason: '都偏冷' }), '都偏冷'],
    ['an unreadable detail', evidence('note', null), ''],
    ['markup, kept as the text it is', evidence('note', { note: '<b>x</b>' }), '<b>x</b>'],
  ])('%s', (_what, e, want) => {
    expect(evidenceSummary(e)).toBe(want);
  });
});

describe('the window of a virtualised list', () => {
  it.each([
    ['an empty list', 0, 0, 400, { first: 0, end: 0, before: 0, after: 0 }],
    ['the top of 5,000 rows', 5000, 0, 400, { first: 0, end: 9, before: 0, after: (5000 - 9) * 80 }],
    ['the middle', 5000, 80 * 1000, 400, { first: 996, end: 1009, before: 996 * 80, after: (5000 - 1009) * 80 }],
    ['the very end', 5000, 80 * 4995, 400, { first: 4991, end: 5000, before: 4991 * 80, after: 0 }],
    ['a viewport not measured yet', 3, 0, 0, { first: 0, end: 3, before: 0, after: 0 }],
  ])('%s', (_what, count, top, viewport, want) => {
    expect(listWindow(count, 80, top, viewport)).toEqual(want);
  });
});
