import { describe, expect, it } from 'vitest';
import { ADOPTION_UNDONE, PARTIAL_NOTE, UNDONE_NOTE, applyDraft, draftStanding, draftsOfTask, draftsOutcome, readDraft, reorderDraft } from './drafts';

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
  const adopted = (mode: string, photoIds: string[], undone: boolean) => readDraft({ ...raw, state: 'applied', adoption: { mode, photoIds, undone } })!;
  it.each([
    ['pending', readDraft(raw)!, '待采纳', null],
    ['adopted whole', adopted('full', ['a', 'b', 'c'], false), '已采纳', null],
    ['adopted in part', adopted('partial', ['a'], false), '已采纳', PARTIAL_NOTE],
    ['adopted in part, then undone', adopted('partial', ['a'], true), ADOPTION_UNDONE, UNDONE_NOTE],
    ['adopted whole, then undone', adopted('full', ['a', 'b', 'c'], true), ADOPTION_UNDONE, UNDONE_NOTE],
    ['discarded', readDraft({ ...raw, state: 'discarded' })!, '已丢弃', null],
  ])('a draft %s says so', (_, draft, label, note) => {
    const standing = draftStanding(draft);
    expect([standing.label, standing.note]).toEqual([label, note]);
    if (note === PARTIAL_NOTE) expect(standing.vars).toEqual({ count: 1, total: 3 });
  });

  it('reads the adoption strictly: photo ids only, undone only when true', () => {
    expect(readDraft({ ...raw, adoption: { mode: 'partial', photoIds: ['a', 7, null], undone: 'yes' } })!.adoption).toEqual({ mode: 'partial', photoIds: ['a'], undone: false });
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
