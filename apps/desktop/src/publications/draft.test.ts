import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { type Edit, frameState, newText, textState } from './edits';
import { DRAFT_KEY_PREFIX, fitDraft, readDraft, writeDraft } from './draft';
import type { Layout, LayoutPage } from './records';

const frame = { id: 'f1', xMm: 15, yMm: 15, widthMm: 180, heightMm: 120, fitMode: 'fit', assetId: 'a1', renditionId: null, cropX: 0.5, cropY: 0.5, cropZoom: 1, source: null };
const text = { id: 't1', xMm: 15, yMm: 260, widthMm: 180, heightMm: 20, contentJson: '{"text":"old"}', styleJson: null };
const page = (over: Partial<LayoutPage> = {}): LayoutPage => ({
  id: 'p1', pageNumber: 1, side: 'right', widthMm: 210, heightMm: 297, marginMm: 15, bleedMm: 3, frames: [frame], texts: [text], ...over,
});
const layout = (p: LayoutPage): Layout => ({
  schemaVersion: 1,
  publication: { id: 'pub', projectId: 'p', title: 'Spring', pubType: 'photobook', specJson: '{}', state: 'draft' },
  pages: [p],
});
const added: Edit = { type: 'AddText', data: { ...newText(page(), 'n1', '冬日'), text: '冬日 · 雪' } };
const moved: Edit = { type: 'UpdateFrame', data: { ...frameState(frame), xMm: 20 } };
const captioned: Edit = { type: 'UpdateText', data: { ...textState(text), text: 'new' } };

describe('kept publication edits', () => {
  it('are read back as written, for their project only, and go once none are left', () => {
    const store = new MemoryStore();
    expect(writeDraft(store, 'p', 'pub', 3, [added, moved, captioned])).toBe(true);
    expect(readDraft(store, 'p', 'pub')).toEqual({ revision: 3, edits: [added, moved, captioned] });
    expect(readDraft(store, 'other', 'pub')).toBeNull();
    expect(writeDraft(store, 'p', 'pub', 3, [])).toBe(true);
    expect(store.getItem(DRAFT_KEY_PREFIX + 'pub')).toBeNull();
  });

  it('say so when the storage refuses them', () => {
    const store = new MemoryStore();
    store.failWrites = true;
    expect(writeDraft(store, 'p', 'pub', 3, [added])).toBe(false);
  });

  it.each([
    ['not JSON', '{'],
    ['another schema', JSON.stringify({ schemaVersion: 2, projectId: 'p', revision: 1, edits: [{ type: 'DeleteText', data: { textId: 't1' } }] })],
    ['no revision', JSON.stringify({ schemaVersion: 1, projectId: 'p', edits: [] })],
  ])('are not read from an entry that is %s', (_what, stored) => {
    const store = new MemoryStore();
    store.setItem(DRAFT_KEY_PREFIX + 'pub', stored);
    expect(readDraft(store, 'p', 'pub')).toBeNull();
  });

  it('leave out a damaged edit and keep the others', () => {
    const store = new MemoryStore();
    const broken = [{ type: 'UpdateFrame', data: { frameId: 'f1', xMm: 'far' } }, { type: 'Explode', data: {} }, added];
    store.setItem(DRAFT_KEY_PREFIX + 'pub', JSON.stringify({ schemaVersion: 1, projectId: 'p', revision: 2, edits: broken }));
    expect(readDraft(store, 'p', 'pub')?.edits).toEqual([added]);
  });

  it('fit the layout read later: what it no longer holds goes, a new box it already holds is not added twice', () => {
    const edits = [added, moved, captioned];
    expect(fitDraft(layout(page()), edits)).toEqual(edits);
    expect(fitDraft(layout(page({ frames: [], texts: [] })), edits)).toEqual([added]);
    const saved = { ...text, id: 'n1' };
    expect(fitDraft(layout(page({ texts: [text, saved] })), edits)).toEqual([moved, captioned]);
    expect(fitDraft({ ...layout(page()), pages: [] }, edits)).toEqual([]);
  });
});
