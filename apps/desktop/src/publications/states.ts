// The state bar: a publication moves draft → in review → finalized → delivered, one step at a
// time, and back from review to draft or from finalized to review. Only draft can be edited.
import type { PublicationState } from './records';

/** The button of each target state (the label the engine gives the version it records). */
export const STATE_ACTIONS: Record<PublicationState, string> = {
  in_review: '送审',
  draft: '退回草稿',
  finalized: '定稿',
  delivered: '交付',
};

export const STATE_NAMES: Record<PublicationState, string> = {
  draft: '草稿',
  in_review: '审阅中',
  finalized: '已定稿',
  delivered: '已交付',
};

const NEXT: Record<PublicationState, PublicationState[]> = {
  draft: ['in_review'],
  in_review: ['draft', 'finalized'],
  finalized: ['in_review', 'delivered'],
  delivered: [],
};

/** The states a publication may move to next, with their buttons. */
export function nextStates(state: PublicationState): { state: PublicationState; label: string }[] {
  return NEXT[state].map((s) => ({ state: s, label: STATE_ACTIONS[s] }));
}

export const editable = (state: PublicationState): boolean => state === 'draft';

export const TYPE_NAMES: Record<string, string> = {
  photobook: '画册',
  exhibition: '展览',
  portfolio: '作品集',
};
