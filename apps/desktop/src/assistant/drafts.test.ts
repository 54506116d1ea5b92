import { describe, expect, it } from 'vitest';
import { ADOPTION_UNDONE, PARTIAL_NOTE, UNDONE_NOTE, UNDONE_REDO_NOTE, applyDraft, draftStanding, draftsOfTask, draftsOutcome, readDraft, redoAdoption, reorderDraft } from './drafts';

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

  // how the draft reads after it was acted on: the adoption as the projection reports it
  const adopted = (mode: string, photoIds: string[], undone: boolean) => readDraft({ ...raw, state: 'applied', adoption: { mode, photoIds, undone, groupId: 'g7' } })!;
  // the project's next redo: the adoption itself, another edit's, or none
  it.each([
    ['pending', readDraft(raw)!, 'g7', '待采纳', null, false],
    ['adopted whole', adopted('full', ['a', 'b', 'c'], false), null, '已采纳', null, false],
    ['adopted in part', adopted('partial', ['a'], false), null, '已采纳', PARTIAL_NOTE, false],
    ['adopted in part, then undone', adopted('partial', ['a'], true), 'g7', ADOPTION_UNDONE, UNDONE_REDO_NOTE, true],
    ['adopted whole, then undone', adopted('full', ['a', 'b', 'c'], true), 'g7', ADOPTION_UNDONE, UNDONE_REDO_NOTE, true],
    ['undone, then another edit undone after it', adopted('partial', ['a'], true), 'g9', ADOPTION_UNDONE, UNDONE_NOTE, false],
    ['undone, then edited past the redo', adopted('partial', ['a'], true), null, ADOPTION_UNDONE, UNDONE_NOTE, false],
    ['discarded', readDraft({ ...raw, state: 'discarded' })!, null, '已丢弃', null, false],
  ])('a draft %s says so, and offers a redo only of its own undone adoption', (_, draft, redoGroupId, label, note, redo) => {
    const standing = draftStanding(draft, redoGroupId);
    expect([standing.label, standing.note]).toEqual([label, note]);
    if (note === PARTIAL_NOTE) expect(standing.vars).toEqual({ count: 1, total: 3 });
    expect(redoAdoption(draft, redoGroupId)).toEqual(redo ? { type: 'RedoCommandGroup', transactionGroupId: 'g7' } : null);
  });

  it('reads the adoption strictly: photo ids only, undone only when true', () => {
    expect(readDraft({ ...raw, adoption: { mode: 'partial', photoIds: ['a', 7, null], undone: 'yes', groupId: 3 } })!.adoption).toEqual({ mode: 'partial', photoIds: ['a'], undone: false, groupId: '' });
    expect(readDraft({ ...raw, adoption: null })!.adoption).toBeNull();
  });

  it.each([
    ['no draft', [], null],
    ['one still pending', [readDraft(raw)!, adopted('full', ['a', 'b', 'c'], false)], null],
    ['one adopted', [adopted('partial', ['a'], false)], 'adopted'],
    ['one adopted and one undone', [adopted('partial', ['a'], true), adopted('full', ['a', 'b', 'c'], false)], 'adopted'],
    ['every adoption undone', [adopted('partial', ['a'], true)], 'undone'],
    ['only discarded', [readDraft({ ...raw, state: 'discarded' })!], 'discarded'],
  ])('the task\'s drafts with %s end as %s', (_, drafts, outcome) => {
    expect(draftsOutcome(drafts)).toBe(outcome);
  });
});
