import { describe, expect, it } from 'vitest';
import {
  type Edit, EditLimit, MAX_OPERATIONS, type Pending, addEdit, applyEdits, frameState, newText, readCaption, readStyle, textState, toActions,
} from './edits';
import type { Layout, LayoutPage } from './records';

const frame = (id: string, assetId: string | null = 'asset-1') => ({
  id, xMm: 15, yMm: 15, widthMm: 180, heightMm: 128.5, fitMode: 'fit', assetId, renditionId: null, cropX: 0.5, cropY: 0.5, cropZoom: 1,
  source: assetId ? { assetId, renditionId: null, width: 1280, height: 800, renditionWidth: null, renditionHeight: null } : null,
});
const text = (id: string, caption: string) => ({
  id, xMm: 15, yMm: 260, widthMm: 180, heightMm: 20, contentJson: JSON.stringify({ text: caption }), styleJson: '{"align":"center","sizePt":14}',
});
const page = (id: string, n: number, over: Partial<LayoutPage> = {}): LayoutPage => ({
  id, pageNumber: n, side: n === 0 ? 'cover' : 'right', widthMm: 210, heightMm: 297, marginMm: 15, bleedMm: 3, frames: [], texts: [], ...over,
});
const layout: Layout = {
  schemaVersion: 1,
  publication: { id: 'pub', projectId: 'p', title: 'Spring', pubType: 'photobook', specJson: '{}', state: 'draft' },
  pages: [page('p0', 0, { frames: [frame('f0')] }), page('p1', 1, { frames: [frame('f1', 'asset-2')], texts: [text('t1', 'old')] })],
};

const stored = (id: string) => layout.pages.flatMap((p) => p.frames).find((f) => f.id === id) ?? frame(id);
const move = (id: string, xMm: number): Edit => ({ type: 'UpdateFrame', data: { ...frameState(stored(id)), xMm } });
const caption = (id: string, value: string): Edit => ({ type: 'UpdateText', data: { ...textState(text(id, 'x')), text: value } });
const add = (id: string, value = '文字'): Edit => ({ type: 'AddText', data: newText(layout.pages[1], id, value) });
const del = (id: string): Edit => ({ type: 'DeleteText', data: { textId: id } });

const run = (...edits: Edit[]): Pending => edits.reduce<Pending>((p, e) => addEdit(p, e), []);
const summary = (p: Pending) => p.map((e) => `${e.type}:${'frameId' in e.data ? e.data.frameId : 'textId' in e.data ? e.data.textId : e.data.pageId}`);

describe('pending edits', () => {
  it.each([
    ['one frame moved twice is one operation with the last position', [move('f0', 20), move('f0', 30)], ['UpdateFrame:f0']],
    ['edits of different boxes keep the order they were first made', [move('f1', 20), move('f0', 20), move('f1', 25)], ['UpdateFrame:f1', 'UpdateFrame:f0']],
    ['a new box that is changed stays one AddText', [add('n1'), caption('n1', 'Spring')], ['AddText:n1']],
    ['a new box deleted again sends nothing', [add('n1'), caption('n1', 'x'), del('n1')], []],
    ['a stored box changed and deleted is one DeleteText', [caption('t1', 'new'), del('t1')], ['DeleteText:t1']],
    ['a deleted box takes no further change', [del('t1'), caption('t1', 'again')], ['DeleteText:t1']],
  ])('%s', (_name, edits, expected) => {
    expect(summary(run(...edits))).toEqual(expected);
  });

  it('merges a caption into the new box, keeping its page', () => {
    const [only] = run(add('n1'), caption('n1', 'Spring'));
    expect(only).toMatchObject({ type: 'AddText', data: { textId: 'n1', pageId: 'p1', text: 'Spring' } });
    expect(run(move('f0', 20), move('f0', 30))[0].data).toMatchObject({ xMm: 30 });
  });

  it('holds at most 100 operations; changing a box already in the set is still allowed', () => {
    let p: Pending = [];
    for (let i = 0; i < MAX_OPERATIONS; i++) p = addEdit(p, move(`f${i}`, i));
    expect(p).toHaveLength(100);
    expect(() => addEdit(p, move('f100', 1))).toThrow(EditLimit);
    expect(addEdit(p, move('f7', 99))).toHaveLength(100);
    // a deletion of a new box makes room again
    const withNew = addEdit(addEdit(p.slice(1), add('n1')), del('n1'));
    expect(withNew).toHaveLength(99);
  });

  it('becomes the actions of one command, each {type, data}', () => {
    expect(toActions(run(add('n1', 'Spring'), move('f0', 20)))).toEqual([
      { type: 'AddText', data: { textId: 'n1', pageId: 'p1', xMm: 15, yMm: 145.5, widthMm: 180, heightMm: 20, text: 'Spring', sizePt: 12, align: 'left' } },
      { type: 'UpdateFrame', data: { frameId: 'f0', xMm: 20, yMm: 15, widthMm: 180, heightMm: 128.5, fitMode: 'fit', cropX: 0.5, cropY: 0.5, cropZoom: 1, assetId: 'asset-1', renditionId: null } },
    ]);
  });
});

describe('the layout with pending edits', () => {
  it('draws the edits and leaves untouched pages as they are', () => {
    const shown = applyEdits(layout, run(caption('t1', 'new caption'), add('n1', 'Spring'), move('f1', 40)));
    expect(shown.pages[0]).toBe(layout.pages[0]);
    const p1 = shown.pages[1];
    expect(p1.frames[0].xMm).toBe(40);
    expect(p1.frames[0].source).toBe(layout.pages[1].frames[0].source);
    expect(p1.texts.map((t) => [t.id, readCaption(t.contentJson)])).toEqual([['t1', 'new caption'], ['n1', 'Spring']]);
    expect(applyEdits(layout, [])).toBe(layout);
  });

  it('drops a deleted box, and the source of a frame given another photo', () => {
    const other: Edit = { type: 'UpdateFrame', data: { ...frameState(layout.pages[1].frames[0]), assetId: 'asset-1' } };
    const shown = applyEdits(layout, run(del('t1'), other));
    expect(shown.pages[1].texts).toEqual([]);
    expect(shown.pages[1].frames[0]).toMatchObject({ assetId: 'asset-1', source: null });
  });
});

describe('stored text boxes', () => {
  it.each([
    ['{"text":"  <b>Spring</b> "}', '  <b>Spring</b> '],
    ['{"text":42}', ''],
    ['[]', ''],
    ['not json', ''],
  ])('caption of %s', (content, expected) => {
    expect(readCaption(content)).toBe(expected);
  });

  it.each([
    ['{"align":"right","sizePt":18}', { align: 'right', sizePt: 18 }],
    ['{"align":"justify","sizePt":"big"}', { align: 'left', sizePt: 12 }],
    [null, { align: 'left', sizePt: 12 }],
    ['{', { align: 'left', sizePt: 12 }],
  ])('style of %s', (style, expected) => {
    expect(readStyle(style)).toEqual(expected);
  });
});

describe('a new text box', () => {
  // The frames of a page generated from the sequence: the same cells the core lays out.
  const generated = (width: number, height: number, perPage: 1 | 2 | 4): LayoutPage => {
    const m = 15, w = width - 2 * m, h = height - 2 * m;
    const cells = perPage === 1 ? [[m, m, w, h]]
      : perPage === 2 ? [0, 1].map((i) => [m, m + (i * h) / 2, w, h / 2 - 5])
        : [0, 1, 2, 3].map((i) => [m + ((i % 2) * w) / 2, m + (Math.floor(i / 2) * h) / 2, w / 2 - 5, h / 2 - 5]);
    return page('g', 1, {
      widthMm: width, heightMm: height,
      frames: cells.map(([xMm, yMm, widthMm, heightMm], i) => ({ ...frame(`f${i}`), xMm, yMm, widthMm, heightMm })),
    });
  };
  const crosses = (a: { yMm: number; heightMm: number }, b: { yMm: number; heightMm: number }) =>
    a.yMm < b.yMm + b.heightMm && b.yMm < a.yMm + a.heightMm;

  it.each([
    ['210 × 210, two a page', generated(210, 210, 2)],
    ['210 × 210, four a page', generated(210, 210, 4)],
    ['A4, one a page', generated(210, 297, 1)],
    ['A4, two a page', generated(210, 297, 2)],
    ['A4, four a page', generated(210, 297, 4)],
    ['a photo and a caption', layout.pages[1]],
  ])('never covers a photo frame or another text box: %s', (_name, p) => {
    const t = newText(p, 'n', '文字');
    for (const box of [...p.frames, ...p.texts]) expect(crosses(t, box), JSON.stringify(box)).toBe(false);
    expect(t.heightMm).toBeGreaterThanOrEqual(6);
    expect(t.yMm).toBeGreaterThanOrEqual(0);
    expect(t.yMm + t.heightMm).toBeLessThanOrEqual(p.heightMm);
  });

  it('takes the safe area where it is free, and the top of an empty page', () => {
    expect(newText(layout.pages[1], 'n', 'x')).toMatchObject({ xMm: 15, yMm: 145.5, widthMm: 180, heightMm: 20 });
    expect(newText(page('e', 2), 'n', 'x')).toMatchObject({ xMm: 15, yMm: 15, widthMm: 180, heightMm: 20 });
  });
});
