// The replies of the draft review as the screens read them: a draft's comparison with its source,
// the merge preview, a board's editorial history and revert preview, a draft revision's discussion
// and a child draft's frozen revision context. Node texts, comment bodies, blocking reasons and
// parent reviews are outside input (models and stored records) and are only ever shown as text.
import * as c from '../../api/check';

const nodes = c.list(c.object);
const texts = c.list(c.str);
const textMap: c.Check<Record<string, string>> = (v, p) => {
  const o = c.object(v, p);
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(o)) out[k] = c.str(x, `${p}.${k}`);
  return out;
};

export const DECISIONS = ['pending', 'rejected', 'deferred', 'accepted', 'partial'] as const;
export type Decision = (typeof DECISIONS)[number];
const decision = c.oneOf(...DECISIONS);

export const canvasChange = c.record({
  id: c.nonEmpty,
  nodeId: c.nonEmpty,
  sourceNodeId: c.nullable(c.str),
  kind: c.oneOf('add', 'remove', 'change'),
  nodeType: c.str,
  before: c.nullable(c.object),
  after: c.nullable(c.object),
  kinds: texts,
  requiredDependencies: texts,
  decision,
  fields: texts,
  acceptedFields: texts,
  fieldDecisions: textMap,
});
export type CanvasChange = ReturnType<typeof canvasChange>;

export const canvasComparison = c.record({
  draft: c.board,
  sourceBoardId: c.nullable(c.str),
  sourceRevision: c.nullable(c.int),
  currentSourceRevision: c.nullable(c.int),
  sourceChanged: c.bool,
  baselineNodes: nodes,
  changes: c.list(canvasChange),
  photoSources: nodes,
  draftNodes: nodes,
  currentSourceNodes: nodes,
});
export type CanvasComparison = ReturnType<typeof canvasComparison>;

export const attributeConflict = c.record({
  changeId: c.str,
  nodeId: c.str,
  field: c.str,
  baseline: c.anyValue,
  current: c.anyValue,
  proposed: c.anyValue,
});
export type AttributeConflict = ReturnType<typeof attributeConflict>;

export const relatedEffect = c.record({ nodeId: c.str, nodeType: c.str, effect: c.str });

export const structuralConflict = c.record({
  changeId: c.str,
  nodeId: c.str,
  kind: c.oneOf('current_removed', 'remove_changed'),
  currentModified: c.bool,
  relatedNodes: c.list(relatedEffect),
  preservedCommentCount: c.unsigned,
  resolved: c.bool,
});
export type StructuralConflict = ReturnType<typeof structuralConflict>;

export const mergeSimulation = c.record({
  simulationId: c.nonEmpty,
  draftRevision: c.int,
  targetRevision: c.int,
  effectiveChangeIds: texts,
  autoIncludedChangeIds: texts,
  conflicts: texts,
  attributeConflicts: c.list(attributeConflict),
  structuralConflicts: c.list(structuralConflict),
  mergedNodes: nodes,
  canApply: c.bool,
  nodeIdMap: textMap,
});
export type MergeSimulation = ReturnType<typeof mergeSimulation>;

export const historyEntry = c.record({
  cursor: c.int,
  commandId: c.nonEmpty,
  draftId: c.str,
  changeCount: c.unsigned,
  createdAt: c.str,
  undone: c.bool,
  compensated: c.bool,
  isCompensation: c.bool,
  nodeTypes: texts,
});
export type HistoryEntry = ReturnType<typeof historyEntry>;
export const historyPage = c.list(historyEntry);

export const revertSimulation = c.record({
  mergeCommandId: c.str,
  targetRevision: c.int,
  simulationId: c.nonEmpty,
  currentNodes: nodes,
  mergedNodes: nodes,
  conflicts: texts,
  canApply: c.bool,
  photoSources: nodes,
  restoredCommentCount: c.unsigned,
});
export type RevertSimulation = ReturnType<typeof revertSimulation>;

export const editorialMessage = c.record({
  id: c.nonEmpty,
  threadId: c.nonEmpty,
  changeId: c.nullable(c.str),
  body: c.str,
  rootBody: c.str,
  createdAt: c.str,
  resolved: c.bool,
  isReply: c.bool,
});
export type EditorialMessage = ReturnType<typeof editorialMessage>;

export const editorialDiscussion = c.record({
  draftId: c.str,
  draftRevision: c.int,
  cursor: c.int,
  messages: c.list(editorialMessage),
  totalMessages: c.unsigned,
  eventCount: c.unsigned,
  nextOffset: c.nullable(c.unsigned),
});
export type EditorialDiscussion = ReturnType<typeof editorialDiscussion>;

export const revisionDecision = c.record({
  changeId: c.str,
  nodeType: c.str,
  kind: c.str,
  decision: c.str,
  fieldDecisions: textMap,
});
export type RevisionDecision = ReturnType<typeof revisionDecision>;

export const revisionContextPage = c.record({
  draftId: c.str,
  parent: c.record({ kind: c.str, id: c.str, revision: c.int }),
  parentTitle: c.str,
  discussion: editorialDiscussion,
  decisions: c.list(revisionDecision),
  observations: c.list(c.object),
  totalDecisions: c.unsigned,
  totalObservations: c.unsigned,
  nextOffset: c.nullable(c.unsigned),
  hasEarlier: c.bool,
});
export type RevisionContextPage = ReturnType<typeof revisionContextPage>;
