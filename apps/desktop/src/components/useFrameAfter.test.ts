import { describe, expect, it } from 'vitest';
import { BURST_MS, showAfter } from './useFrameAfter';

describe('when a part drawn after the rest shows its change', () => {
  it.each([
    ['before any key', -Infinity, -Infinity, 0, 'frame'],
    ['a key at a photographer’s pace', 0, 1000, 1000, 'frame'],
    ['the answer to that key, soon after it', 0, 1000, 1050, 'frame'],
    ['a key of a burst', 1000, 1000 + BURST_MS - 1, 1000 + BURST_MS, 'stillness'],
    ['a change once the burst has been still', 1000, 1030, 1030 + BURST_MS, 'frame'],
  ] as const)('%s', (_what, before, last, now, when) => {
    expect(showAfter({ before, last }, now)).toBe(when);
  });
});
