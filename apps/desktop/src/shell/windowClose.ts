// What the desktop application asks before it ends, whichever way it is left (src/platform/gtk,
// the leaving path: the window's close, the status item's Quit, the page's own exit, a restart):
// it hands the page its keys one at a time, so a way out taken right after typing can come before
// the last keys, however many. It asks again and again, each question bounded: the page answers how
// far it got (the keys it has seen, the edits it is still sending) and whether it has seen as many
// keys as the application handed it and sent the edits they made. The application ends once it
// has, or once the page stands still; every edit is in the page's storage from its key on, so
// what was not sent by then is sent by the next start.

/** The name the window calls the page's answer by. */
export const BEFORE_CLOSE = '__halvestaBeforeClose';
/** Dispatched on the page's window at the first question: the page says on screen that it is finishing. */
export const CLOSING_EVENT = 'halvesta:closing';

const POLL_MS = 10;

/** How far the page got when a question's bound passed, or that it is done. */
export interface CloseProgress {
  /** Key presses the page has seen since it began. */
  seen: number;
  /** Kept edits it is still sending. */
  sending: number;
  /** Every key handed on has been seen and every edit sent. */
  done: boolean;
}

/** What the answer waits for: the page's outbox of kept edits. */
export interface SentEdits {
  /** Settles true once nothing kept waits to be sent, false after `ms`. */
  sent(ms: number): Promise<boolean>;
  /** How many kept edits are being sent. */
  sending(): number;
}

/**
 * Counts the page's key presses from now on (before any other listener) and answers the window's
 * question: `answer(ms, handed)` settles within about `ms` with the page's progress.
 */
export function closeAnswer(target: Pick<Window, 'addEventListener' | 'dispatchEvent'>, edits: SentEdits, now = () => Date.now()) {
  let keys = 0;
  let closing = false;
  target.addEventListener('keydown', () => keys++, { capture: true });
  return async (ms: number, handed = 0): Promise<CloseProgress> => {
    if (!closing) {
      closing = true;
      target.dispatchEvent(new Event(CLOSING_EVENT));
    }
    const end = now() + (Number(ms) || 0);
    // the keys still on their way arrive one by one; each is handled (and its edit kept) in its turn
    while (keys < handed && now() < end) await new Promise((r) => setTimeout(r, POLL_MS));
    await new Promise((r) => setTimeout(r, 0));
    const done = keys >= handed && (await edits.sent(Math.max(0, end - now())));
    return { seen: keys, sending: edits.sending(), done };
  };
}
