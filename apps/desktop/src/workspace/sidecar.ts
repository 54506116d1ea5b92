// Judgements read from the XMP sidecars other software left beside the originals: what each one
// says next to the local decision, and whether it can be adopted here.
import type { SidecarProposal } from '../api/check';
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
