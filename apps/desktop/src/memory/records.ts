// The records of preference memory as the memory panel reads them: the projection with its
// evidence and hypotheses. Every statement, correction and note in them is the photographer's or
// the assistant's own text and is only ever shown as text.
import * as c from '../api/check';

export const evidenceView = c.record({
  id: c.int,
  projectId: c.str,
  photoId: c.nullable(c.str),
  kind: c.str,
  detail: c.anyValue,
  createdAt: c.str,
  excluded: c.bool,
});
export type EvidenceView = ReturnType<typeof evidenceView>;

export const hypothesisView = c.record({
  id: c.int,
  projectId: c.str,
  scope: c.str,
  origin: c.str,
  statement: c.str,
  evidenceIds: c.list(c.int),
  counterexampleIds: c.list(c.int),
  status: c.oneOf('unconfirmed', 'confirmed', 'corrected', 'retired'),
  confidence: c.str,
  userCorrection: c.nullable(c.str),
  disabled: c.bool,
  createdAt: c.str,
  updatedAt: c.str,
});
export type HypothesisView = ReturnType<typeof hypothesisView>;

export const memoryProjection = c.record({
  evidence: c.list(evidenceView),
  hypotheses: c.list(hypothesisView),
  notice: c.str,
  crossProjectEnabled: c.bool,
  authorHypotheses: c.list(hypothesisView),
  authorMemoryNotice: c.str,
});
export type MemoryProjection = ReturnType<typeof memoryProjection>;

export const memoryReceipt = c.record({ requestId: c.str, changed: c.bool, memoryRevision: c.int });
export type MemoryReceipt = ReturnType<typeof memoryReceipt>;
