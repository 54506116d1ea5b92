// Focus moves by held keys: a key repeats faster than a large view can render, so the moves typed
// within one frame are added up and made as one, and the focus never lags behind the key.

export type MoveUnit = 'photo' | 'row';

export interface Move {
  unit: MoveUnit;
  /** Places (photos or rows) to move, negative backwards. */
  delta: number;
  range: boolean;
}

export interface Frames {
  request: (run: () => void) => number;
  cancel: (handle: number) => void;
}

const animationFrames: Frames = {
  request: (run) => requestAnimationFrame(run),
  cancel: (handle) => cancelAnimationFrame(handle),
};

/**
 * Collects moves until the next frame and hands `apply` at most one per frame. A move of another
 * unit or range kind than the one waiting is not added to it: the waiting one is made first.
 */
export class MoveQueue {
  private pending: Move | null = null;
  private frame: number | null = null;

  constructor(
    private readonly apply: (move: Move) => void,
    private readonly frames: Frames = animationFrames,
  ) {}

  push(unit: MoveUnit, step: number, range: boolean): void {
    if (this.pending && (this.pending.unit !== unit || this.pending.range !== range)) this.flush();
    if (this.pending) this.pending.delta += step;
    else this.pending = { unit, delta: step, range };
    if (this.frame === null) this.frame = this.frames.request(() => this.flush());
  }

  /** Whether a move waits for its frame. */
  get waiting(): boolean {
    return this.pending !== null;
  }

  /** Makes the waiting move now, if there is one. */
  flush(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    const move = this.pending;
    this.pending = null;
    if (move && move.delta !== 0) this.apply(move);
  }

  /** Drops the waiting move (the view went away). */
  dispose(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.pending = null;
  }
}
