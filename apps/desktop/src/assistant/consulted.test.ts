import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { DICTIONARIES, makeTranslate } from '../i18n/dictionaries';
import { AgentTaskConsulted } from './AgentTaskConsulted';
import { AppContext, type AppContextValue } from '../app/context';
import { answersNewest, initialForm, startSource } from './agent';
import { CONSULTED_SENTENCES, consultedRows, continuationOf, lineageRows, revisableDrafts } from './consulted';

// Records as the projection lists them: one of each shape, then memories in three states.
const references = [
  { kind: 'context', label: 'board', section: 'board', version: 3, visualEvidence: false },
  { citationId: 'k1', kind: 'knowledge', label: '光线', license: '自有', matchReason: '光', passage: '逆光', sha256: 's', source: '笔记', version: '2' },
  { citationId: 'c9', kind: 'knowledge', label: '云端', matchReason: null, reviewStatus: 'imported', summaryOnly: true, visualEvidence: false },
  { citationId: 'e1', disputed: true, institution: '馆', kind: 'knowledge', label: '甲', matchReason: 'm', passage: '说法', reviewStatus: 'disputed', source: 'https://a', visualEvidence: false },
  { citationId: 'e2', detailError: { code: 'X' }, kind: 'knowledge', label: '', matchReason: null, reviewStatus: null, source: null, visualEvidence: false },
  { kind: 'memory', label: 'creative_memory', memoryDisabled: false, memoryId: 7, memoryStatus: 'confirmed', memoryTextVersion: 'verified', passage: '偏暖', retrievals: 1, rounds: 0, visualEvidence: false },
  { kind: 'memory', label: 'creative_memory', memoryDisabled: true, memoryId: 8, memoryStatus: 'confirmed', memoryTextVersion: 'changed', passage: null, rounds: 2, visualEvidence: false },
  { kind: 'memory', label: 'creative_memory', memoryDisabled: null, memoryId: 9, memoryStatus: null, memoryTextVersion: 'source_unavailable', passage: null, rounds: 1, visualEvidence: false },
  { kind: 'other' },
  'not a record',
];

describe('what a task consulted', () => {
  it('reads every shape into a row, in the order listed, leaving unknown shapes out', () => {
    const rows = consultedRows({ creativeReferences: references });
    expect(rows.map((r) => [r.kind, r.title, r.detail, r.source, r.notes.map((n) => n.text)])).toEqual([
      ['context', 'board', null, null, ['第 {revision} 版']],
      ['knowledge', '光线', '逆光', '笔记', ['第 {revision} 版']],
      ['knowledge', '云端', null, null, ['仅摘要', '未经核实']],
      ['knowledge', '甲', '说法', 'https://a · 馆', ['有争议']],
      ['knowledge', 'e2', null, null, ['没有取得来源']],
      ['memory', '偏暖', null, null, ['检索 {count} 次']],
      ['memory', '#8', null, null, ['读取后这条记忆已修改', '已停用', '模型读取 {count} 次']],
      ['memory', '#9', null, null, ['这条记忆已不可用', '模型读取 {count} 次']],
    ]);
    expect(rows[0].notes[0].vars).toEqual({ revision: 3 });
    expect(consultedRows({})).toEqual([]);
    expect(consultedRows({ creativeReferences: 'none' })).toEqual([]);
  });

  it('reads the lineage and the continuation, passing over malformed records', () => {
    const lineage = [
      { childId: 'd2', createdAt: 't', kind: 'selection', parent: { id: 'd1', kind: 'selection', revision: 4 }, parentSnapshotSha256: 'h', parentTaskId: 't0', reason: '换开场' },
      { childId: 'b2', parent: { id: 'b1', kind: 'board', revision: 2.5 } },
      { childId: '', parent: { id: 'b1', kind: 'board', revision: 2 } },
      { childId: 'x', parent: { id: 'b1', kind: 'page', revision: 2 } },
      null,
    ];
    expect(lineageRows({ draftLineage: lineage })).toEqual([{ childId: 'd2', parent: { kind: 'selection', id: 'd1', revision: 4 }, reason: '换开场' }]);
    expect(continuationOf({ continuation: { parentTaskId: 't0', reference: { id: 'd1', kind: 'selection', revision: 4 }, snapshotSha256: 'h' } }))
      .toEqual({ reference: { kind: 'selection', id: 'd1', revision: 4 }, parentTaskId: 't0' });
    expect(continuationOf({ continuation: { parentTaskId: null, reference: { id: 'b1', kind: 'board', revision: 1 } } })?.parentTaskId).toBeNull();
    expect(continuationOf({ continuation: null })).toBeNull();
    expect(continuationOf({ continuation: { reference: ['board', 'b1', 1] } })).toBeNull();
  });

  it('offers the selection drafts and draft boards of the task itself, each at its current revision', () => {
    const drafts = [
      { id: 'd1', taskId: 't1', title: '方案一', revision: 3 },
      { id: 'd2', taskId: 'other', title: '别的', revision: 1 },
      { id: 'd3', taskId: 't1', revision: 'x' },
    ];
    const boardDrafts = [{ id: 'b1', title: '画布', revision: 5, state: 'draft' }, { title: 'no id', revision: 1 }];
    expect(revisableDrafts({ id: 't1', boardDrafts }, drafts)).toEqual([
      { reference: { kind: 'selection', id: 'd1', revision: 3 }, title: '方案一' },
      { reference: { kind: 'board', id: 'b1', revision: 5 }, title: '画布' },
    ]);
    expect(revisableDrafts({ id: 't1' }, null)).toEqual([]);
  });

  it('continuing a draft sends its reference instead of the source board and does not answer a waiting task', () => {
    const reference = { kind: 'selection' as const, id: 'd1', revision: 3 };
    const plain = initialForm();
    expect(plain.continuation).toBeNull();
    expect(startSource(plain, { boardId: 'b', revision: 1, selectedNodeIds: [] })).toEqual({
      sourceBoard: { boardId: 'b', revision: 1, selectedNodeIds: [] },
      continuation: null,
    });
    expect(startSource({ ...plain, continuation: reference }, { boardId: 'b' })).toEqual({ sourceBoard: null, continuation: reference });
    expect(answersNewest('needs_input', plain)).toBe(true);
    expect(answersNewest('needs_input', { ...plain, continuation: reference })).toBe(false);
    expect(answersNewest('review_ready', plain)).toBe(false);
  });

  it.each(['en', 'ja', 'ko'] as const)('%s has every fixed sentence of these rows', (locale) => {
    for (const s of CONSULTED_SENTENCES) expect(DICTIONARIES[locale].sentences[s], s).toBeTruthy();
  });

  it('shows record texts as text, translated notes beside them, and revises the chosen draft', () => {
    const context = { t: makeTranslate('en'), locale: 'en' } as unknown as AppContextValue;
    const task = {
      id: 't1',
      creativeReferences: [{ citationId: 'e1', kind: 'knowledge', label: '<img src=x onerror=alert(1)>', passage: null, reviewStatus: 'imported', visualEvidence: false }],
      continuation: { parentTaskId: 't0', reference: { id: 'd0', kind: 'selection', revision: 2 }, snapshotSha256: 'h' },
      draftLineage: [{ childId: 'd1', kind: 'selection', parent: { id: 'd0', kind: 'selection', revision: 2 }, reason: '<b>换</b>' }],
    };
    const html = renderToStaticMarkup(
      createElement(AppContext.Provider, { value: context },
        createElement(AgentTaskConsulted, { task, drafts: [{ id: 'd1', taskId: 't1', title: '新', revision: 1 }],
          titles: new Map([['d0', '冬<i>日</i>'], ['d1', '新']]), continuing: { kind: 'selection', id: 'd1', revision: 1 }, onRevise: () => {} })),
    );
    expect(html).not.toContain('<img');
    expect(html).not.toContain('<b>');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('not verified');
    expect(html).toContain('Continues');
    // drafts are named by their titles (as text), never by their ids
    expect(html).toContain('Selection draft「冬&lt;i&gt;日&lt;/i&gt;」 · Revision 2');
    expect(html).toContain('new draft「新」');
    expect(html).not.toMatch(/>[^<]*\bd[01]\b/);
    expect(html).toMatch(/aria-pressed="true"[^>]*>Revise this draft · 新/);
  });
});
