import { describe, expect, it } from 'vitest';
import { makeTranslate } from '../i18n/dictionaries';
import { type ProjectPhoto, THUMB_EDGE, frameImage, photoChoices, previewLookup } from './previews';
import type { LayoutFrame, LayoutPage } from './records';

const frame = (id: string, assetId: string | null): LayoutFrame => ({
  id, xMm: 0, yMm: 0, widthMm: 10, heightMm: 10, fitMode: 'fill', assetId, renditionId: null, cropX: 0.5, cropY: 0.5, cropZoom: 1, source: null,
});
const page: LayoutPage = {
  id: 'p', pageNumber: 1, side: 'right', widthMm: 210, heightMm: 297, marginMm: 15, bleedMm: 3, texts: [],
  frames: [frame('f1', 'a1'), frame('f2', 'a2'), frame('f3', 'a3'), frame('f4', null)],
};
const layout = { schemaVersion: 1, publication: { id: 'x', projectId: 'p', title: 't', pubType: 'photobook', specJson: '{}', state: 'draft' as const }, pages: [page] };
// a3's preview did not pass the core's check
const previews = [
  { frameId: 'f1', thumbnailPath: '/c/a1-320.jpg' },
  { frameId: 'f2', thumbnailPath: '/c/a2-320.jpg' },
  { frameId: 'f3', thumbnailPath: null },
  { frameId: 'f4', thumbnailPath: null },
];

describe('frame previews', () => {
  const of = previewLookup({ layout, previews }, (p) => `asset:${p}`);
  it.each([
    ['a frame as stored shows its checked preview', frame('f1', 'a1'), 'asset:/c/a1-320.jpg'],
    ['a frame without a checked preview shows the placeholder', frame('f3', 'a3'), null],
    ['a frame given another placed photo shows that photo', frame('f1', 'a2'), 'asset:/c/a2-320.jpg'],
    ['a frame emptied shows the placeholder', frame('f2', null), null],
    ['a photo without any checked preview shows the placeholder', frame('f4', 'a3'), null],
  ])('%s', (_name, f, expected) => {
    expect(of(f)).toBe(expected);
  });
});

const photo = (id: string, index: number, name: string): ProjectPhoto => ({ id, index, name, thumbSrc: `t:${id}`, previewSrc: `p:${id}` });
const projectPhotos = new Map([photo('a1', 3, 'c.jpg'), photo('a2', 1, 'a.jpg'), { ...photo('a3', 2, 'b.jpg'), previewSrc: '' }].map((p) => [p.id, p]));

describe('the image a frame is drawn from', () => {
  const thumb = 'asset:/c/a1-320.jpg';
  it.each([
    ['a frame no larger than the thumbnail keeps it', frame('f1', 'a1'), thumb, THUMB_EDGE, thumb],
    ['a larger frame shows the photo\'s preview', frame('f1', 'a1'), thumb, THUMB_EDGE + 1, 'p:a1'],
    ['a photo without a cached preview keeps the thumbnail', frame('f3', 'a3'), thumb, 2000, thumb],
    ['an asset no photo of the project names keeps the thumbnail', frame('f1', 'zz'), thumb, 2000, thumb],
    ['another rendition of the photo keeps its thumbnail', { ...frame('f1', 'a1'), renditionId: 'r1' }, thumb, 2000, thumb],
    ['a frame without a checked thumbnail stays a placeholder', frame('f1', 'a1'), null, 2000, null],
  ])('%s', (_name, f, t, drawn, expected) => {
    expect(frameImage(f, t, drawn, projectPhotos)).toBe(expected);
  });
});

describe('the frame picker', () => {
  const en = makeTranslate('en');
  const unnamed = (n: number) => `照片 ${n}`;
  it('lists the placed photos in the project\'s order by frame number and file name, the same after the pages change', () => {
    const choices = photoChoices({ layout }, projectPhotos, unnamed, en);
    expect(choices).toEqual([
      { assetId: 'a2', label: 'Frame 01 · a.jpg', thumbSrc: 't:a2' },
      { assetId: 'a3', label: 'Frame 02 · b.jpg', thumbSrc: 't:a3' },
      { assetId: 'a1', label: 'Frame 03 · c.jpg', thumbSrc: 't:a1' },
    ]);
    const reordered = { ...layout, pages: [{ ...page, frames: [frame('f9', 'a1'), frame('f8', 'a2')] }] };
    expect(photoChoices({ layout: reordered }, projectPhotos, unnamed, en).map((c) => c.label)).toEqual(['Frame 01 · a.jpg', 'Frame 03 · c.jpg']);
  });

  it('names assets the project\'s photos do not name after them, in a fixed order', () => {
    const odd = { ...layout, pages: [{ ...page, frames: [frame('f1', 'zz'), frame('f2', 'a1'), frame('f3', 'yy'), frame('f4', 'a1')] }] };
    expect(photoChoices({ layout: odd }, projectPhotos, unnamed, en).map((c) => [c.assetId, c.label])).toEqual([
      ['a1', 'Frame 03 · c.jpg'],
      ['yy', '照片 1'],
      ['zz', '照片 2'],
    ]);
  });
});
