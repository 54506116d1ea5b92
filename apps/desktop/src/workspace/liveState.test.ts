import { describe, expect, it } from 'vitest';
import { type Frames, LiveState, QUIET_MS } from './liveState';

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

// a counter bounded at 0 … 10, as the focus is bounded by the view's ends
type Action = { by: number } | { set: number };
const reduce = (n: number, a: Action) => ('set' in a ? a.set : Math.min(10, Math.max(0, n + a.by)));

function live() {
  const drawn: number[] = [];
  const f = manualFrames();
  return { state: new LiveState<number, Action>(0, reduce, (n) => drawn.push(n), f.frames), drawn, f };
}

describe('the live workspace state', () => {
  it('tells its followers of each change as it is applied, before it is drawn, and none that changed nothing', () => {
    const { state, drawn } = live();
    const told: [number, number][] = [];
    const stop = state.follow((now, before) => told.push([now, before]));
    state.dispatch({ by: 1 }, true);
    state.dispatch({ by: 2 }, true);
    state.dispatch({ set: 3 }, true);
    expect(drawn).toEqual([]);
    expect(told).toEqual([[1, 0], [3, 1]]);
    stop();
    state.dispatch({ by: 1 });
    expect(told).toHaveLength(2);
  });

  it('applies each action at once on the state the one before it left, drawn or not', () => {
    const { state, drawn, f } = live();
    for (let i = 0; i < 5; i++) state.dispatch({ by: 1 }, true);
    // not drawn yet, but the next action reads where they went
    expect(drawn).toEqual([]);
    expect(state.current).toBe(5);
    expect(state.waiting).toBe(true);
    expect(f.waiting.size).toBe(1);
    f.tick();
    expect(drawn).toEqual([5]);
    expect(state.waiting).toBe(false);
  });

  it('keeps the bounds of every single move (not of their sum) and the order of mixed actions', () => {
    const { state, drawn, f } = live();
    state.dispatch({ set: 9 });
    for (const by of [1, 1, 1, -1]) state.dispatch({ by }, true);
    // 9 → 10 → 10 → 10 → 9: a sum of +2 would have stayed at 10
    expect(state.current).toBe(9);
    // an action drawn at once draws the moves waiting before it too
    state.dispatch({ by: -4 });
    expect(drawn).toEqual([9, 5]);
    expect(state.waiting).toBe(false);
    f.tick();
    expect(drawn).toEqual([9, 5]);
  });

  it('draws nothing for an action that changes nothing, and nothing after it is disposed', () => {
    const { state, drawn, f } = live();
    state.dispatch({ by: -1 });
    expect(drawn).toEqual([]);
    state.dispatch({ by: 2 }, true);
    state.dispose();
    f.tick();
    expect(drawn).toEqual([]);
    expect(state.current).toBe(2);
    state.flush();
    expect(drawn).toEqual([2]);
  });

  it('draws a move after a quiet spell at once, and the moves that follow it closely at the next frame', () => {
    const drawn: number[] = [];
    const f = manualFrames();
    let clock = 1000;
    const state = new LiveState<number, Action>(0, reduce, (n) => drawn.push(n), { ...f.frames, now: () => clock });
    state.dispatch({ by: 1 }, true);
    expect(drawn).toEqual([1]);
    expect(state.waiting).toBe(false);
    // a held key: the next moves come within the quiet spell and wait for the frame, drawn once
    clock += 30;
    state.dispatch({ by: 1 }, true);
    clock += 30;
    state.dispatch({ by: 1 }, true);
    expect(drawn).toEqual([1]);
    expect(f.waiting.size).toBe(1);
    f.tick();
    expect(drawn).toEqual([1, 3]);
    // the spell counts from the last drawing
    clock += QUIET_MS - 1;
    state.dispatch({ by: 1 }, true);
    expect(drawn).toEqual([1, 3]);
    f.tick();
    clock += QUIET_MS;
    state.dispatch({ by: 1 }, true);
    expect(drawn).toEqual([1, 3, 4, 5]);
    expect(state.waiting).toBe(false);
  });
});
