import { describe, expect, it } from 'vitest';
import { BURST_MS, showAfter } from './useFrameAfter';

describe('when a part drawn after the rest shows its change', () => {
  it.each([
    ['the first change', -Infinity, 0, 'frame'],
    ['a key at a photographer’s pace', 1000, 1000 + BURST_MS, 'frame'],
    ['a key of a burst', 1000, 1000 + BURST_MS - 1, 'stillness'],
    ['two changes of one key', 1000, 1000, 'stillness'],
  ] as const)('%s', (_what, before, now, when) => {
    expect(showAfter(before, now)).toBe(when);
  });
});
