// The review bridges' replies as the screens read them: a publication's review threads, a project's
// sequence proposals and a selection draft's frozen revision context. Comments, titles, reasons,
// rationales and feedback are outside input and are only ever shown as text.
import * as c from '../api/check';

export const commentEntry = c.record({ id: c.int, body: c.str, author: c.str, createdAt: c.str });
export type CommentEntry = ReturnType<typeof commentEntry>;

export const reviewThread = c.record({
  comments: c.list(commentEntry),
  id: c.nonEmpty,
  revision: c.nullable(c.int),
  state: c.oneOf('open', 'resolved'),
});
export type ReviewThread = ReturnType<typeof reviewThread>;

export const publicationReviewPage = c.record({
  open: c.unsigned,
  publicationId: c.str,
  revision: c.int,
  threads: c.list(reviewThread),
});
export type PublicationReviewPage = ReturnType<typeof publicationReviewPage>;

export const proposalOperation = c.record({
  op: c.str,
  operationId: c.str,
  photoId: c.str,
  reason: c.str,
  toIndex: c.nullable(c.int),
});
export type ProposalOperation = ReturnType<typeof proposalOperation>;

export const proposal = c.record({
  approvalNonce: c.str,
  author: c.str,
  baseRevision: c.int,
  createdAt: c.str,
  id: c.nonEmpty,
  operations: c.list(proposalOperation),
  revision: c.int,
  state: c.oneOf('draft', 'submitted', 'applied', 'discarded'),
  taskId: c.nullable(c.str),
  title: c.str,
  updatedAt: c.str,
});
export type Proposal = ReturnType<typeof proposal>;

export const proposalList = c.record({ proposals: c.list(proposal) });

const draftReference = c.record({ kind: c.str, id: c.str, revision: c.int });

export const selectionItem = c.record({
  photoId: c.str,
  photoHash: c.str,
  photoName: c.str,
  position: c.int,
  action: c.str,
  rationale: c.str,
  currentHashMatches: c.bool,
  thumbnailPath: c.nullable(c.str),
});
export type SelectionItem = ReturnType<typeof selectionItem>;

export const selectionFeedback = c.record({ messageId: c.int, role: c.str, content: c.str, createdAt: c.str });
export type SelectionFeedback = ReturnType<typeof selectionFeedback>;

export const selectionReview = c.record({
  commandId: c.str,
  kind: c.str,
  createdAt: c.str,
  mode: c.nullable(c.str),
  photoIds: c.list(c.str),
  photoNames: c.list(c.str),
  partial: c.bool,
  undoneAtDelegation: c.nullable(c.bool),
});
export type SelectionReview = ReturnType<typeof selectionReview>;

export const selectionContextPage = c.record({
  draftId: c.str,
  parent: draftReference,
  parentTitle: c.str,
  parentSummary: c.str,
  parentState: c.str,
  parentBaseRevision: c.int,
  items: c.list(selectionItem),
  feedback: c.list(selectionFeedback),
  reviews: c.list(selectionReview),
  observations: c.list(c.object),
  totalItems: c.unsigned,
  totalFeedback: c.unsigned,
  totalReviews: c.unsigned,
  totalObservations: c.unsigned,
  nextOffset: c.nullable(c.unsigned),
  hasEarlier: c.bool,
});
export type SelectionContextPage = ReturnType<typeof selectionContextPage>;
