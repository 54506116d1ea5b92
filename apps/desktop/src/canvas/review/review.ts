// What the draft review panel computes from its state: the selection a merge preview is asked
// for, the decision, adoption, revert, comment and resolution actions sent through the canvas
// outbox, the decision a receipt shows before the comparison is read again, the threads of a
// discussion page, and the adoption loop that previews again after a refusal.
import type {
  CanvasChange, CanvasComparison, Decision, EditorialMessage, MergeSimulation, StructuralConflict,
} from './reviewRecords';

export const FIELDS = ['position', 'size', 'rotation', 'order', 'content', 'style', 'children', 'rendition'] as const;
export type ReviewDecision = 'pending' | 'rejected' | 'deferred';
export type ResolutionChoice = 'keep_current' | 'use_draft';
export type StructuralChoice = 'restore_proposed' | 'remove_proposed';

/** What the photographer has chosen in the panel. */
export interface PanelState {
  /** Chosen change ids. */
  selected: ReadonlySet<string>;
  /** For a chosen change of kind "change": the attributes taken from the draft, when not all. */
  fields: ReadonlyMap<string, readonly string[]>;
  /** Attribute conflict choices, keyed by `resolutionKey`. */
  resolutions: ReadonlyMap<string, ResolutionChoice>;
  /** Structural conflict choices by change id. */
  structural: ReadonlyMap<string, StructuralChoice>;
}

export const emptyPanel = (): PanelState => ({ selected: new Set(), fields: new Map(), resolutions: new Map(), structural: new Map() });

export const resolutionKey = (changeId: string, field: string) => `${changeId}\u0000${field}`;

export interface EditorialSelection {
  draftId: string;
  draftRevision: number;
  targetBoardId: string;
  expectedTargetRevision: number;
  selectedChangeIds: string[];
  resolutions?: { changeId: string; field: string; choice: ResolutionChoice }[];
  fieldsByChange?: Record<string, string[]>;
  structuralResolutions?: { changeId: string; choice: StructuralChoice }[];
}

/** Chooses or leaves a change; leaving it drops its attribute list and conflict choices. */
export function toggleChange(state: PanelState, changeId: string, on: boolean): PanelState {
  const selected = new Set(state.selected);
  if (on) selected.add(changeId);
  else selected.delete(changeId);
  if (on) return { ...state, selected };
  const fields = new Map(state.fields);
  fields.delete(changeId);
  const resolutions = new Map([...state.resolutions].filter(([k]) => !k.startsWith(`${changeId}\u0000`)));
  const structural = new Map(state.structural);
  structural.delete(changeId);
  return { selected, fields, resolutions, structural };
}

/** Narrows a chosen change to some of its attributes; all of them (or none) means the whole change. */
export function chooseFields(state: PanelState, change: CanvasChange, fields: readonly string[]): PanelState {
  const next = new Map(state.fields);
  const kept = change.fields.filter((f) => fields.includes(f));
  if (kept.length === 0 || kept.length === change.fields.length) next.delete(change.id);
  else next.set(change.id, kept);
  return { ...state, fields: next };
}

export function resolve(state: PanelState, changeId: string, field: string, choice: ResolutionChoice): PanelState {
  return { ...state, resolutions: new Map(state.resolutions).set(resolutionKey(changeId, field), choice) };
}

export function settle(state: PanelState, changeId: string, choice: StructuralChoice): PanelState {
  return { ...state, structural: new Map(state.structural).set(changeId, choice) };
}

/** The choice that settles a structural conflict of this kind. */
export const settlingChoice = (conflict: Pick<StructuralConflict, 'kind'>): StructuralChoice =>
  conflict.kind === 'current_removed' ? 'restore_proposed' : 'remove_proposed';

/**
 * The selection of the panel against this comparison: chosen ids in the comparison's order (ids
 * of another revision are dropped), attribute lists only for chosen "change" changes, attribute
 * choices only for chosen changes, structural choices for the changes the last preview made
 * effective (a dependency may carry a structural conflict). Empty lists are left out.
 */
export function buildSelection(comparison: CanvasComparison, state: PanelState, effective: readonly string[] = []): EditorialSelection {
  if (comparison.sourceBoardId === null || comparison.currentSourceRevision === null) {
    throw new Error('a draft without a source board cannot be merged');
  }
  const byId = new Map(comparison.changes.map((ch) => [ch.id, ch]));
  const chosen = comparison.changes.filter((ch) => state.selected.has(ch.id)).map((ch) => ch.id);
  const chosenSet = new Set(chosen);
  const sel: EditorialSelection = {
    draftId: comparison.draft.id,
    draftRevision: comparison.draft.revision,
    targetBoardId: comparison.sourceBoardId,
    expectedTargetRevision: comparison.currentSourceRevision,
    selectedChangeIds: chosen,
  };
  const resolutions = [...state.resolutions]
    .map(([key, choice]) => {
      const [changeId, field] = key.split('\u0000');
      return { changeId, field, choice };
    })
    .filter((r) => chosenSet.has(r.changeId) && (FIELDS as readonly string[]).includes(r.field));
  if (resolutions.length > 0) sel.resolutions = resolutions;
  const fieldsByChange: Record<string, string[]> = {};
  for (const id of chosen) {
    const list = state.fields.get(id);
    const ch = byId.get(id)!;
    if (list && ch.kind === 'change') fieldsByChange[id] = ch.fields.filter((f) => list.includes(f));
  }
  if (Object.keys(fieldsByChange).length > 0) sel.fieldsByChange = fieldsByChange;
  const inScope = new Set([...chosen, ...effective]);
  const structural = [...state.structural].filter(([id]) => inScope.has(id) && byId.has(id)).map(([changeId, choice]) => ({ changeId, choice }));
  if (structural.length > 0) sel.structuralResolutions = structural;
  return sel;
}

/** A decision on whole changes, or with `field` on one attribute of one change. */
export function decisionAction(comparison: CanvasComparison, changeIds: string[], decision: ReviewDecision, field?: string) {
  const data: Record<string, unknown> = {
    draftId: comparison.draft.id,
    draftRevision: comparison.draft.revision,
    changeIds,
    decision,
  };
  if (field !== undefined) data.fieldsByChange = Object.fromEntries(changeIds.map((id) => [id, [field]]));
  return { type: 'RecordEditorialDecision', data };
}

export const applyAction = (selection: EditorialSelection, simulationId: string) => ({
  type: 'ApplyEditorialChanges',
  data: { selection, simulationId },
});

export const revertAction = (mergeCommandId: string, simulationId: string) => ({
  type: 'RevertEditorialChanges',
  data: { mergeCommandId, simulationId },
});

export const commentAction = (draftId: string, draftRevision: number, changeId: string | null, threadId: string | null, body: string) => ({
  type: 'AddEditorialComment',
  data: { draftId, draftRevision, changeId, threadId, body },
});

export const resolveAction = (draftId: string, draftRevision: number, threadId: string, resolved: boolean) => ({
  type: 'ResolveEditorialThread',
  data: { draftId, draftRevision, threadId, resolved },
});

/**
 * A change as it reads once a decision's receipt is in, by the rule the comparison folds decisions
 * with: the latest record wins, accepted attributes stay accepted. Shown at once; the comparison
 * read afterwards replaces it.
 */
export function withDecision(change: CanvasChange, decision: ReviewDecision, field?: string): CanvasChange {
  // the change-level value before this record; "partial" and "accepted" hide it, "pending" stands in
  const oldBase: Decision = change.decision === 'partial' || change.decision === 'accepted' ? 'pending' : change.decision;
  if (change.fields.length === 0) return field === undefined ? { ...change, decision } : change;
  const base: Decision = field === undefined ? decision : oldBase;
  const fieldDecisions = { ...change.fieldDecisions };
  for (const f of change.fields) {
    if (change.acceptedFields.includes(f) && !(field === undefined && change.decision === 'accepted')) continue;
    if (field !== undefined) {
      if (f === field) fieldDecisions[f] = decision;
    } else if (fieldDecisions[f] === oldBase || fieldDecisions[f] === 'accepted') {
      // an attribute without a decision of its own follows the change
      fieldDecisions[f] = decision;
    }
  }
  const values = change.fields.map((f) => fieldDecisions[f]);
  const accepted = values.filter((v) => v === 'accepted').length;
  let next: Decision;
  if (accepted === values.length) next = 'accepted';
  else if (accepted > 0) next = 'partial';
  else if (values.every((v) => v === 'rejected')) next = 'rejected';
  else if (values.every((v) => v === 'deferred')) next = 'deferred';
  else next = base;
  return { ...change, decision: next, fieldDecisions, acceptedFields: change.fields.filter((f) => fieldDecisions[f] === 'accepted') };
}

export interface Thread {
  threadId: string;
  changeId: string | null;
  rootBody: string;
  resolved: boolean;
  messages: EditorialMessage[];
}

/** The flat page grouped by thread, threads in the order their first message appears. */
export function threadsOf(messages: readonly EditorialMessage[]): Thread[] {
  const out = new Map<string, Thread>();
  for (const m of messages) {
    let t = out.get(m.threadId);
    if (!t) {
      t = { threadId: m.threadId, changeId: m.changeId, rootBody: m.rootBody, resolved: m.resolved, messages: [] };
      out.set(m.threadId, t);
    }
    t.messages.push(m);
  }
  return [...out.values()];
}

export type AdoptOutcome = { ok: true } | { ok: false; failure: unknown; preview: MergeSimulation | null };

/**
 * Sends the adoption of the preview's `simulationId`; a refusal (a preview gone stale, a blocking
 * reason) is handed back with a fresh preview of the same choice, so the panel shows the sentence
 * and what adopting would do now. The fresh preview may itself fail (for instance a new draft
 * revision): then it is null and the sentence stands alone.
 */
export async function adopt(
  selection: EditorialSelection,
  preview: MergeSimulation,
  io: { apply: (action: ReturnType<typeof applyAction>) => Promise<unknown>; simulate: (s: EditorialSelection) => Promise<MergeSimulation> },
): Promise<AdoptOutcome> {
  try {
    await io.apply(applyAction(selection, preview.simulationId));
    return { ok: true };
  } catch (failure) {
    let fresh: MergeSimulation | null = null;
    try {
      fresh = await io.simulate(selection);
    } catch {
      fresh = null;
    }
    return { ok: false, failure, preview: fresh };
  }
}
