// The workspace's state as the keys left it. Every action is applied the moment it comes, in the
// order it came, so that the next key reads the focus the key before it left, however fast they
// are typed; only the drawing may wait. Moves by held keys repeat faster than a large grid draws,
// so they are drawn once a frame, whatever number of them came within it; a move after a quiet
// spell is drawn at once.
import { flushSync } from 'react-dom';

export interface Frames {
  request: (run: () => void) => number;
  cancel: (handle: number) => void;
  /** The clock (ms). With one, a move after a quiet spell is drawn at once rather than at the next frame. */
  now?: () => number;
}

/** A move that comes this long after the last drawing is drawn at once (a key at a photographer's pace). */
export const QUIET_MS = 100;

// The frame's drawing is committed within the frame's callback: a state set there would otherwise
// be rendered in a task after it, and shown a frame later (about 16 ms more in WebKit).
const animationFrames: Frames = {
  request: (run) => requestAnimationFrame(() => flushSync(run)),
  cancel: (handle) => cancelAnimationFrame(handle),
  now: () => performance.now(),
};

export class LiveState<S, A> {
  private state: S;
  private frame: number | null = null;
  private drawnAt = -Infinity;
  private readonly followers = new Set<(state: S, before: S) => void>();

  constructor(
    initial: S,
    private readonly reduce: (state: S, action: A) => S,
    private readonly draw: (state: S) => void,
    private readonly frames: Frames = animationFrames,
  ) {
    this.state = initial;
  }

  /** The state after every action so far, drawn or not. */
  get current(): S {
    return this.state;
  }

  /** Whether a change waits for its frame to be drawn. */
  get waiting(): boolean {
    return this.frame !== null;
  }

  /** Applies `action` now; its change is drawn at once, or when `later` at the next frame (at once still after a quiet spell). */
  readonly dispatch = (action: A, later = false): void => {
    const before = this.state;
    const next = this.reduce(before, action);
    if (next === before) return;
    this.state = next;
    for (const follower of this.followers) follower(next, before);
    if (!later) this.flush();
    else if (this.frame === null) {
      // a waiting frame would cost a frame or two before the change shows (WebKit's frames are
      // timed apart from input): only keys faster than the drawing wait for one
      const now = this.frames.now?.();
      if (now !== undefined && now - this.drawnAt >= QUIET_MS) return this.flush();
      this.frame = this.frames.request(() => {
        this.frame = null;
        this.drawNow();
      });
    }
  };

  /** Calls `follower` with each change as it is applied, drawn or not; answers the way to stop. */
  follow(follower: (state: S, before: S) => void): () => void {
    this.followers.add(follower);
    return () => void this.followers.delete(follower);
  }

  /** Draws the state now (a change waiting for its frame too). */
  flush(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.drawNow();
  }

  private drawNow(): void {
    this.draw(this.state);
    this.drawnAt = this.frames.now?.() ?? this.drawnAt;
  }

  /** Nothing more is drawn (the view went away). */
  dispose(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
  }
}
