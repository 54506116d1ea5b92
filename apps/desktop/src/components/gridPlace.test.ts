import { describe, expect, it } from 'vitest';
import { keptScroll, placeAt, scrollFor } from './gridPlace';

// four columns of 100 px rows in a view 300 px high: photo i sits in row floor(i / 4)
const m = { columns: 4, rowHeight: 100, viewHeight: 300 };
const ids = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `p${from + i}`);

describe('grid place', () => {
  it('names the top row by its first photo and finds the same offset again, also in a list that grew', () => {
    const place = placeAt(ids(60), 1234, m);
    expect(place).toEqual({ topId: 'p48', offset: 34 });
    expect(scrollFor(ids(80), place, m)).toBe(1234);
    expect(scrollFor(ids(10), place, m)).toBeNull();
    expect(placeAt([], 500, m)).toEqual({ topId: null, offset: 0 });
  });

  it.each<[string, string[], string | null, number, number | null]>([
    // the focus was 150 px down the view; in the new list it sits in row 2, so the view starts 50 px into it
    ['the focus keeps its height in the view', ids(40).filter((_, i) => i % 2 === 0), 'p20', 350, 50],
    ['a focus that was out of view gives way to the top photo', ids(40).filter((_, i) => i >= 12), 'p36', 350, 50],
    ['the top photo stays on top when the focus left', ids(40).filter((_, i) => i >= 12), null, 350, 50],
    ['neither shown: left as it is', ids(5, 100), 'p20', 350, null],
  ])('%s', (_name, after, activeId, scrollTop, expected) => {
    expect(keptScroll(ids(40), after, activeId, scrollTop, m)).toBe(expected);
  });
});
