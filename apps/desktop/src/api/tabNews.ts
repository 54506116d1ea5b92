// Board and publication commands send no event: a tab of the page tells the page's other tabs
// (same origin, same browser) of each revision its own commands made, so that a board or
// publication open in two tabs follows the other's changes at once. A window or browser that
// does not share this one's storage reads again when it comes back into focus (the screens do).
export type TabListener = (targetId: string, revision: number) => void;

const CHANNEL = 'halvesta.revisions.v1';

export class TabNews {
  private readonly channel: BroadcastChannel | null;
  private readonly listeners = new Set<TabListener>();

  constructor(open: () => BroadcastChannel | null = () => (typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null)) {
    this.channel = open();
    if (this.channel) this.channel.onmessage = (e: MessageEvent) => this.heard(e.data);
  }

  /** A command of this tab made `revision` of a board or publication. */
  tell(targetId: string, revision: number): void {
    try {
      this.channel?.postMessage({ targetId, revision });
    } catch {
      // a closed channel tells nothing; the other tabs read again on focus
    }
  }

  /** Calls `listener` with each revision another tab made; answers the way to stop. */
  follow(listener: TabListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private heard(data: unknown): void {
    const { targetId, revision } = (data ?? {}) as { targetId?: unknown; revision?: unknown };
    if (typeof targetId !== 'string' || !Number.isInteger(revision)) return;
    for (const l of this.listeners) l(targetId, revision as number);
  }
}
