// One sentence per preflight issue, with the page and the figures the check found. Figures are
// rounded for reading; the codes the interface does not know are still listed by their code.
import { fill } from '../i18n/dictionaries';
import type { PreflightIssue, PreflightReport } from './records';

export const SEVERITY_NAMES: Record<PreflightIssue['severity'], string> = {
  blocking: '必须处理',
  warning: '建议检查',
  info: '提示',
};

/** The sentence of each code; {measured} and {required} are the issue's figures. */
export const ISSUE_SENTENCES: Record<string, string> = {
  viewing_distance_missing: '展览还没有设定观看距离，按最低分辨率检查',
  empty_page: '页面是空的',
  mixed_page_size: '页面宽度 {measured} 毫米，与首页的 {required} 毫米不一致',
  frame_unbound: '照片框里还没有照片',
  source_missing: '照片框的照片已不在项目中',
  original_offline: '原图文件不在磁盘上',
  rendition_offline: '图像版本文件不在磁盘上',
  low_resolution: '分辨率 {measured} PPI，低于要求的 {required} PPI',
  exhibition_low_resolution: '在观看距离下分辨率 {measured} PPI，低于要求的 {required} PPI',
  crop_enlargement: '裁切放大 {measured} 倍，超过 {required} 倍',
  untagged_rendition: '图像版本没有嵌入色彩配置',
  shallow_bit_depth: '图像版本只有 {measured} 位色深',
  untagged_source: '原图没有嵌入色彩配置',
  stretched_fit: '照片被拉伸以填满照片框',
  bleed_shortfall: '照片越过裁切线，但离出血边还差 {measured} 毫米（出血 {required} 毫米）',
  trim_crossing_no_bleed: '照片越过裁切线 {measured} 毫米，而页面没有出血',
  spine_crossing: '照片跨过书脊中间的 {measured} 毫米',
  text_outside_safety: '文字超出安全区 {measured} 毫米（边距 {required} 毫米）',
  page_gap: '第 {measured} 页之后缺页，下一页是第 {required} 页',
  sequence_not_placed: '作品序列中有 {required} 张照片没有放进画册',
};
export const UNKNOWN_ISSUE = '检查项 {code}';
export const PAGE_PREFIX = '第 {page} 页';
export const COVER = '封面';
export const BACK_COVER = '封底';

/** A figure as it is read: whole numbers as they are, others to one decimal. */
export function figure(value: number | null): string {
  if (value === null) return '';
  const rounded = Math.round(value * 10) / 10;
  return Number.isInteger(rounded) ? String(rounded) : rounded.toFixed(1);
}

export function pageName(pageNumber: number, sentence: (s: string) => string): string {
  if (pageNumber === 0) return sentence(COVER);
  if (pageNumber === -1) return sentence(BACK_COVER);
  return fill(sentence(PAGE_PREFIX), { page: pageNumber });
}

/** The line shown for one issue, in the language of `sentence`: where, then what. */
export function issueSentence(issue: PreflightIssue, sentence: (s: string) => string): string {
  const known = Object.prototype.hasOwnProperty.call(ISSUE_SENTENCES, issue.code);
  const what = fill(sentence(known ? ISSUE_SENTENCES[issue.code] : UNKNOWN_ISSUE), {
    code: issue.code,
    measured: figure(issue.measured),
    required: figure(issue.required),
  });
  return issue.pageNumber === null ? what : `${pageName(issue.pageNumber, sentence)} · ${what}`;
}

/** The issues of one finding: the same code, severity and figures, on one page or several. */
export interface IssueGroup {
  key: string;
  issues: PreflightIssue[];
}

const RANK: Record<PreflightIssue['severity'], number> = { blocking: 0, warning: 1, info: 2 };

/** The issues grouped by finding, the most severe first, else in the order each finding first appears. */
export function groupIssues(issues: readonly PreflightIssue[]): IssueGroup[] {
  const groups = new Map<string, IssueGroup>();
  for (const issue of issues) {
    const key = [issue.code, issue.severity, figure(issue.measured), figure(issue.required)].join('|');
    const group = groups.get(key);
    if (group) group.issues.push(issue);
    else groups.set(key, { key, issues: [issue] });
  }
  return [...groups.values()].sort((a, b) => RANK[a.issues[0].severity] - RANK[b.issues[0].severity]);
}

export const REPEATED = '{count} 处';
/** A group's count when the report lists only its first issues: the count is of those listed. */
export const REPEATED_LISTED = '列出的前 {listed} 项中 {count} 处';
/** Below a cut list: how many were found in all, beside how many are listed. */
export const LISTED_OF = '共 {total} 项，只列出前 {listed} 项';

type Counted = Pick<PreflightReport, 'blocking' | 'warnings' | 'infos' | 'truncated' | 'issues'>;

const severityTotal = (report: Counted, severity: PreflightIssue['severity']) =>
  severity === 'blocking' ? report.blocking : severity === 'warning' ? report.warnings : report.infos;

/**
 * The text and figures of a group's count. The list may be cut while the totals count every issue
 * found: a group's count is then said to be among the listed ones, unless every issue of its
 * severity is listed (then no issue of its finding can be missing).
 */
export function groupCount(group: IssueGroup, report: Counted): { text: string; values: Record<string, number> } {
  const severity = group.issues[0].severity;
  const listedOfSeverity = report.issues.filter((i) => i.severity === severity).length;
  const whole = !report.truncated || listedOfSeverity >= severityTotal(report, severity);
  return whole
    ? { text: REPEATED, values: { count: group.issues.length } }
    : { text: REPEATED_LISTED, values: { count: group.issues.length, listed: report.issues.length } };
}

/** The note below a cut list, or null when the list is whole. */
export function cutNote(report: Counted): { text: string; values: Record<string, number> } | null {
  if (!report.truncated) return null;
  return { text: LISTED_OF, values: { total: report.blocking + report.warnings + report.infos, listed: report.issues.length } };
}
