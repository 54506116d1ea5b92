import { describe, expect, it } from 'vitest';
import { TabNews } from './tabNews';

/** Two tabs' channels joined to each other, as the browser joins those of one name. */
function pair() {
  const ends: { onmessage: ((e: MessageEvent) => void) | null; postMessage: (d: unknown) => void }[] = [];
  const make = (i: number) => {
    ends[i] = { onmessage: null, postMessage: (d) => ends[1 - i].onmessage?.({ data: structuredClone(d) } as MessageEvent) };
    return ends[i] as unknown as BroadcastChannel;
  };
  return [new TabNews(() => make(0)), new TabNews(() => make(1))];
}

describe('news between tabs', () => {
  it('tells the other tab of each revision made, and nothing of a message of another shape', () => {
    const [a, b] = pair();
    const heard: [string, number][] = [];
    const stop = b.follow((id, revision) => heard.push([id, revision]));
    a.tell('board-1', 14);
    (a as unknown as { channel: BroadcastChannel }).channel.postMessage({ targetId: 'board-1', revision: 'x' });
    stop();
    a.tell('board-1', 15);
    expect(heard).toEqual([['board-1', 14]]);
  });

  it('works without a channel (a browser without one): nothing is told, nothing fails', () => {
    const alone = new TabNews(() => null);
    expect(() => alone.tell('b', 1)).not.toThrow();
  });
});
