import { describe, expect, it } from 'vitest';
import { type Frames, type Move, MoveQueue } from './moves';

/** Frames that run only when the test says so. */
function manualFrames() {
  const waiting = new Map<number, () => void>();
  let next = 1;
  const frames: Frames = {
    request: (run) => (waiting.set(next, run), next++),
    cancel: (handle) => void waiting.delete(handle),
  };
  const tick = () => {
    const runs = [...waiting.values()];
    waiting.clear();
    runs.forEach((run) => run());
  };
  return { frames, tick, waiting };
}

describe('moves by held keys', () => {
  it('adds up the moves of one frame into one and asks for one frame only', () => {
    const made: Move[] = [];
    const f = manualFrames();
    const q = new MoveQueue((m) => made.push(m), f.frames);
    expect(q.waiting).toBe(false);
    for (let i = 0; i < 5; i++) q.push('photo', 1, false);
    expect(f.waiting.size).toBe(1);
    expect(q.waiting).toBe(true);
    expect(made).toEqual([]);
    f.tick();
    expect(q.waiting).toBe(false);
    expect(made).toEqual([{ unit: 'photo', delta: 5, range: false }]);
    q.push('photo', -1, false);
    f.tick();
    f.tick();
    expect(made).toEqual([{ unit: 'photo', delta: 5, range: false }, { unit: 'photo', delta: -1, range: false }]);
  });

  it('makes the waiting move first when a move of another unit or range comes', () => {
    const made: Move[] = [];
    const f = manualFrames();
    const q = new MoveQueue((m) => made.push(m), f.frames);
    q.push('photo', 1, false);
    q.push('photo', 1, false);
    q.push('row', 1, false);
    q.push('row', 1, true);
    f.tick();
    expect(made).toEqual([
      { unit: 'photo', delta: 2, range: false },
      { unit: 'row', delta: 1, range: false },
      { unit: 'row', delta: 1, range: true },
    ]);
    expect(f.waiting.size).toBe(0);
  });

  it('makes nothing for moves that cancel out, or once disposed', () => {
    const made: Move[] = [];
    const f = manualFrames();
    const q = new MoveQueue((m) => made.push(m), f.frames);
    q.push('photo', 1, false);
    q.push('photo', -1, false);
    f.tick();
    q.push('photo', 1, false);
    q.dispose();
    f.tick();
    expect(made).toEqual([]);
    expect(f.waiting.size).toBe(0);
  });
});
