import { describe, expect, it } from 'vitest';
import { MAX_INK_POINTS, MAX_NODE_IDS, MAX_OPERATIONS, addInk, addReference, deleteNodes, inCommands, sendInCommands, moveNodes, photoBox, placePhotos, placedBlock, resizeNode, resizedBox } from './payloads';

describe('placing photos', () => {
  it.each([
    [6000, 4000, 320, 320 * (4000 / 6000)],
    [3000, 4500, 320 * (3000 / 4500), 320],
    [500, 500, 320, 320],
    [0, 0, 320, 320],
  ])('a %i × %i photo gets a box of %f × %f', (w, h, bw, bh) => {
    const box = photoBox(w, h);
    expect(box.width).toBeCloseTo(bw, 9);
    expect(box.height).toBeCloseTo(bh, 9);
  });

  it('places photos by photo id in a row from the point', () => {
    const actions = placePhotos('b', [{ id: 'p1', width: 600, height: 400 }, { id: 'p2', width: 400, height: 600 }], { x: 10, y: 20 });
    expect(actions.map((a) => a.type)).toEqual(['PlacePhoto', 'PlacePhoto']);
    expect(actions[0].data).toMatchObject({ boardId: 'b', assetId: 'p1', x: 10, y: 20, width: 320 });
    expect(actions[1].data).toMatchObject({ assetId: 'p2', x: 10 + 320 + 24, height: 320 });
  });

  const photo = (id: string) => ({ id, width: 600, height: 400 });
  const placedBox = (a: { data: Record<string, unknown> }) => ({ x: a.data.x as number, y: a.data.y as number, width: a.data.width as number, height: a.data.height as number });

  it('places each new photo clear of the ones placed at the same point before', () => {
    const taken: { x: number; y: number; width: number; height: number }[] = [];
    for (const id of ['p1', 'p2', 'p3']) taken.push(placedBox(placePhotos('b', [photo(id)], { x: 0, y: 0 }, taken)[0]));
    expect(taken.map((r) => [r.x, r.y])).toEqual([[0, 0], [344, 0], [688, 0]]);
  });

  it.each([
    ['a free point is kept', [{ x: 1000, y: 1000, width: 50, height: 50 }], { x: 0, y: 0 }],
    ['a node touching the row edge to edge leaves it free', [{ x: 664, y: 0, width: 10, height: 10 }], { x: 0, y: 0 }],
    ['a row of two moves past a node under its second photo', [{ x: 400, y: 10, width: 10, height: 10 }], { x: 688, y: 0 }],
    ['a full first row sends it to the next one', [{ x: -10, y: 0, width: 8 * 688 + 100, height: 10 }], { x: 0, y: 237 + 1 / 3 }],
  ])('%s', (_name, taken, spot) => {
    const actions = placePhotos('b', [photo('p1'), photo('p2')], { x: 0, y: 0 }, taken);
    expect(actions[0].data.x).toBeCloseTo(spot.x, 9);
    expect(actions[0].data.y).toBeCloseTo(spot.y, 9);
    expect(actions[1].data.x).toBeCloseTo(spot.x + 344, 9);
  });

  it('lays a large batch out in rows, a block about 3 : 2 clear of what is there', () => {
    const batch = Array.from({ length: 300 }, (_, i) => photo(`p${i}`));
    const taken = [{ x: 0, y: 0, width: 500, height: 500 }];
    const actions = placePhotos('b', batch, { x: 0, y: 0 }, taken);
    const boxes = actions.map(placedBox);
    const block = placedBlock(batch);
    expect(block.width / block.height).toBeGreaterThan(1);
    expect(block.width / block.height).toBeLessThan(2.5);
    expect(new Set(boxes.map((b) => b.y)).size).toBe(Math.ceil(300 / 22));
    for (const b of boxes) expect(taken.some((t) => b.x < t.x + t.width && t.x < b.x + b.width && b.y < t.y + t.height && t.y < b.y + b.height)).toBe(false);
    for (let i = 1; i < boxes.length; i++) {
      const [a, c] = [boxes[i - 1], boxes[i]];
      expect(a.y === c.y ? c.x >= a.x + a.width : c.y >= a.y + a.height).toBe(true);
    }
  });

  it('settles on the last spot it tried when the board has no free one near', () => {
    const everywhere = [{ x: -1e6, y: -1e6, width: 2e6, height: 2e6 }];
    const [a] = placePhotos('b', [photo('p1')], { x: 0, y: 0 }, everywhere);
    expect(a.data.x).toBe(7 * 344);
    expect(a.data.y).toBeCloseTo(7 * ((320 * 400) / 600 + 24), 9);
  });
});

describe('moving', () => {
  it.each([
    [{ x: 40, y: -20 }, 1, 40, -20],
    [{ x: 40, y: -20 }, 0.25, 160, -80],
    [{ x: 40, y: -20 }, 8, 5, -2.5],
  ])('a drag of %o at zoom %f moves by (%f, %f)', (screen, zoom, dx, dy) => {
    expect(moveNodes('b', ['n'], screen, zoom)?.data).toEqual({ boardId: 'b', nodeIds: ['n'], dx, dy });
  });

  it('sends nothing for no drag or no nodes', () => {
    expect(moveNodes('b', ['n'], { x: 0, y: 0 }, 1)).toBeNull();
    expect(moveNodes('b', [], { x: 5, y: 0 }, 1)).toBeNull();
  });
});

describe('resizing', () => {
  it.each([
    [{ x: 100, y: 50 }, 1, 420, 250],
    [{ x: 100, y: 50 }, 0.5, 520, 300],
    [{ x: -1000, y: -1000 }, 1, 20, 20],
    [{ x: 1e6, y: 0 }, 1, 10000, 200],
  ])('a corner drag of %o at zoom %f gives %f × %f', (screen, zoom, w, h) => {
    expect(resizedBox({ width: 320, height: 200 }, screen, zoom)).toEqual({ width: w, height: h });
  });

  it('sends no resize to the size the node has, and keeps sizes in 20–10000', () => {
    expect(resizeNode('b', 'n', { width: 320, height: 200 }, { width: 320, height: 200 })).toBeNull();
    expect(resizeNode('b', 'n', { width: 320, height: 200 }, { width: 5, height: 20000 })?.data).toEqual({ boardId: 'b', nodeId: 'n', width: 20, height: 10000 });
  });
});

describe('ink', () => {
  it('boxes the stroke by its points, in board coordinates', () => {
    const a = addInk('b', [{ x: 10, y: 50 }, { x: -5, y: 20 }, { x: 30, y: 25 }]);
    expect(a?.data).toMatchObject({ x: -5, y: 20, width: 35, height: 30 });
    expect((a?.data.points as unknown[]).length).toBe(3);
  });

  it('drops points that are not finite and sends nothing without points', () => {
    expect((addInk('b', [{ x: NaN, y: 1 }, { x: 2, y: Infinity }, { x: 1, y: 1 }])?.data.points as unknown[]).length).toBe(1);
    expect(addInk('b', [{ x: NaN, y: 0 }])).toBeNull();
  });

  it('thins a long stroke to at most 10,000 points, keeping both ends', () => {
    const drawn = Array.from({ length: 25001 }, (_, i) => ({ x: i, y: i % 7 }));
    const points = addInk('b', drawn)?.data.points as { x: number }[];
    expect(points.length).toBe(MAX_INK_POINTS);
    expect(points[0].x).toBe(0);
    expect(points[points.length - 1].x).toBe(25000);
    expect(addInk('b', drawn.slice(0, MAX_INK_POINTS))?.data.points).toHaveLength(MAX_INK_POINTS);
  });
});

it('a reference leaves out empty optional fields', () => {
  const a = addReference('b', { x: 1, y: 2 }, { kind: 'note', title: ' 书 ', url: '', author: '某人', source: ' ', content: '' });
  expect(a.data).toEqual({ boardId: 'b', x: 1, y: 2, width: 280, height: 160, kind: 'note', title: '书', author: '某人' });
});

describe('commands within the command limits', () => {
  const place = (n: number) => placePhotos('b', Array.from({ length: n }, (_, i) => ({ id: `p${i}`, width: 600, height: 400 })), { x: 0, y: 0 });
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `n${i}`);

  it.each([
    ['one photo', place(1), [1]],
    ['300 photos in one command', place(300), [300]],
    ['301 photos in two', place(301), [300, 1]],
    ['660 photos in three', place(660), [300, 300, 60]],
    ['660 removals in three', deleteNodes('b', ids(660)), [300, 300, 60]],
    ['a move of 300 nodes as one action', [moveNodes('b', ids(300), { x: 5, y: 0 }, 1)!], [1]],
    ['a move of 601 nodes as three actions in one command', [moveNodes('b', ids(601), { x: 5, y: 0 }, 1)!], [3]],
  ])('%s', (_name, actions, sizes) => {
    const commands = inCommands(actions);
    expect(commands.map((c) => c.length)).toEqual(sizes);
    for (const c of commands) {
      expect(c.length).toBeLessThanOrEqual(MAX_OPERATIONS);
      for (const a of c) expect(((a.data.nodeIds as string[] | undefined) ?? []).length).toBeLessThanOrEqual(MAX_NODE_IDS);
    }
  });

  it('keeps every action, in order, and every moved node exactly once with the same distance', () => {
    const placed = place(660);
    expect(inCommands(placed).flat()).toEqual(placed);
    const moves = inCommands([moveNodes('b', ids(601), { x: 5, y: -2 }, 1)!]).flat();
    expect(moves.flatMap((a) => a.data.nodeIds as string[])).toEqual(ids(601));
    expect(new Set(moves.map((a) => `${a.data.dx},${a.data.dy},${a.data.boardId}`))).toEqual(new Set(['5,-2,b']));
  });
});

describe('a change sent in parts', () => {
  const place = (n: number) => placePhotos('b', Array.from({ length: n }, (_, i) => ({ id: `p${i}`, width: 600, height: 400 })), { x: 0, y: 0 });
  it.each([
    ['all parts answered', 660, null, { total: 3, sent: 3 }, 3],
    ['the second part refused: the third is never sent', 660, 2, { total: 3, sent: 1 }, 2],
    ['a single command refused', 10, 1, { total: 1, sent: 0 }, 1],
  ])('%s', async (_name, count, failAt, counted, calls) => {
    const sent: number[] = [];
    const refusal = { code: 'REVISION_CONFLICT' };
    const parts = await sendInCommands(place(count), async (command) => {
      sent.push(command.length);
      if (sent.length === failAt) throw refusal;
    });
    expect({ total: parts.total, sent: parts.sent }).toEqual(counted);
    expect(parts.failure).toBe(failAt === null ? undefined : refusal);
    expect(sent).toHaveLength(calls);
    for (const n of sent) expect(n).toBeLessThanOrEqual(MAX_OPERATIONS);
  });
});
