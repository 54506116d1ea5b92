// A selection draft of the agent projection read for its review in the drawer, and the draft
// commands its buttons send ("ApplyDraft", "RebaseDraft", "UpdateDraft", "DiscardDraft").
import type { GuiCommand } from '../api/client';

export interface DraftEntry {
  photoId: string;
  action: string;
  position: number;
  rationale: string;
}

/** The draft's last adoption: its mode, the photos it approved, whether it stands undone, and its history group (which a redo names). */
export interface DraftAdoption {
  mode: string;
  photoIds: string[];
  undone: boolean;
  groupId: string;
}

export interface SelectionDraft {
  id: string;
  taskId: string;
  title: string;
  revision: number;
  state: string;
  stale: boolean;
  summary: string;
  items: DraftEntry[];
  adoption: DraftAdoption | null;
}

export const ACTION_LABELS: Readonly<Record<string, string>> = { keep: '保留', reject: '淘汰', undecided: '待定' };
export const DRAFT_STATE_LABELS: Readonly<Record<string, string>> = { pending: '待采纳', applied: '已采纳', discarded: '已丢弃' };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** A draft as the projection carries it (items in snake case); null for anything else. */
export function readDraft(v: unknown): SelectionDraft | null {
  if (!isObject(v) || typeof v.id !== 'string' || typeof v.revision !== 'number') return null;
  const items = (Array.isArray(v.items) ? v.items : [])
    .filter(isObject)
    .map((i) => ({ photoId: str(i.photo_id), action: str(i.proposed_action), position: typeof i.position === 'number' ? i.position : 0, rationale: str(i.rationale) }))
    .filter((i) => i.photoId !== '')
    .sort((a, b) => a.position - b.position);
  const a = v.adoption;
  const adoption = isObject(a)
    ? { mode: str(a.mode), photoIds: (Array.isArray(a.photoIds) ? a.photoIds : []).filter((id): id is string => typeof id === 'string'), undone: a.undone === true, groupId: str(a.groupId) }
    : null;
  return { id: v.id, taskId: str(v.taskId), title: str(v.title), revision: v.revision, state: str(v.state), stale: v.stale === true, summary: str(v.summary), items, adoption };
}

export const ADOPTION_UNDONE = '采纳已撤销';
/** Undone, and the next redo of the project is this adoption. */
export const UNDONE_REDO_NOTE = '撤销已恢复采纳前的照片决定。采纳过的草案不能再从这里采纳：点“重做采纳”恢复这次采纳，或点“修改这个方案”让 Tamsel AI 续接。';
/** Undone, and later edits took the redo's place. */
export const UNDONE_NOTE = '撤销已恢复采纳前的照片决定。采纳过的草案不能再次采纳，这次采纳之后又有了别的修改，也不能再重做：可以点“修改这个方案”让 Tamsel AI 续接。';
export const PARTIAL_NOTE = '已采纳其中 {count}/{total} 张。草案只能采纳一次，其余照片不能再从这里采纳；可以点“修改这个方案”让 Tamsel AI 续接。';
export const DISCARD_CONFIRM = '丢弃这份草案？丢弃后不能撤销，也不能再采纳。';

/** The redo that puts an undone adoption back: the project's next redo when it is this adoption, else null. */
export function redoAdoption(draft: SelectionDraft, redoGroupId: string | null | undefined): GuiCommand | null {
  const a = draft.adoption;
  if (draft.state !== 'applied' || !a?.undone || a.groupId === '' || a.groupId !== redoGroupId) return null;
  return { type: 'RedoCommandGroup', transactionGroupId: a.groupId };
}

/** What a draft says of its state: its label and, once adopted, what the adoption left open. */
export function draftStanding(draft: SelectionDraft, redoGroupId?: string | null): { label: string; note: string | null; vars?: Record<string, number> } {
  const label = DRAFT_STATE_LABELS[draft.state] ?? DRAFT_STATE_LABELS.pending;
  if (draft.state !== 'applied' || !draft.adoption) return { label, note: null };
  if (draft.adoption.undone) return { label: ADOPTION_UNDONE, note: redoAdoption(draft, redoGroupId) ? UNDONE_REDO_NOTE : UNDONE_NOTE };
  const count = draft.adoption.photoIds.length;
  return count < draft.items.length ? { label, note: PARTIAL_NOTE, vars: { count, total: draft.items.length } } : { label, note: null };
}

/** How the drafts of a task ended, once none is left to act on: null while one is pending or there is none. */
export type DraftsOutcome = 'adopted' | 'undone' | 'discarded';
export function draftsOutcome(drafts: SelectionDraft[]): DraftsOutcome | null {
  if (drafts.length === 0 || drafts.some((d) => d.state === 'pending')) return null;
  const applied = drafts.filter((d) => d.state === 'applied');
  if (applied.length === 0) return 'discarded';
  return applied.every((d) => d.adoption?.undone === true) ? 'undone' : 'adopted';
}

/** The drafts of one task, newest last. */
export const draftsOfTask = (drafts: unknown[], taskId: string): SelectionDraft[] =>
  drafts.map(readDraft).filter((d): d is SelectionDraft => d !== null && d.taskId === taskId).reverse();

/** Adopting the chosen photos: the whole draft when every photo is chosen, else those photos alone. */
export function applyDraft(draft: SelectionDraft, chosen: ReadonlySet<string>): GuiCommand | null {
  const approvedPhotoIds = draft.items.map((i) => i.photoId).filter((id) => chosen.has(id));
  if (approvedPhotoIds.length === 0) return null;
  const mode = approvedPhotoIds.length === draft.items.length ? 'full' : 'partial';
  return { type: 'ApplyDraft', draftId: draft.id, expectedDraftRevision: draft.revision, approvedPhotoIds, mode };
}

/** The draft's photos with the one at `index` moved by `by` places (kept within the list). */
export function reorderDraft(draft: SelectionDraft, index: number, by: number): GuiCommand | null {
  const order = draft.items.map((i) => i.photoId);
  const to = index + by;
  if (index < 0 || index >= order.length || to < 0 || to >= order.length) return null;
  const [moved] = order.splice(index, 1);
  order.splice(to, 0, moved);
  return { type: 'UpdateDraft', draftId: draft.id, expectedDraftRevision: draft.revision, orderedPhotoIds: order };
}

export const rebaseDraft = (draft: SelectionDraft): GuiCommand => ({ type: 'RebaseDraft', draftId: draft.id, expectedDraftRevision: draft.revision });
export const discardDraft = (draft: SelectionDraft): GuiCommand => ({ type: 'DiscardDraft', draftId: draft.id, expectedDraftRevision: draft.revision });
