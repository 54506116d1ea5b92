import { describe, expect, it } from 'vitest';
import { overflowCount } from './OverflowBar';

const box = (top: number, right: number) => ({ top, right });

describe('what the toolbar has no room for', () => {
  it.each<[string, { top: number; right: number }[], number]>([
    ['nothing in the row', [], 0],
    ['all on the first line', [box(8, 100), box(8, 200), box(8, 300)], 0],
    ['the last two wrapped', [box(8, 100), box(40, 90), box(40, 190)], 2],
    ['the first past the end of a row too narrow for it', [box(8, 310), box(40, 90)], 2],
    ['one past the end though on the first line, and all after it', [box(8, 100), box(8, 305), box(8, 290)], 2],
    ['half a pixel of rounding is no overflow', [box(8.4, 300.4)], 0],
  ])('%s', (_name, boxes, hidden) => {
    expect(overflowCount(boxes, 300)).toBe(hidden);
  });
});
