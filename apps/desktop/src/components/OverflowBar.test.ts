import { describe, expect, it } from 'vitest';
import { keptWidth, overflowCount, textRoom } from './OverflowBar';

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

describe('the room kept for the main actions', () => {
  it.each<[string, number[], boolean[], number]>([
    ['the first three kept', [60, 60, 80, 100], [true, true, true, false], 60 + 60 + 80 + 2 * 8],
    ['only those at the start count', [60, 60, 80], [true, false, true], 60],
    ['none kept', [60, 60], [false, false], 0],
  ])('%s', (_name, widths, kept, width) => {
    expect(keptWidth(widths, kept, 8)).toBe(width);
  });
});

describe('the room a line of text takes', () => {
  it.each([
    ['', 0],
    ['Search names, notes, frames', 22 * 0.6 + 5 * 0.3],
    ['搜索文件名、备注或帧号', 11],
    ['ファイル名・メモ・コマ番号で検索', 16],
    ['파일 이름, 메모, 프레임 번호 검색', 13 + 7 * 0.3],
  ])('the text %j needs %f em', (text, em) => {
    expect(textRoom(text)).toBeCloseTo(em, 6);
  });
});
