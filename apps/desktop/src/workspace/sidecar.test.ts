import { describe, expect, it } from 'vitest';
import type { SidecarProposal } from '../api/check';
import { SIDECAR_APPLY_FAILED, SIDECAR_READ_FAILED } from '../api/client';
import { makeTranslate } from '../i18n/dictionaries';
import { afterBackfill, backfillReport, batchChange, batchSafe, blocked, blockedText, emptyWords, externalLine, localLine } from './sidecar';

const proposal = (over: Partial<SidecarProposal>): SidecarProposal => ({
  photoId: 'p1',
  filename: 'a.jpg',
  sidecarPath: '/photos/a.xmp',
  sidecarRating: null,
  localRating: 0,
  appliesRating: false,
  sidecarPick: null,
  localStatus: 'undecided',
  appliesStatus: false,
  colorLabel: null,
  ambiguousRating: false,
  batchSafe: false,
  ...over,
});

const zh = makeTranslate('zh');

describe('a sidecar proposal', () => {
  it.each([
    [
      'a rating and a pick on an undecided photo',
      { sidecarRating: 3, appliesRating: true, sidecarPick: true, appliesStatus: true, colorLabel: 2, batchSafe: true },
      '外部软件：3 星 · 已选中 · 颜色标签 2',
      '本地：没有评分 · 待定',
      null,
    ],
    [
      'a rating over a local one',
      { sidecarRating: 1, appliesRating: true, localRating: 4, localStatus: 'keep' },
      '外部软件：1 星',
      '本地：4 星 · 保留',
      null,
    ],
    [
      'a rating of 0 clearing a local one',
      { sidecarRating: 0, appliesRating: true, localRating: 2 },
      '外部软件：没有评分',
      '本地：2 星 · 待定',
      null,
    ],
    [
      'a pick on a rejected photo',
      { sidecarPick: true, appliesStatus: true, localStatus: 'reject' },
      '外部软件：没有评分 · 已选中',
      '本地：没有评分 · 淘汰',
      null,
    ],
    [
      'two different ratings, even with a pick',
      { ambiguousRating: true, sidecarPick: true, appliesStatus: true, colorLabel: 0 },
      '外部软件：两处评分不一致 · 已选中 · 颜色标签 0',
      '本地：没有评分 · 待定',
      'ambiguous',
    ],
    [
      'an unpicked photo with nothing else to adopt',
      { sidecarPick: false, localRating: 5, localStatus: 'keep' },
      '外部软件：没有评分 · 未选中',
      '本地：5 星 · 保留',
      'unpicked',
    ],
    ['a rating equal to the local one', { sidecarRating: 2, localRating: 2 }, '外部软件：2 星', '本地：2 星 · 待定', 'nothing'],
    [
      'an unpicked photo whose rating still applies',
      { sidecarRating: 4, appliesRating: true, sidecarPick: false },
      '外部软件：4 星 · 未选中',
      '本地：没有评分 · 待定',
      null,
    ],
  ] as const)('%s', (_what, over, external, local, reason) => {
    const p = proposal(over);
    expect([externalLine(p, zh), localLine(p, zh), blocked(p)]).toEqual([external, local, reason]);
  });

  it.each([
    ['ambiguous', '外部软件里有两处不一致的评分，请先在那边统一。'],
    ['unpicked', '外部软件没有选中这张，不回填。'],
    ['nothing', '本地已经一致，没有可回填的。'],
  ] as const)('gives the reason %s as %s', (reason, text) => expect(blockedText(reason, zh)).toBe(text));
});

describe('adopting all at once', () => {
  it('takes only the batch-safe proposals, in order', () => {
    const list = [proposal({ photoId: 'a', batchSafe: true }), proposal({ photoId: 'b' }), proposal({ photoId: 'c', batchSafe: true })];
    expect(batchSafe(list).map((p) => p.photoId)).toEqual(['a', 'c']);
    expect(batchSafe([proposal({ photoId: 'b' })])).toEqual([]);
  });

  it('reports what was filled and what the photographer had changed', () => {
    expect(backfillReport({ applied: 2, skipped: 1 }, zh)).toBe('填了 2 条；1 条你自己改过，没动。');
    expect(backfillReport({ applied: 3, skipped: 0 }, zh)).toBe('填了 3 条；0 条你自己改过，没动。');
  });
});

describe('in the other languages', () => {
  const han = /[\u4e00-\u9fff]/;
  const lines = (t: ReturnType<typeof makeTranslate>) => [
    externalLine(proposal({ sidecarRating: 3, sidecarPick: true, colorLabel: 1 }), t),
    externalLine(proposal({ ambiguousRating: true, sidecarPick: false }), t),
    localLine(proposal({ localRating: 2, localStatus: 'reject' }), t),
    localLine(proposal({}), t),
    ...(['ambiguous', 'unpicked', 'nothing'] as const).map((r) => blockedText(r, t)),
    backfillReport({ applied: 1, skipped: 2 }, t),
    afterBackfill({ applied: 1, skipped: 0 }, [proposal({})], scan({ agreeing: 1, rejected: 2, silent: 1 }), t),
    emptyWords(scan({ agreeing: 1, rejected: 2 }), t),
    emptyWords(null, t),
    t.sentence(SIDECAR_READ_FAILED),
    t.sentence(SIDECAR_APPLY_FAILED),
  ];
  it.each(['en', 'ko'] as const)('%s leaves no Chinese in any line', (locale) => {
    for (const line of lines(makeTranslate(locale))) expect(line).not.toMatch(han);
  });
  it('ja translates every line', () => {
    const ja = lines(makeTranslate('ja'));
    lines(zh).forEach((line, i) => expect(ja[i]).not.toBe(line));
  });
});

describe('what the batch will change', () => {
  const zh = makeTranslate('zh');
  it.each([
    ['a rating where there is none', { sidecarRating: 4, appliesRating: true }, '没有评分 · 待定 → 4 星 · 待定'],
    ['keep for an undecided photo picked there', { sidecarRating: 3, appliesRating: true, sidecarPick: true, appliesStatus: true }, '没有评分 · 待定 → 3 星 · 保留'],
    ['the own rating stays', { localRating: 2, sidecarRating: 5, appliesRating: true, localStatus: 'keep' as const }, '2 星 · 保留 → 2 星 · 保留'],
  ])('%s', (_name, over, line) => {
    expect(batchChange(proposal({ ...over, batchSafe: true }), zh)).toBe(line);
  });
});

// what a reading found and what its sidecars said, the reading of 60 sidecars beside 3,000 photos
const scan = (over: Record<string, number> = {}) => {
  const s = { proposed: 0, agreeing: 0, rejected: 0, silent: 0, ...over };
  const read = s.proposed + s.agreeing + s.rejected + s.silent;
  return { found: read, read, ...s };
};

describe('what is said after a reading and after a batch', () => {
  const zh = makeTranslate('zh');
  it.each([
    ['no sidecar beside the photos', null, '旁边没有评分或选片旗标。'],
    ['sidecars that say nothing usable', scan({ silent: 3 }), '旁边没有评分或选片旗标。'],
    ['rejects left in the files are not called nothing', scan({ rejected: 12, agreeing: 48 }),
      '读了 60 个边车，没有要回填的判断：48 个边车写的和本地一致。12 个边车只写着拒选（评分 -1）：这里不采用外部软件的拒选，照片保持原样。'],
  ])('an empty list with %s', (_, s, line) => {
    expect(emptyWords(s, zh)).toBe(line);
  });

  it.each([
    ['every sidecar just filled', 71, scan({ agreeing: 71 }), '刚回填的 71 条现在和本地一致，没有别的要回填。'],
    ['some agreeing already', 3, scan({ agreeing: 5, rejected: 1 }),
      '刚回填的 3 条现在和本地一致，没有别的要回填。另有 2 个边车本来就和本地一致。1 个边车只写着拒选（评分 -1）：这里不采用外部软件的拒选，照片保持原样。'],
    ['the reading\'s counts not come', 2, null, '刚回填的 2 条现在和本地一致，没有别的要回填。'],
    ['nothing filled before the reading', 0, scan({ agreeing: 4 }), '读了 4 个边车，没有要回填的判断：4 个边车写的和本地一致。'],
  ])('an empty list read again right after an adoption: %s', (_, filled, s, line) => {
    expect(emptyWords(s, zh, filled)).toBe(line);
  });

  it('a batch says what it applied, what it skipped, what is left to confirm one by one and why, and that it is not undone', () => {
    const left = [proposal({ localRating: 2, appliesRating: true, batchSafe: false })];
    expect(afterBackfill({ applied: 40, skipped: 1 }, left, scan({ proposed: 1, agreeing: 40, rejected: 12, silent: 7 }), zh)).toBe([
      '填了 40 条；1 条你自己改过，没动。',
      '还剩 1 条没有回填，要逐条确认（本地已有评分或决定，或外部软件里的评分不一致），见下面的列表。',
      '12 个边车只写着拒选（评分 -1）：这里不采用外部软件的拒选，照片保持原样。',
      '7 个边车没有可回填的评分或选片旗标。',
      '一键回填不进撤销历史（撤销只退回你在本应用里的修改）；要改回，请逐张修改。',
    ].join(''));
    // the 40 filled agree now, and only those that agreed before are called agreeing
    expect(afterBackfill({ applied: 40, skipped: 0 }, [], scan({ agreeing: 43 }), zh)).toContain('填了 40 条；0 条你自己改过，没动。另有 3 个边车本来就和本地一致。');
    // in English a space between the sentences
    expect(afterBackfill({ applied: 2, skipped: 0 }, [], scan({ rejected: 1 }), makeTranslate('en'))).toMatch(/^Applied 2; left 0 alone that you had changed yourself\. 1 sidecars state only a reject/);
    // nothing left and the reading again unheard: only what the batch did
    expect(afterBackfill({ applied: 2, skipped: 0 }, [], null, zh)).toBe('填了 2 条；0 条你自己改过，没动。一键回填不进撤销历史（撤销只退回你在本应用里的修改）；要改回，请逐张修改。');
  });
});
