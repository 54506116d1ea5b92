import { describe, expect, it, vi } from 'vitest';
import { EditQueue, Pauses } from './editQueue';

/** A work that records its start and ends when the test says so. */
function gated(log: string[], name: string, fail = false) {
  let end = () => {};
  const work = () =>
    new Promise<string>((resolve, reject) => {
      log.push(`start ${name}`);
      end = () => (fail ? reject(new Error(name)) : resolve(name));
    });
  return { work, end: () => end() };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the edit queue', () => {
  it('starts an edit within the call when none runs, and again once the queue has drained', async () => {
    const q = new EditQueue();
    const log: string[] = [];
    const a = gated(log, 'a');
    const done = q.run(a.work);
    expect(log).toEqual(['start a']);
    a.end();
    expect(await done).toBe('a');
    await q.idle();
    const b = gated(log, 'b');
    void q.run(b.work);
    expect(log).toEqual(['start a', 'start b']);
  });

  it('counts the edits running or waiting, each until it has ended', async () => {
    const q = new EditQueue();
    const log: string[] = [];
    const [a, b] = [gated(log, 'a'), gated(log, 'b', true)];
    expect(q.queued).toBe(0);
    const done = [q.run(a.work), q.run(b.work).catch(() => 'failed')];
    expect(q.queued).toBe(2);
    a.end();
    await done[0];
    expect(q.queued).toBe(1);
    await settle();
    b.end();
    await done[1];
    expect(q.queued).toBe(0);
  });

  it('runs edits typed meanwhile one after another in their order, past a failure', async () => {
    const q = new EditQueue();
    const log: string[] = [];
    const [a, b, c] = [gated(log, 'a'), gated(log, 'b', true), gated(log, 'c')];
    const outcomes = [a, b, c].map((g) => q.run(g.work).then((v) => `ok ${v}`, (e: Error) => `failed ${e.message}`));
    let drained = false;
    void q.idle().then(() => (drained = true));
    await settle();
    expect(log).toEqual(['start a']);
    a.end();
    await settle();
    expect(log).toEqual(['start a', 'start b']);
    b.end();
    await settle();
    expect(log).toEqual(['start a', 'start b', 'start c']);
    expect(drained).toBe(false);
    c.end();
    expect(await Promise.all(outcomes)).toEqual(['ok a', 'failed b', 'ok c']);
    await settle();
    expect(drained).toBe(true);
  });

  it('turns a work that throws before it returns into its rejection, and goes on', async () => {
    const q = new EditQueue();
    const thrown = q.run((): Promise<void> => {
      throw new Error('at once');
    });
    await expect(thrown).rejects.toThrow('at once');
    await q.idle();
    const log: string[] = [];
    void q.run(gated(log, 'next').work);
    expect(log).toEqual(['start next']);
  });
});

describe('the pauses between tries of an edit whose core has gone', () => {
  it('end after their time, or all at once when the core is back', async () => {
    vi.useFakeTimers();
    try {
      const pauses = new Pauses();
      const ended: string[] = [];
      void pauses.pause(500).then(() => ended.push('short'));
      void pauses.pause(10000).then(() => ended.push('long'));
      void pauses.pause(10000).then(() => ended.push('long too'));
      await vi.advanceTimersByTimeAsync(500);
      expect(ended).toEqual(['short']);
      pauses.wake();
      await vi.advanceTimersByTimeAsync(0);
      expect(ended).toEqual(['short', 'long', 'long too']);
      // a pause that ended is not ended again, and one taken after the wake waits its time
      void pauses.pause(1000).then(() => ended.push('after'));
      await vi.advanceTimersByTimeAsync(999);
      expect(ended).toHaveLength(3);
      await vi.advanceTimersByTimeAsync(1);
      expect(ended.at(-1)).toBe('after');
    } finally {
      vi.useRealTimers();
    }
  });
});
