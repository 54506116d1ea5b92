import { describe, expect, it } from 'vitest';
import { applyDraft, draftsOfTask, readDraft, reorderDraft } from './drafts';

const raw = {
  id: 'd1', projectId: 'p', taskId: 't1', title: '冬日三张', baseRevision: 4, revision: 2, state: 'pending', stale: false, summary: '留下雪景',
  items: [
    { photo_id: 'b', proposed_action: 'reject', position: 1, rationale: '重复' },
    { photo_id: 'a', proposed_action: 'keep', position: 0, rationale: '开场' },
    { photo_id: 'c', proposed_action: 'keep', position: 2, rationale: '收尾' },
  ],
};

describe('selection drafts in the drawer', () => {
  it('reads a draft with its items in position order, and only the task\'s own', () => {
    const d = readDraft(raw)!;
    expect(d.items.map((i) => `${i.position}:${i.photoId}:${i.action}`)).toEqual(['0:a:keep', '1:b:reject', '2:c:keep']);
    expect(draftsOfTask([raw, { ...raw, id: 'd2', taskId: 't2' }, null], 't1').map((x) => x.id)).toEqual(['d1']);
    expect(readDraft({ id: 'x' })).toBeNull();
  });

  it.each([
    [['a', 'b', 'c'], 'full', ['a', 'b', 'c']],
    [['c', 'a'], 'partial', ['a', 'c']],
  ])('adopting %j is %s of %j', (chosen, mode, ids) => {
    expect(applyDraft(readDraft(raw)!, new Set(chosen))).toEqual({ type: 'ApplyDraft', draftId: 'd1', expectedDraftRevision: 2, approvedPhotoIds: ids, mode });
  });

  it('adopts nothing without a chosen photo, and reorders within the list', () => {
    const d = readDraft(raw)!;
    expect(applyDraft(d, new Set())).toBeNull();
    expect(reorderDraft(d, 2, -1)).toEqual({ type: 'UpdateDraft', draftId: 'd1', expectedDraftRevision: 2, orderedPhotoIds: ['a', 'c', 'b'] });
    expect(reorderDraft(d, 0, -1)).toBeNull();
    expect(reorderDraft(d, 2, 1)).toBeNull();
  });
});
