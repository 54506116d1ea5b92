// Judgements read from the XMP sidecars other software left beside the originals: what each one
// says next to the local decision, and whether it can be adopted here.
import type { SidecarProposal, SidecarScan } from '../api/check';
import { type Translate, fill } from '../i18n/dictionaries';

/** Why a proposal cannot be adopted. */
export type Blocked = 'ambiguous' | 'unpicked' | 'nothing';

/** Why a proposal cannot be adopted on its own, or null when adopting it changes the rating or the decision. */
export function blocked(p: SidecarProposal): Blocked | null {
  // the core refuses a sidecar with two different ratings whatever else it says
  if (p.ambiguousRating) return 'ambiguous';
  if (p.appliesRating || p.appliesStatus) return null;
  return p.sidecarPick === false ? 'unpicked' : 'nothing';
}

/** The proposals the batch adopts. */
export const batchSafe = (proposals: SidecarProposal[]) => proposals.filter((p) => p.batchSafe);

// a rating of 0 is no rating, on either side
const stars = (rating: number | null, s: Translate['sentence']) => (rating ? fill(s('{count} 星'), { count: rating }) : s('没有评分'));

/** What the other software says: its rating, its pick flag and its colour label. */
export function externalLine(p: SidecarProposal, t: Translate): string {
  const s = t.sentence;
  const parts = [p.ambiguousRating ? s('两处评分不一致') : stars(p.sidecarRating, s)];
  if (p.sidecarPick !== null) parts.push(p.sidecarPick ? s('已选中') : s('未选中'));
  if (p.colorLabel !== null) parts.push(fill(s('颜色标签 {label}'), { label: p.colorLabel }));
  return fill(s('外部软件：{judgement}'), { judgement: parts.join(' · ') });
}

/** The local rating and decision. */
export function localLine(p: SidecarProposal, t: Translate): string {
  const s = t.sentence;
  return fill(s('本地：{judgement}'), { judgement: `${stars(p.localRating, s)} · ${t(`status.${p.localStatus}`)}` });
}

export function blockedText(reason: Blocked, t: Translate): string {
  const s = t.sentence;
  if (reason === 'ambiguous') return s('外部软件里有两处不一致的评分，请先在那边统一。');
  if (reason === 'unpicked') return s('外部软件没有选中这张，不回填。');
  return s('本地已经一致，没有可回填的。');
}

/** The report of a batch adoption. */
export function backfillReport(r: { applied: number; skipped: number }, t: Translate): string {
  const s = t.sentence;
  return fill(s('填了 {applied} 条；{skipped} 条你自己改过，没动。'), { applied: r.applied, skipped: r.skipped });
}

/** The reading as it goes: the sidecars read of those found. */
export const READING = '正在读取边车 {read}/{found}…';
export const NONE_BESIDE = '旁边没有评分或选片旗标。';
export const NOTHING_TO_ADOPT = '读了 {count} 个边车，没有要回填的判断：';
export const LEFT_TO_CONFIRM = '还剩 {count} 条没有回填，要逐条确认（本地已有评分或决定，或外部软件里的评分不一致），见下面的列表。';
export const AGREEING = '{count} 个边车写的和本地一致。';
/** Read again right after an adoption: the sidecars just adopted now agree, and are not called agreeing. */
export const JUST_FILLED = '刚回填的 {count} 条现在和本地一致，没有别的要回填。';
/** Beside those just adopted: the sidecars that agreed before. */
export const AGREEING_BEFORE = '另有 {count} 个边车本来就和本地一致。';
export const REJECTED = '{count} 个边车只写着拒选（评分 -1）：这里不采用外部软件的拒选，照片保持原样。';
export const SILENT = '{count} 个边车没有可回填的评分或选片旗标。';

/** Sentences one after another: a space after a Latin full stop, none after a Chinese or Japanese one. */
const sentences = (parts: string[]) => parts.reduce((a, b) => (a === '' ? b : `${a}${/[。：]$/.test(a) ? '' : ' '}${b}`), '');

/**
 * What the sidecars read said that gave no proposal, and why, each only where there is some; the
 * `filled` just adopted agree now and are left out of those that agreed already.
 */
export function leftOut(scan: SidecarScan, t: Translate, filled = 0): string[] {
  const s = t.sentence;
  const out: string[] = [];
  const agreeing = scan.agreeing - Math.min(filled, scan.agreeing);
  if (agreeing > 0) out.push(fill(s(filled > 0 ? AGREEING_BEFORE : AGREEING), { count: agreeing }));
  if (scan.rejected > 0) out.push(fill(s(REJECTED), { count: scan.rejected }));
  if (scan.silent > 0) out.push(fill(s(SILENT), { count: scan.silent }));
  return out;
}

/**
 * What an empty list of proposals means: no sidecar stating anything beside the originals, or
 * sidecars that gave nothing to adopt, said with what they did say (a reject among them).
 */
export function emptyWords(scan: SidecarScan | null, t: Translate, filled = 0): string {
  const s = t.sentence;
  // read again right after an adoption, whether or not the reading's counts came
  if (filled > 0) return sentences([fill(s(JUST_FILLED), { count: filled }), ...(scan ? leftOut(scan, t, filled) : [])]);
  if (!scan || scan.read === 0 || scan.read === scan.silent) return s(NONE_BESIDE);
  return sentences([fill(s(NOTHING_TO_ADOPT), { count: scan.read }), ...leftOut(scan, t)]);
}

/** After a batch: what it applied and what it skipped, then what was left (read again) and why. */
export function afterBackfill(r: { applied: number; skipped: number }, left: SidecarProposal[], scan: SidecarScan | null, t: Translate): string {
  const s = t.sentence;
  const parts = [backfillReport(r, t)];
  if (left.length > 0) parts.push(fill(s(LEFT_TO_CONFIRM), { count: left.length }));
  if (scan) parts.push(...leftOut(scan, t, r.applied));
  parts.push(s(NOT_UNDONE));
  return sentences(parts);
}

/**
 * What the batch will make of one photo, as the core's batch works it out: the sidecar's rating
 * where the photo has none, and "keep" where the photo is undecided and picked there.
 */
export function batchChange(p: SidecarProposal, t: Translate): string {
  const s = t.sentence;
  const rating = p.localRating === 0 && p.appliesRating && p.sidecarRating !== null ? p.sidecarRating : p.localRating;
  const status = p.appliesStatus && p.localStatus === 'undecided' ? 'keep' : p.localStatus;
  const side = (r: number, st: string) => `${stars(r, s)} · ${t(`status.${st}`)}`;
  return `${side(p.localRating, p.localStatus)} → ${side(rating, status)}`;
}

/** Why the batch is not in the undo history, said once it has been applied. */
export const NOT_UNDONE = '一键回填不进撤销历史（撤销只退回你在本应用里的修改）；要改回，请逐张修改。';
