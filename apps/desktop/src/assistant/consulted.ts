// What a task of the agent drawer consulted and where its drafts came from: the projection's
// `creativeReferences`, `draftLineage` and `continuation` read into display rows, and the drafts a
// new task may continue. Every text taken from a record is shown as plain text by the caller.

/** An earlier draft at one revision, as the start command's `continuation` takes it. */
export interface DraftReference {
  kind: 'board' | 'selection';
  id: string;
  revision: number;
}

/** One line of what a task consulted; `notes` are fixed sentences, `vars` fill their placeholders. */
export interface ConsultedRow {
  kind: 'context' | 'knowledge' | 'memory';
  /** The record's own label or passage, shown as text. */
  title: string;
  detail: string | null;
  source: string | null;
  notes: { text: string; vars?: Record<string, string | number> }[];
}

export interface LineageRow {
  childId: string;
  parent: DraftReference;
  reason: string;
}

export interface ContinuationView {
  reference: DraftReference;
  parentTaskId: string | null;
}

/** A draft of a task that a new task may continue. */
export interface RevisableDraft {
  reference: DraftReference;
  title: string;
}

// Fixed sentences of these rows (the dictionaries translate them).
export const KIND_LABELS = { context: '创作上下文', knowledge: '知识', memory: '记忆' } as const;
export const REFERENCE_KIND_LABELS = { board: '画布方案', selection: '选片方案' } as const;
export const VERSION = '第 {revision} 版';
export const SUMMARY_ONLY = '仅摘要';
export const UNVERIFIED = '未经核实';
export const DISPUTED = '有争议';
export const NO_SOURCE = '没有取得来源';
export const MEMORY_TEXTS: Readonly<Record<string, string>> = {
  changed: '读取后这条记忆已修改',
  unrecorded: '读取时没有记录内容',
  source_unavailable: '这条记忆已不可用',
};
export const MEMORY_DISABLED = '已停用';
export const MEMORY_ROUNDS = '模型读取 {count} 次';
export const MEMORY_RETRIEVALS = '检索 {count} 次';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const whole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

/** A reference as a record carries it; null for anything else. */
export function readReference(v: unknown): DraftReference | null {
  if (!isObject(v) || (v.kind !== 'board' && v.kind !== 'selection') || typeof v.id !== 'string' || v.id === '' || !whole(v.revision))
    return null;
  return { kind: v.kind, id: v.id, revision: v.revision };
}

function row(r: Record<string, unknown>): ConsultedRow | null {
  switch (r.kind) {
    case 'context': {
      const notes: ConsultedRow['notes'] = whole(r.version) ? [{ text: VERSION, vars: { revision: r.version } }] : [];
      return { kind: 'context', title: text(r.label) ?? text(r.section) ?? '', detail: null, source: null, notes };
    }
    case 'knowledge': {
      const notes: ConsultedRow['notes'] = [];
      if (r.summaryOnly === true) notes.push({ text: SUMMARY_ONLY });
      if (r.reviewStatus === 'imported') notes.push({ text: UNVERIFIED });
      if (r.reviewStatus === 'disputed' || r.disputed === true) notes.push({ text: DISPUTED });
      if (r.detailError !== undefined && r.detailError !== null) notes.push({ text: NO_SOURCE });
      if (whole(r.version) || text(r.version)) notes.push({ text: VERSION, vars: { revision: String(r.version) } });
      const source = [text(r.source), text(r.institution)].filter((s) => s !== null).join(' · ');
      return { kind: 'knowledge', title: text(r.label) ?? text(r.citationId) ?? '', detail: text(r.passage), source: source || null, notes };
    }
    case 'memory': {
      const notes: ConsultedRow['notes'] = [];
      const version = typeof r.memoryTextVersion === 'string' ? r.memoryTextVersion : '';
      if (version !== 'verified') notes.push({ text: MEMORY_TEXTS[version] ?? MEMORY_TEXTS.source_unavailable });
      if (r.memoryDisabled === true) notes.push({ text: MEMORY_DISABLED });
      if (whole(r.rounds) && r.rounds > 0) notes.push({ text: MEMORY_ROUNDS, vars: { count: r.rounds } });
      if (whole(r.retrievals) && r.retrievals > 0) notes.push({ text: MEMORY_RETRIEVALS, vars: { count: r.retrievals } });
      const passage = version === 'verified' ? text(r.passage) : null;
      return { kind: 'memory', title: passage ?? `#${whole(r.memoryId) ? r.memoryId : '?'}`, detail: null, source: null, notes };
    }
    default:
      return null;
  }
}

/** The task's consulted references in the order the projection lists them; unknown shapes are left out. */
export function consultedRows(task: { creativeReferences?: unknown }): ConsultedRow[] {
  const list = Array.isArray(task.creativeReferences) ? task.creativeReferences : [];
  return list.filter(isObject).map(row).filter((r): r is ConsultedRow => r !== null);
}

/** The task's forks, oldest first: each new draft with the earlier draft it was made from. */
export function lineageRows(task: { draftLineage?: unknown }): LineageRow[] {
  const list = Array.isArray(task.draftLineage) ? task.draftLineage : [];
  const out: LineageRow[] = [];
  for (const step of list) {
    if (!isObject(step)) continue;
    const parent = readReference(step.parent);
    const childId = text(step.childId);
    if (parent && childId) out.push({ childId, parent, reason: typeof step.reason === 'string' ? step.reason : '' });
  }
  return out;
}

/** The earlier draft the task was delegated to continue, or null. */
export function continuationOf(task: { continuation?: unknown }): ContinuationView | null {
  const c = task.continuation;
  if (!isObject(c)) return null;
  const reference = readReference(c.reference);
  if (!reference) return null;
  return { reference, parentTaskId: text(c.parentTaskId) };
}

/**
 * The drafts of a task that a new task may continue, each at its current revision: its selection
 * drafts (the projection's drafts of that task) and its draft boards.
 */
export function revisableDrafts(task: { id: string; boardDrafts?: unknown }, drafts: unknown): RevisableDraft[] {
  const out: RevisableDraft[] = [];
  for (const d of Array.isArray(drafts) ? drafts : []) {
    if (!isObject(d) || d.taskId !== task.id) continue;
    const reference = readReference({ kind: 'selection', id: d.id, revision: d.revision });
    if (reference) out.push({ reference, title: typeof d.title === 'string' ? d.title : '' });
  }
  for (const b of Array.isArray(task.boardDrafts) ? task.boardDrafts : []) {
    if (!isObject(b)) continue;
    const reference = readReference({ kind: 'board', id: b.id, revision: b.revision });
    if (reference) out.push({ reference, title: typeof b.title === 'string' ? b.title : '' });
  }
  return out;
}

export const sameReference = (a: DraftReference | null, b: DraftReference | null) =>
  a !== null && b !== null && a.kind === b.kind && a.id === b.id && a.revision === b.revision;

/** Every fixed sentence these rows and the drawer's revision controls show. */
export const CONSULTED_SENTENCES: readonly string[] = [
  ...Object.values(KIND_LABELS),
  ...Object.values(REFERENCE_KIND_LABELS),
  VERSION, SUMMARY_ONLY, UNVERIFIED, DISPUTED, NO_SOURCE, ...Object.values(MEMORY_TEXTS), MEMORY_DISABLED, MEMORY_ROUNDS,
  MEMORY_RETRIEVALS,
];
