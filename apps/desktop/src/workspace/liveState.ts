// The workspace's state as the keys left it. Every action is applied the moment it comes, in the
// order it came, so that the next key reads the focus the key before it left, however fast they
// are typed; only the drawing may wait. Moves by held keys repeat faster than a large grid draws,
// so they are drawn once a frame, whatever number of them came within it.

export interface Frames {
  request: (run: () => void) => number;
  cancel: (handle: number) => void;
}

const animationFrames: Frames = {
  request: (run) => requestAnimationFrame(run),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export class LiveState<S, A> {
  private state: S;
  private frame: number | null = null;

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

  /** Applies `action` now; its change is drawn at once, or at the next frame when `later`. */
  readonly dispatch = (action: A, later = false): void => {
    const next = this.reduce(this.state, action);
    if (next === this.state) return;
    this.state = next;
    if (!later) this.flush();
    else if (this.frame === null) {
      this.frame = this.frames.request(() => {
        this.frame = null;
        this.draw(this.state);
      });
    }
  };

  /** Draws the state now (a change waiting for its frame too). */
  flush(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.draw(this.state);
  }

  /** Nothing more is drawn (the view went away). */
  dispose(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
  }
}
