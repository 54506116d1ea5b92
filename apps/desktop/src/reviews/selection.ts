// The selection revision context's labels and the one line an observation takes.

/** The core pages the frozen review 30 entries at a time. */
export const PAGE_SIZE = 30;

export const ACTION_LABELS: Readonly<Record<string, string>> = {
  keep: '保留',
  reject: '淘汰',
  undecided: '待定',
};

export const REVIEW_KINDS: Readonly<Record<string, string>> = {
  apply: '采纳',
  rebase: '更新基线',
  reorder: '调整顺序',
  discard: '放弃',
};

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** An observation: the photo's name, then what was seen and how it was read. */
export function observationLine(o: Record<string, unknown>): string {
  const facts = Array.isArray(o.visibleFacts) ? o.visibleFacts.filter((f): f is string => typeof f === 'string') : [];
  return [text(o.photoName) || text(o.photoId), facts.join('；'), text(o.interpretation)].filter(Boolean).join(' · ');
}
