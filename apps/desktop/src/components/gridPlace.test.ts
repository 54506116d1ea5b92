import { describe, expect, it } from 'vitest';
import { followScroll, keptScroll, placeAt, scrollFor } from './gridPlace';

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

  it('goes back to where it stood in a list it shows again, unless the focus was in view', () => {
    // left at p100, 20 px into its row (row 25); the list it shows now starts at p12
    const back = { topId: 'p100', offset: 20 };
    const shorter = ids(12);
    expect(keptScroll(shorter, ids(200), null, 0, m, back)).toBe(2520);
    // the focus in view keeps its height over the place left
    expect(keptScroll(ids(12, 100), ids(200), 'p104', 0, m, { topId: 'p40', offset: 0 })).toBe(2500);
    // a place whose photo the list no longer shows gives way to the top photo
    expect(keptScroll(ids(12, 100), ids(200), null, 0, m, { topId: 'p999', offset: 0 })).toBe(2500);
  });

  // the view shows rows 10 … 12 (scrolled to 1000 of 300 px); a gap of 10 px above each tile
  const view = { ...m, gap: 10, maxScroll: 9700 };
  it.each<[string, number, number | null]>([
    ['a focus in view scrolls nothing', 45, null],
    ['a focus in the last row in view scrolls nothing', 48, null],
    ['the next row shows at the bottom', 52, 1110],
    ['the row above shows at the top', 39, 900],
    ['far below, as little as shows it', 120, 2810],
    ['far above, its row at the top', 4, 100],
    ['the first photo scrolls to the top', 0, 0],
    ['the last photo scrolls no further than the grid goes', 9999, 9700],
  ])('shows the focus: %s', (_name, index, expected) => {
    expect(followScroll(index, 1000, view)).toBe(expected);
  });
});
