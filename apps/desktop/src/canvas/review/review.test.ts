import { describe, expect, it, vi } from 'vitest';
import { ClientFailure } from '../../api/errors';
import { DICTIONARIES } from '../../i18n/dictionaries';
import { REVIEW_TEXTS } from '../../i18n/review';
import { REVIEW_LABELS } from './DraftReview';
import { TASK_WORKING } from './DraftDiscussion';
import {
  type EditorialSelection, type PanelState, adopt, buildSelection, chooseFields, decisionAction, emptyPanel, resolve, settle,
  settlingChoice, threadsOf, toggleChange, withDecision,
} from './review';
import { checked } from '../../api/check';
import { type CanvasChange, type CanvasComparison, type EditorialMessage, type MergeSimulation, canvasComparison, editorialDiscussion, historyPage } from './reviewRecords';

const change = (id: string, kind: CanvasChange['kind'], fields: string[] = [], over: Partial<CanvasChange> = {}): CanvasChange => ({
  id,
  nodeId: `n-${id}`,
  sourceNodeId: kind === 'add' ? null : `s-${id}`,
  kind,
  nodeType: 'text',
  before: kind === 'add' ? null : {},
  after: kind === 'remove' ? null : {},
  kinds: [kind],
  requiredDependencies: [],
  decision: 'pending',
  fields,
  acceptedFields: [],
  fieldDecisions: Object.fromEntries(fields.map((f) => [f, 'pending'])),
  ...over,
});

const comparison = (changes: CanvasChange[], source: string | null = 'src'): CanvasComparison => ({
  draft: { id: 'draft', project_id: 'p', title: 'd', state: 'draft', owning_task_id: 't', revision: 7, created_at: '', updated_at: '' },
  sourceBoardId: source,
  sourceRevision: source ? 3 : null,
  currentSourceRevision: source ? 4 : null,
  sourceChanged: true,
  baselineNodes: [],
  changes,
  photoSources: [],
  draftNodes: [],
  currentSourceNodes: [],
});

const moved = change('b', 'change', ['position', 'size', 'style']);
const hidden = change('a', 'remove');
const added = change('n', 'add');
const group = change('g', 'add', [], { requiredDependencies: ['n'] });
const cmp = comparison([moved, hidden, group, added]);

const panel = (...steps: ((p: PanelState) => PanelState)[]) => steps.reduce((p, f) => f(p), emptyPanel());

describe('the selection built from the panel', () => {
  const base = { draftId: 'draft', draftRevision: 7, targetBoardId: 'src', expectedTargetRevision: 4 };
  it.each<[string, PanelState, string[], Partial<EditorialSelection>]>([
    ['nothing chosen', emptyPanel(), [], { selectedChangeIds: [] }],
    ['chosen ids in the comparison order, ids of another revision dropped', panel((p) => toggleChange(p, 'n', true), (p) => toggleChange(p, 'old', true), (p) => toggleChange(p, 'b', true)), [], { selectedChangeIds: ['b', 'n'] }],
    ['attributes of a chosen change, in its order', panel((p) => toggleChange(p, 'b', true), (p) => chooseFields(p, moved, ['style', 'position'])), [], { selectedChangeIds: ['b'], fieldsByChange: { b: ['position', 'style'] } }],
    ['every attribute taken is the whole change', panel((p) => toggleChange(p, 'b', true), (p) => chooseFields(p, moved, ['size', 'style', 'position'])), [], { selectedChangeIds: ['b'] }],
    ['conflict choices of chosen changes only', panel((p) => toggleChange(p, 'b', true), (p) => resolve(p, 'b', 'position', 'use_draft'), (p) => resolve(p, 'n', 'position', 'keep_current')), [], {
      selectedChangeIds: ['b'], resolutions: [{ changeId: 'b', field: 'position', choice: 'use_draft' }],
    }],
    ['a structural choice may name a change the preview included', panel((p) => toggleChange(p, 'g', true), (p) => settle(p, 'n', 'remove_proposed'), (p) => settle(p, 'a', 'remove_proposed')), ['g', 'n'], {
      selectedChangeIds: ['g'], structuralResolutions: [{ changeId: 'n', choice: 'remove_proposed' }],
    }],
  ])('%s', (_name, state, effective, expected) => {
    expect(buildSelection(cmp, state, effective)).toEqual({ ...base, ...expected });
  });

  it('leaving a change drops its attributes and choices, and a draft without source cannot be merged', () => {
    const p = panel((s) => toggleChange(s, 'b', true), (s) => chooseFields(s, moved, ['size']), (s) => resolve(s, 'b', 'size', 'use_draft'), (s) => settle(s, 'b', 'remove_proposed'));
    const left = toggleChange(p, 'b', false);
    expect([left.selected.size, left.fields.size, left.resolutions.size, left.structural.size]).toEqual([0, 0, 0, 0]);
    expect(buildSelection(cmp, toggleChange(left, 'b', true))).toEqual({ ...base, selectedChangeIds: ['b'] });
    expect(() => buildSelection(comparison([moved], null), p)).toThrow();
  });

  it('settles each kind of structural conflict with its own choice', () => {
    expect(settlingChoice({ kind: 'current_removed' })).toBe('restore_proposed');
    expect(settlingChoice({ kind: 'remove_changed' })).toBe('remove_proposed');
  });
});

describe('decisions', () => {
  it('are taken on the draft revision, on a whole change or on one attribute', () => {
    expect(decisionAction(cmp, ['b'], 'rejected')).toEqual({ type: 'RecordEditorialDecision', data: { draftId: 'draft', draftRevision: 7, changeIds: ['b'], decision: 'rejected' } });
    expect(decisionAction(cmp, ['b'], 'deferred', 'size').data).toEqual({ draftId: 'draft', draftRevision: 7, changeIds: ['b'], decision: 'deferred', fieldsByChange: { b: ['size'] } });
  });

  const threeFields = (over: Partial<CanvasChange> = {}) => change('b', 'change', ['position', 'size', 'style'], over);
  it.each<[string, CanvasChange, 'pending' | 'rejected' | 'deferred', string | undefined, string, Record<string, string>]>([
    ['a whole change rejected', threeFields(), 'rejected', undefined, 'rejected', { position: 'rejected', size: 'rejected', style: 'rejected' }],
    ['one attribute of three rejected', threeFields(), 'rejected', 'size', 'pending', { position: 'pending', size: 'rejected', style: 'pending' }],
    ['the last attribute deferred after the others', threeFields({ fieldDecisions: { position: 'deferred', size: 'deferred', style: 'pending' } }), 'deferred', 'style', 'deferred', { position: 'deferred', size: 'deferred', style: 'deferred' }],
    ['rejected back to pending', threeFields({ decision: 'rejected', fieldDecisions: { position: 'rejected', size: 'rejected', style: 'rejected' } }), 'pending', undefined, 'pending', { position: 'pending', size: 'pending', style: 'pending' }],
    ['an adopted attribute stays adopted', threeFields({ decision: 'partial', acceptedFields: ['position'], fieldDecisions: { position: 'accepted', size: 'pending', style: 'pending' } }), 'rejected', undefined, 'partial', { position: 'accepted', size: 'rejected', style: 'rejected' }],
    ['an attribute with its own decision keeps it', threeFields({ fieldDecisions: { position: 'deferred', size: 'pending', style: 'pending' } }), 'rejected', undefined, 'rejected', { position: 'deferred', size: 'rejected', style: 'rejected' }],
  ])('%s', (_name, before, decision, field, expected, fields) => {
    const after = withDecision(before, decision, field);
    expect(after.decision).toBe(expected);
    expect(after.fieldDecisions).toEqual(fields);
  });

  it('an addition shows only its change-level decision', () => {
    expect(withDecision(added, 'deferred').decision).toBe('deferred');
    expect(withDecision(added, 'rejected', 'position').decision).toBe('pending');
  });
});

describe('threads of a discussion page', () => {
  const m = (id: string, threadId: string, isReply: boolean, over: Partial<EditorialMessage> = {}): EditorialMessage => ({
    id, threadId, changeId: null, body: id, rootBody: threadId, createdAt: '', resolved: false, isReply, ...over,
  });
  it('groups the flat list by thread in the order threads begin', () => {
    const threads = threadsOf([m('t1', 't1', false, { changeId: 'b' }), m('t2', 't2', false), m('r1', 't1', true, { changeId: 'b' })]);
    expect(threads.map((t) => [t.threadId, t.changeId, t.messages.map((x) => x.id)])).toEqual([['t1', 'b', ['t1', 'r1']], ['t2', null, ['t2']]]);
  });
});

describe('adopting a preview', () => {
  const preview = (id: string): MergeSimulation => ({
    simulationId: id, draftRevision: 7, targetRevision: 4, effectiveChangeIds: ['g', 'n'], autoIncludedChangeIds: ['n'], conflicts: [],
    attributeConflicts: [], structuralConflicts: [], mergedNodes: [], canApply: true, nodeIdMap: {},
  });
  const sel = buildSelection(cmp, panel((p) => toggleChange(p, 'g', true)));

  it('sends the preview it shows', async () => {
    const apply = vi.fn(async () => ({}));
    const simulate = vi.fn(async () => preview('other'));
    expect(await adopt(sel, preview('first'), { apply, simulate })).toEqual({ ok: true });
    expect(apply).toHaveBeenCalledWith({ type: 'ApplyEditorialChanges', data: { selection: sel, simulationId: 'first' } });
    expect(simulate).not.toHaveBeenCalled();
  });

  it('after a refusal hands back its sentence and a new preview of the same choice', async () => {
    const refusal = new ClientFailure('预览已变化，请重新查看后再采纳', { code: 'CONFLICT' });
    const apply = vi.fn(async () => {
      throw refusal;
    });
    const simulate = vi.fn(async () => preview('second'));
    const outcome = await adopt(sel, preview('first'), { apply, simulate });
    expect(outcome).toEqual({ ok: false, failure: refusal, preview: preview('second') });
    expect(simulate).toHaveBeenCalledWith(sel);
    // the next adoption carries the new preview's id
    await adopt(sel, (outcome as { preview: MergeSimulation }).preview, { apply, simulate });
    expect(apply).toHaveBeenLastCalledWith({ type: 'ApplyEditorialChanges', data: { selection: sel, simulationId: 'second' } });
  });

  it('keeps the sentence when the new preview cannot be made either', async () => {
    const outcome = await adopt(sel, preview('first'), {
      apply: async () => {
        throw new ClientFailure('方案已有修订，请重新查看并选择改动', { code: 'CONFLICT' });
      },
      simulate: async () => {
        throw new ClientFailure('方案已有修订，请重新查看并选择改动', { code: 'CONFLICT' });
      },
    });
    expect(outcome.ok).toBe(false);
    expect(outcome.ok === false && outcome.preview).toBeNull();
  });
});

describe('review texts', () => {
  const shown = [...REVIEW_LABELS(), ...REVIEW_TEXTS, TASK_WORKING, '拒绝', '暂缓', '恢复待定', '恢复节点', '确认移除', '解决', '重新打开', '撤回采纳', '采纳方案',
    '原画布已移除此内容', '移除此内容会影响关联内容', '一并移除', '移出成员'];
  it.each(['en', 'ja', 'ko'] as const)('%s translates every label and sentence of the review screens', (locale) => {
    for (const text of shown) expect(DICTIONARIES[locale].sentences[text], text).toBeTruthy();
  });
});

describe('review replies', () => {
  it('are read as the records they should be, and refused when they are not', () => {
    expect(checked(canvasComparison, cmp).changes.map((c) => c.id)).toEqual(['b', 'a', 'g', 'n']);
    const wrong = structuredClone(cmp) as unknown as { changes: { decision: string }[] };
    wrong.changes[0].decision = 'approved';
    expect(() => checked(canvasComparison, wrong)).toThrow(/changes\[0\]\.decision/);
    expect(() => checked(editorialDiscussion, { draftId: 'd', draftRevision: 1, cursor: 0, messages: [{ id: 'm' }], totalMessages: 1, eventCount: 1, nextOffset: null })).toThrow(/messages\[0\]\.threadId/);
    expect(() => checked(historyPage, [{ cursor: 1, commandId: 'c', draftId: '', changeCount: -1, createdAt: '', undone: false, compensated: false, isCompensation: false, nodeTypes: [] }])).toThrow(/changeCount/);
  });
});
