// The memory panel's rules: which actions a hypothesis or an evidence row offers, the memory
// commands they send, the query filter over hypotheses, the short summary of an evidence detail,
// and the window of a virtualised list.
import type { EvidenceView, HypothesisView } from './records';

export const STATUS_LABELS: Readonly<Record<HypothesisView['status'], string>> = {
  unconfirmed: '待确认',
  confirmed: '已确认',
  corrected: '已纠正',
  retired: '已移除',
};

export const ORIGIN_LABELS: Readonly<Record<string, string>> = {
  user_stated: '用户陈述',
  user_confirmed: '用户确认',
  rule_inferred: '规则推断',
};

export const KIND_LABELS: Readonly<Record<string, string>> = {
  keep: '保留',
  reject: '淘汰',
  comparison: '对比',
  draft_apply: '采纳草案',
  draft_reject: '放弃草案',
  note: '备注',
};

export type MemoryCommand = Record<string, unknown> & { type: string };

export type HypothesisAction = 'confirm' | 'retire' | 'restore' | 'correct' | 'disable' | 'enable' | 'delete';

export const HYPOTHESIS_ACTION_LABELS: Readonly<Record<HypothesisAction, string>> = {
  confirm: '确认',
  retire: '移除',
  restore: '恢复',
  correct: '纠正',
  disable: '停用',
  enable: '启用',
  delete: '删除',
};

/**
 * The actions a hypothesis offers in its state: a retired one can only be restored or deleted; only
 * a learnt one can be confirmed (a corrected one is refused); a corrected one cannot be switched
 * back on for retrieval, so "启用" is not offered.
 */
export function hypothesisActions(h: HypothesisView): HypothesisAction[] {
  if (h.status === 'retired') return ['restore', 'delete'];
  const out: HypothesisAction[] = [];
  if (h.status === 'unconfirmed') out.push('confirm');
  out.push('correct', 'retire');
  if (!h.disabled) out.push('disable');
  else if (h.status !== 'corrected') out.push('enable');
  out.push('delete');
  return out;
}

/** The memory command of a hypothesis action; "纠正" carries the correction text. */
export function hypothesisCommand(action: HypothesisAction, hypothesisId: number, correction = ''): MemoryCommand {
  switch (action) {
    case 'confirm':
      return { type: 'ConfirmHypothesis', hypothesisId };
    case 'retire':
      return { type: 'RetireHypothesis', hypothesisId };
    case 'restore':
      return { type: 'RestoreHypothesis', hypothesisId };
    case 'correct':
      return { type: 'CorrectHypothesis', hypothesisId, correction };
    case 'disable':
      return { type: 'SetHypothesisEnabled', hypothesisId, enabled: false };
    case 'enable':
      return { type: 'SetHypothesisEnabled', hypothesisId, enabled: true };
    case 'delete':
      return { type: 'DeleteHypothesis', hypothesisId };
  }
}

export const excludeEvidence = (evidenceId: number, excluded: boolean): MemoryCommand => ({ type: 'SetEvidenceExcluded', evidenceId, excluded });
export const deleteEvidence = (evidenceId: number): MemoryCommand => ({ type: 'DeleteEvidence', evidenceId });
export const purgeObservations = (): MemoryCommand => ({ type: 'PurgeObservationCache' });
export const setCrossProject = (enabled: boolean): MemoryCommand => ({ type: 'SetCrossProjectMemory', enabled });

/** Saving an assistant's suggestion in the photographer's words, for the signed-in account. */
export function rememberSuggestion(taskId: string, proposalId: string, statement: string, accountId: string | null): MemoryCommand {
  return { type: 'RememberPreference', taskId, proposalId, statement, expectedAccountId: accountId };
}

export function dismissSuggestion(taskId: string, proposalId: string, accountId: string | null): MemoryCommand {
  return { type: 'DismissPreferenceProposal', taskId, proposalId, expectedAccountId: accountId };
}

/** Commands that cannot be taken back ask first. */
export const needsConfirmation = (command: MemoryCommand) =>
  command.type === 'DeleteHypothesis' || command.type === 'DeleteEvidence' || command.type === 'PurgeObservationCache';

const fold = (s: string) => s.normalize('NFKC').toLowerCase();

/**
 * The hypotheses the panel shows for a query. While the core's answer for that query is still on
 * its way (`matched` null) the statement and correction are searched as text; once it is there its
 * matches decide, in the loaded order. A query of white space only filters nothing.
 */
export function filterHypotheses(all: readonly HypothesisView[], query: string, matched: ReadonlySet<number> | null): HypothesisView[] {
  const q = fold(query.trim());
  if (q === '') return all.slice();
  if (matched) return all.filter((h) => matched.has(h.id));
  return all.filter((h) => fold(h.statement).includes(q) || (h.userCorrection !== null && fold(h.userCorrection).includes(q)));
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/** One line about what an evidence row records: its note or reason, else the decided status. */
export function evidenceSummary(e: EvidenceView): string {
  const d = (typeof e.detail === 'object' && e.detail !== null && !Array.isArray(e.detail) ? e.detail : {}) as Record<string, unknown>;
  const parts: string[] = [];
  const note = text(d.note);
  if (note) parts.push(note);
  if (Array.isArray(d.notes)) for (const n of d.notes) if (typeof n === 'object' && n !== null) {
    const t = text((n as Record<string, unknown>).note);
    if (t) parts.push(t);
  }
  const reason = text(d.reason);
  if (reason) parts.push(reason);
  if (parts.length === 0) {
    const status = text(d.status) || text(d.preference);
    if (status) parts.push(status);
  }
  return parts.join(' · ').slice(0, 300);
}

export interface ListWindow {
  first: number;
  /** One past the last row drawn. */
  end: number;
  /** Space above the first drawn row. */
  before: number;
  /** Space below the last drawn row. */
  after: number;
}

/** The rows of a list of fixed-height rows that a viewport shows, with a few more either side. */
export function listWindow(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 4): ListWindow {
  if (count <= 0) return { first: 0, end: 0, before: 0, after: 0 };
  const first = Math.max(0, Math.min(count - 1, Math.floor(scrollTop / rowHeight) - overscan));
  const end = Math.min(count, Math.ceil((scrollTop + Math.max(viewport, rowHeight)) / rowHeight) + overscan);
  return { first, end, before: first * rowHeight, after: (count - end) * rowHeight };
}
