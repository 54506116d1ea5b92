// The workspace's edits run one after another, each on the revision the one before produced. An
// edit typed while none runs starts at once, inside the key's own handler, so that its request is
// on its way before the page renders what the key changed; one typed meanwhile waits its turn.

export class EditQueue {
  private tail: Promise<void> = Promise.resolve();
  private running = 0;

  /** Runs `work` now when no edit runs, else after those queued before it; answers its outcome. */
  run<T>(work: () => Promise<T>): Promise<T> {
    const result = this.running === 0 ? started(work) : this.tail.then(work);
    this.running++;
    const ended = () => void this.running--;
    this.tail = result.then(ended, ended);
    return result;
  }

  /** How many edits run or wait their turn now. */
  get queued(): number {
    return this.running;
  }

  /** Settles once every edit queued by now has ended, however it ended. */
  idle(): Promise<void> {
    return this.tail;
  }
}

/** `work` called now; a throw becomes its rejection. */
function started<T>(work: () => Promise<T>): Promise<T> {
  try {
    return work();
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * The pauses between the tries of an edit whose core has gone: each ends after its time, or at once
 * when the core is back (`wake`), so that what was typed meanwhile is sent as soon as it answers.
 */
export class Pauses {
  private readonly waiting = new Set<() => void>();

  pause(ms: number): Promise<void> {
    return new Promise((resume) => {
      const done = () => {
        clearTimeout(timer);
        this.waiting.delete(done);
        resume();
      };
      const timer = setTimeout(done, ms);
      this.waiting.add(done);
    });
  }

  /** Ends every pause now. */
  wake(): void {
    for (const done of [...this.waiting]) done();
  }
}
