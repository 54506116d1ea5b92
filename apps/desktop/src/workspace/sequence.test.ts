import { describe, expect, it } from 'vitest';
import { dropInSequence, frameLabel, moveInSequence } from './photos';
import { makeTranslate } from '../i18n/dictionaries';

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

  it.each([
    ['zh', ['第 07 张', '第 123 张']],
    ['en', ['Frame 07', 'Frame 123']],
    ['ja', ['コマ 07', 'コマ 123']],
    ['ko', ['컷 07', '컷 123']],
  ] as const)('writes frame numbers in %s with at least two digits', (locale, labels) => {
    const t = makeTranslate(locale);
    expect([frameLabel(7, t), frameLabel(123, t)]).toEqual(labels);
  });
});
