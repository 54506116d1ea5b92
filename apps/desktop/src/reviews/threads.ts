// The review screens' rules: how a publication's threads are grouped and named, the labels of
// proposal states and operations, and the names of open threads for a refused finalization.
import type { PublicationReviewPage, ReviewThread } from './records';

export const PROPOSAL_STATES: Readonly<Record<string, string>> = {
  draft: '草稿',
  submitted: '已提交',
  applied: '已应用',
  discarded: '已放弃',
};

export const OPERATION_LABELS: Readonly<Record<string, string>> = {
  add: '加入',
  move: '移动',
  remove: '移出',
};

/** Open threads first, then resolved ones; each group keeps the core's order (most recently changed first). */
export function groupThreads(page: PublicationReviewPage): { open: ReviewThread[]; resolved: ReviewThread[] } {
  return {
    open: page.threads.filter((x) => x.state === 'open'),
    resolved: page.threads.filter((x) => x.state === 'resolved'),
  };
}

/** A thread's name in a sentence: its revision and the start of its first comment. */
export function threadName(thread: ReviewThread, revisionWord: (revision: number) => string): string {
  const first = thread.comments[0]?.body ?? '';
  const start = [...first].slice(0, 24).join('') + ([...first].length > 24 ? '…' : '');
  const rev = thread.revision !== null ? revisionWord(thread.revision) : '';
  return [rev, start ? `「${start}」` : ''].filter(Boolean).join(' ');
}

/** The open threads a refused finalization is waiting on, named one by one. */
export function openThreadNames(page: PublicationReviewPage, revisionWord: (revision: number) => string): string[] {
  return groupThreads(page).open.map((x) => threadName(x, revisionWord)).filter((name) => name !== '');
}

/** Comments are written 1–5000 characters after trimming; the button waits until the text is one. */
export function commentReady(body: string): boolean {
  const n = [...body.trim()].length;
  return n >= 1 && n <= 5000;
}
