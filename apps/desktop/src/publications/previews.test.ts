import { describe, expect, it } from 'vitest';
import { previewLookup } from './previews';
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
