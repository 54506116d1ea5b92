import { describe, expect, it } from 'vitest';
import { dropInSequence, frameLabel, moveInSequence } from './photos';

describe('sequence edits', () => {
  it.each([
    [['a', 'b', 'c'], 'b', -1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'b', 1, ['a', 'c', 'b']],
    [['a', 'b', 'c'], 'a', -1, null],
    [['a', 'b', 'c'], 'c', 1, null],
    [['a', 'b', 'c'], 'z', 1, null],
  ])('moves %j %s by %i', (seq, id, step, out) => {
    expect(moveInSequence(seq, id, step)).toEqual(out);
  });

  it('drops a card where another stands', () => {
    expect(dropInSequence(['a', 'b', 'c', 'd'], 'a', 'c')).toEqual(['b', 'c', 'a', 'd']);
    expect(dropInSequence(['a', 'b', 'c', 'd'], 'd', 'a')).toEqual(['d', 'a', 'b', 'c']);
    expect(dropInSequence(['a', 'b'], 'a', 'a')).toBeNull();
  });

  it('writes frame numbers with at least two digits', () => {
    expect([frameLabel(7), frameLabel(123)]).toEqual(['FRAME 07', 'FRAME 123']);
  });
});
