// What the agent drawer reads of a task beyond its state: each draft's evidence summary, the
// memory suggestions waiting for the photographer, and the sentence for a re-check's outcome.

export interface EvidenceSummary {
  draftId: string;
  draftRevision: number | null;
  count: number;
  observed: number;
  unobserved: number;
  omitted: number;
}

export interface Suggestion {
  id: string;
  statement: string;
  applicability: string;
  state: 'pending' | 'saved' | 'removed' | 'dismissed';
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The task's draft evidence summaries; entries without a draft id are left out. */
export function evidenceOf(task: unknown): EvidenceSummary[] {
  if (!isObject(task)) return [];
  return listOf(task.draftEvidence).filter(isObject).filter((e) => text(e.draftId) !== '').map((e) => ({
    draftId: text(e.draftId),
    draftRevision: typeof e.draftRevision === 'number' ? e.draftRevision : null,
    count: num(e.count),
    observed: num(e.observed),
    unobserved: num(e.unobserved),
    omitted: typeof e.omitted === 'number' ? e.omitted : listOf(e.omitted).length,
  }));
}

const STATES = new Set(['pending', 'saved', 'removed', 'dismissed']);

/** The task's memory suggestions with an id; an unknown state reads as pending. */
export function suggestionsOf(task: unknown): Suggestion[] {
  if (!isObject(task)) return [];
  return listOf(task.preferenceProposals).filter(isObject).filter((p) => text(p.id) !== '').map((p) => ({
    id: text(p.id),
    statement: text(p.statement),
    applicability: text(p.applicability),
    state: (STATES.has(text(p.state)) ? text(p.state) : 'pending') as Suggestion['state'],
  }));
}

export const SUGGESTION_STATES: Readonly<Record<Suggestion['state'], string>> = {
  pending: '等待确认',
  saved: '已保存为记忆',
  removed: '记忆已移除',
  dismissed: '已忽略',
};

/** The outcome of the project-wide re-check as its sentence (in Chinese, translated by the caller). */
export function recheckOutcome(reply: Record<string, unknown>): { text: string; vars: Record<string, number> } {
  const done = num(reply.recheckedDrafts);
  const failed = num(reply.recheckFailed);
  const remaining = num(reply.recheckRemaining);
  if (done === 0 && failed === 0 && remaining === 0) return { text: '草案证据都是最新的', vars: {} };
  return { text: '已重新核对 {done} 份草案，失败 {failed} 份，还剩 {remaining} 份', vars: { done, failed, remaining } };
}
