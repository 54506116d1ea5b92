// What the desktop application asks before it ends, whichever way it is left (src/platform/gtk,
// the leaving path: the window's close, the status item's Quit, the page's own exit, a restart):
// it hands the page its keys one at a time, so a way out taken right after typing can come before
// the last keys. The page answers once it has seen as many keys as the application handed it and
// has sent the edits they made, or once the bound has passed; what was not sent by then stays
// kept, and the next start sends it.

/** The name the window calls the page's answer by. */
export const BEFORE_CLOSE = '__halvestaBeforeClose';

const POLL_MS = 10;

/**
 * Counts the page's key presses from now on (before any other listener) and answers the window's
 * question: `sent(ms)` settles once nothing kept waits to be sent, or after `ms`.
 */
export function closeAnswer(target: Pick<Window, 'addEventListener'>, sent: (ms: number) => Promise<boolean>, now = () => Date.now()) {
  let keys = 0;
  target.addEventListener('keydown', () => keys++, { capture: true });
  return async (ms: number, handed = 0): Promise<boolean> => {
    const end = now() + (Number(ms) || 0);
    // the keys still on their way arrive one by one; each is handled (and its edit kept) in its turn
    while (keys < handed && now() < end) await new Promise((r) => setTimeout(r, POLL_MS));
    await new Promise((r) => setTimeout(r, 0));
    return (keys >= handed) && (await sent(Math.max(0, end - now())));
  };
}
