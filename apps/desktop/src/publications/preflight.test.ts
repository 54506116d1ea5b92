import { describe, expect, it } from 'vitest';
import { makeTranslate } from '../i18n/dictionaries';
import { ISSUE_SENTENCES, LISTED_OF, REPEATED, REPEATED_LISTED, cutNote, figure, groupCount, groupIssues, issueSentence } from './preflight';
import type { PreflightIssue } from './records';

const issue = (over: Partial<PreflightIssue>): PreflightIssue => ({
  code: 'empty_page', severity: 'warning', pageNumber: 3, frameId: null, textId: null, measured: null, required: null, ...over,
});

describe('preflight sentences', () => {
  const zh = makeTranslate('zh').sentence;
  const en = makeTranslate('en').sentence;

  it.each([
    ['a page and both figures', issue({ code: 'low_resolution', pageNumber: 2, measured: 180, required: 300 }), '第 2 页 · 分辨率 180 PPI，低于要求的 300 PPI', 'Page 2 · Resolution 180 PPI, below the required 300 PPI'],
    ['the cover', issue({ code: 'frame_unbound', pageNumber: 0 }), '封面 · 照片框里还没有照片', 'Cover · The frame holds no photo'],
    ['the back cover', issue({ code: 'empty_page', pageNumber: -1 }), '封底 · 页面是空的', 'Back cover · The page is empty'],
    ['no page', issue({ code: 'sequence_not_placed', pageNumber: null, required: 4 }), '作品序列中有 4 张照片没有放进画册', '4 photos of the sequence are not in the photobook'],
    ['millimetres to one decimal', issue({ code: 'text_outside_safety', measured: 2.345, required: 15 }), '第 3 页 · 文字超出安全区 2.3 毫米（边距 15 毫米）', 'Page 3 · The text reaches 2.3 mm outside the safe area (margin 15 mm)'],
    ['a gap between pages', issue({ code: 'page_gap', pageNumber: 5, measured: 2, required: 5 }), '第 5 页 · 第 2 页之后缺页，下一页是第 5 页', 'Page 5 · Pages are missing after page 2; the next is page 5'],
    ['an unknown code', issue({ code: 'new_rule', pageNumber: null }), '检查项 new_rule', 'Check new_rule'],
  ])('%s', (_name, i, chinese, english) => {
    expect(issueSentence(i, zh)).toBe(chinese);
    expect(issueSentence(i, en)).toBe(english);
  });

  it('has a sentence for every code the preflight reports', () => {
    const codes = [
      'viewing_distance_missing', 'empty_page', 'mixed_page_size', 'frame_unbound', 'source_missing', 'original_offline',
      'rendition_offline', 'low_resolution', 'exhibition_low_resolution', 'crop_enlargement', 'untagged_rendition',
      'shallow_bit_depth', 'untagged_source', 'stretched_fit', 'bleed_shortfall', 'trim_crossing_no_bleed', 'spine_crossing',
      'text_outside_safety', 'page_gap', 'sequence_not_placed',
    ];
    expect(Object.keys(ISSUE_SENTENCES).sort()).toEqual([...codes].sort());
  });

  it.each([
    [null, ''],
    [300, '300'],
    [2.96, '3'],
    [128.46, '128.5'],
  ])('figure %s reads %s', (value, text) => {
    expect(figure(value)).toBe(text);
  });
});

describe('preflight groups', () => {
  const at = (code: string, page: number, measured: number | null = null, severity: PreflightIssue['severity'] = 'warning'): PreflightIssue => ({
    code, severity, pageNumber: page, frameId: `f${page}`, textId: null, measured, required: measured === null ? null : 300,
  });
  it('puts one finding repeated on many pages together, the most severe first, and keeps different figures apart', () => {
    const issues = [
      ...Array.from({ length: 30 }, (_, i) => at('untagged_source', i + 1)),
      at('low_resolution', 0, 169, 'blocking'),
      at('low_resolution', 5, 36, 'blocking'),
      at('low_resolution', 7, 36, 'blocking'),
    ];
    const groups = groupIssues(issues);
    expect(groups.map((g) => [g.issues[0].code, g.issues.length])).toEqual([['low_resolution', 1], ['low_resolution', 2], ['untagged_source', 30]]);
    expect(groups[1].issues.map((i) => i.pageNumber)).toEqual([5, 7]);
  });
});

describe('preflight counts beside a cut list', () => {
  const issue = (code: string, severity: PreflightIssue['severity'], page: number): PreflightIssue => ({
    code, severity, pageNumber: page, frameId: `f${page}`, textId: null, measured: null, required: null,
  });
  // 1,500 warnings found, the first 200 issues listed: 2 blocking, 198 warnings of one finding
  const listed = [issue('frame_unbound', 'blocking', 1), issue('frame_unbound', 'blocking', 2), ...Array.from({ length: 198 }, (_, i) => issue('untagged_source', 'warning', i + 1))];
  const cut = { blocking: 2, warnings: 1500, infos: 0, truncated: true, issues: listed };
  const whole = { blocking: 2, warnings: 198, infos: 0, truncated: false, issues: listed };
  it.each([
    ['a cut list: the warnings group counts among the listed', cut, 'untagged_source', { text: REPEATED_LISTED, values: { count: 198, listed: 200 } }],
    ['a cut list whose blocking issues are all listed: their count is whole', cut, 'frame_unbound', { text: REPEATED, values: { count: 2 } }],
    ['a whole list', whole, 'untagged_source', { text: REPEATED, values: { count: 198 } }],
  ])('%s', (_name, report, code, expected) => {
    const group = groupIssues(report.issues).find((g) => g.issues[0].code === code)!;
    expect(groupCount(group, report)).toEqual(expected);
  });

  it('says the total found under a cut list, and nothing under a whole one', () => {
    expect(cutNote(cut)).toEqual({ text: LISTED_OF, values: { total: 1502, listed: 200 } });
    expect(cutNote(whole)).toBeNull();
  });
});
