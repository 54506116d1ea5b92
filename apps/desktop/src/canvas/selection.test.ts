import { describe, expect, it } from 'vitest';
import { followChosenPhotos, selectedPhotoIds } from './selection';

// two nodes of photo a, one of photo b, a text, and a photo node whose photo is gone
const nodes = new Map([
  ['a1', { nodeType: 'photo', assetId: 'a' }],
  ['a2', { nodeType: 'photo', assetId: 'a' }],
  ['b1', { nodeType: 'photo', assetId: 'b' }],
  ['t1', { nodeType: 'text', assetId: null }],
  ['x1', { nodeType: 'photo', assetId: null }],
]);

describe('the selected photo shared by the board and the filmstrip', () => {
  it.each<[string, string[], string[]]>([
    ['no node', [], []],
    ['a text alone', ['t1'], []],
    ['photos in the order their nodes were chosen', ['b1', 't1', 'a1'], ['b', 'a']],
    ['a photo placed twice counts once', ['a1', 'b1', 'a2'], ['a', 'b']],
    ['nodes no longer on the board, and a photo node without a photo, add nothing', ['gone', 'x1', 'b1'], ['b']],
  ])('the board selects %s', (_name, selection, photos) => {
    expect(selectedPhotoIds(selection, nodes)).toEqual(photos);
  });

  it.each<[string, string[], string[], string[]]>([
    ['another photo chosen: the nodes of the former leave, a text stays', ['a1', 't1', 'a2'], ['b'], ['t1']],
    ['one of two photos chosen again: only its nodes stay', ['a1', 'b1'], ['b'], ['b1']],
    ['nothing chosen: the nodes of photos leave, one without a photo stays', ['b1', 'x1', 't1'], [], ['x1', 't1']],
  ])('%s', (_name, selection, chosen, kept) => {
    expect(followChosenPhotos(selection, nodes, new Set(chosen))).toEqual(kept);
  });

  it('keeps the same selection when the chosen photos are those of its nodes', () => {
    const selection = ['a1', 'b1', 't1'];
    expect(followChosenPhotos(selection, nodes, new Set(selectedPhotoIds(selection, nodes)))).toBe(selection);
  });
});
