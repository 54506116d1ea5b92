// A selection draft of the agent projection read for its review in the drawer, and the draft
// commands its buttons send ("ApplyDraft", "RebaseDraft", "UpdateDraft", "DiscardDraft").
import type { GuiCommand } from '../api/client';

export interface DraftEntry {
  photoId: string;
  action: string;
  position: number;
  rationale: string;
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
  return { id: v.id, taskId: str(v.taskId), title: str(v.title), revision: v.revision, state: str(v.state), stale: v.stale === true, summary: str(v.summary), items };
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
