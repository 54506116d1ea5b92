import { describe, expect, it } from 'vitest';
import { MAX_ZOOM, MIN_ZOOM, bounds, chooseLevel, fitView, levelCount, levelSize, tilesInView, toBoard, toScreen, visibleBoard, zoomAt } from './geometry';

describe('screen and board coordinates', () => {
  it.each([
    [{ panX: 0, panY: 0, zoom: 1 }, { x: 10, y: 20 }, { x: 10, y: 20 }],
    [{ panX: 100, panY: -50, zoom: 2 }, { x: 10, y: 20 }, { x: 120, y: -10 }],
    [{ panX: 5, panY: 5, zoom: 0.25 }, { x: -400, y: 800 }, { x: -95, y: 205 }],
  ])('view %o draws %o at %o and reads it back', (v, board, screen) => {
    expect(toScreen(v, board)).toEqual(screen);
    expect(toBoard(v, screen)).toEqual(board);
  });

  it('zooms about the pointer: the board point under it stays under it', () => {
    const v = { panX: 30, panY: 40, zoom: 1.5 };
    const at = { x: 400, y: 300 };
    const before = toBoard(v, at);
    const next = zoomAt(v, 3, at);
    expect(next.zoom).toBe(3);
    const after = toBoard(next, at);
    expect(after.x).toBeCloseTo(before.x, 9);
    expect(after.y).toBeCloseTo(before.y, 9);
  });

  it.each([
    [0.001, MIN_ZOOM],
    [0.05, 0.05],
    [8, 8],
    [50, MAX_ZOOM],
  ])('keeps a zoom of %f within 0.2 %–800 % (%f)', (asked, got) => {
    expect(zoomAt({ panX: 0, panY: 0, zoom: 1 }, asked, { x: 0, y: 0 }).zoom).toBe(got);
  });

  it('fits content into the screen with a margin, centred, never above 100 %', () => {
    const screen = { width: 1000, height: 600 };
    const wide = fitView({ x: 1000, y: 500, width: 4600, height: 1000 }, screen, 40);
    expect(wide.zoom).toBeCloseTo(0.2, 9);
    const tl = toScreen(wide, { x: 1000, y: 500 });
    const br = toScreen(wide, { x: 5600, y: 1500 });
    expect(tl.x).toBeCloseTo(40, 6);
    expect(br.x).toBeCloseTo(960, 6);
    expect((tl.y + br.y) / 2).toBeCloseTo(300, 6);
    expect(fitView({ x: 0, y: 0, width: 100, height: 50 }, screen).zoom).toBe(1);
    expect(fitView(null, screen)).toEqual({ panX: 40, panY: 40, zoom: 1 });
  });

  it('bounds skip boxes that are not finite', () => {
    expect(bounds([{ x: 0, y: 0, width: 100, height: 100 }, { x: 200, y: 50, width: 100, height: 100 }, { x: NaN, y: 0, width: 1, height: 1 }])).toEqual({ x: 0, y: 0, width: 300, height: 150 });
    expect(bounds([])).toBeNull();
  });

  it('the visible board is the screen over the zoom', () => {
    expect(visibleBoard({ panX: -200, panY: 100, zoom: 2 }, { width: 800, height: 600 })).toEqual({ x: 100, y: -50, width: 400, height: 300 });
  });
});

describe('tile pyramid levels', () => {
  it.each([
    [6000, 4000, 6],
    [256, 100, 1],
    [257, 10, 2],
    [640, 427, 3],
    [0, 100, 0],
  ])('%i × %i has %i levels', (w, h, n) => expect(levelCount(w, h)).toBe(n));

  it('halves each level rounding up', () => {
    expect(levelSize(6000, 4000, 5)).toEqual({ width: 188, height: 125 });
    expect(levelSize(641, 427, 1)).toEqual({ width: 321, height: 214 });
  });

  it.each([
    [6000, 4000, 100, 5],
    [6000, 4000, 188, 5],
    [6000, 4000, 189, 4],
    [6000, 4000, 1500, 2],
    [6000, 4000, 7000, 0],
    [200, 100, 50, 0],
  ])('a %i × %i photo drawn %i px wide takes level %i', (w, h, drawn, level) => expect(chooseLevel(w, h, drawn)).toBe(level));
});

describe('tiles in view', () => {
  const photo = { width: 1000, height: 600 };
  const node = { x: 0, y: 0, width: 1000, height: 600 };

  it('covers the whole photo when it is all in view, edge tiles smaller', () => {
    const tiles = tilesInView(node, photo, 0, { x: -10, y: -10, width: 2000, height: 2000 });
    expect(tiles.map((t) => [t.x, t.y])).toEqual([[0, 0], [1, 0], [2, 0], [3, 0], [0, 1], [1, 1], [2, 1], [3, 1], [0, 2], [1, 2], [2, 2], [3, 2]]);
    const last = tiles[tiles.length - 1];
    expect(last.left).toBeCloseTo(0.768, 9);
    expect(last.width).toBeCloseTo(232 / 1000, 9);
    expect(last.height).toBeCloseTo(88 / 600, 9);
  });

  it('takes only the tiles the view touches, in a node drawn at another size', () => {
    // the node is drawn at half the photo's size; the view shows a corner of it: from 52 % across and 53 % down
    const half = { x: 100, y: 100, width: 500, height: 300 };
    const tiles = tilesInView(half, photo, 0, { x: 360, y: 260, width: 500, height: 500 });
    expect(tiles.map((t) => [t.x, t.y])).toEqual([[2, 1], [3, 1], [2, 2], [3, 2]]);
  });

  it('gives none for a node out of view', () => {
    expect(tilesInView(node, photo, 0, { x: 1001, y: 0, width: 10, height: 10 })).toEqual([]);
  });

  it('uses the level size for the tile grid', () => {
    expect(tilesInView(node, photo, 2, { x: 0, y: 0, width: 1000, height: 600 }).map((t) => [t.level, t.x, t.y])).toEqual([[2, 0, 0]]);
  });
});
