import { describe, expect, it } from 'vitest';
import type { DecisionEvent } from '../api/check';
import { type SequenceState, compareVersions, currentState, eventKinds, filterHistory, restorePreview } from './versions';

const st = (photoId: string, status: 'keep' | 'reject' | 'undecided' = 'undecided', rating = 0, note = '') => ({
  photoId,
  status,
  rating,
  note,
  bookMark: null,
});
const seq = (label: string, photoIds: string[], photos = photoIds.map((id) => st(id))): SequenceState => ({ label, photoIds, photos });

describe('restore preview', () => {
  it('finds nothing to change when the sequence is unchanged', () => {
    const v = seq('v1', ['a', 'b', 'c']);
    expect(restorePreview(v, seq('now', ['a', 'b', 'c']))).toEqual({ added: [], removed: [], moved: [], stateChanges: [] });
  });

  it('lists added, removed, moved and changed photos', () => {
    const v = seq('v1', ['a', 'b', 'c', 'd'], [st('a', 'keep'), st('b', 'undecided', 3), st('c'), st('d')]);
    const now = seq('now', ['b', 'a', 'e'], [st('a', 'keep'), st('b', 'undecided', 4), st('c', 'reject', 0, '暗'), st('e')]);
    expect(restorePreview(v, now)).toEqual({ added: ['c', 'd'], removed: ['e'], moved: ['a', 'b'], stateChanges: ['b', 'c'] });
  });

  it('leaves a photo imported later and outside the sequence alone', () => {
    const v = seq('v1', ['a', 'b']);
    const project = {
      sequence: ['a', 'b'],
      photos: ['a', 'b', 'late'].map((id) => ({ id, status: 'undecided' as const, rating: 0, note: '', bookMark: null })),
    };
    const p = restorePreview(v, currentState(project, '当前序列'));
    expect(p.added).toEqual([]);
    expect(p.removed).toEqual([]);
    expect(p.stateChanges).toEqual([]);
  });
});

describe('version comparison', () => {
  it('shows nothing between a version and itself', () => {
    const v = seq('v1', ['a', 'b'], [st('a', 'keep', 5, 'x'), st('b')]);
    expect(compareVersions(v, v)).toEqual({ added: [], removed: [], moved: [], changes: [] });
  });

  it('counts positions from 1 and lists judgement changes in order', () => {
    const a = seq('A', ['p', 'q', 'r'], [st('p', 'undecided', 1, 'n'), st('q'), st('r')]);
    const b = seq('B', ['q', 'r', 'p', 's'], [st('p', 'keep', 4, 'm'), st('q', 'undecided', 0, 'new'), st('s', 'keep')]);
    const cmp = compareVersions(a, b);
    expect(cmp.added).toEqual(['s']);
    expect(cmp.removed).toEqual([]);
    expect(cmp.moved).toEqual([
      { id: 'q', from: 2, to: 1 },
      { id: 'r', from: 3, to: 2 },
      { id: 'p', from: 1, to: 3 },
    ]);
    expect(cmp.changes).toEqual([
      { id: 'p', parts: [{ kind: 'status', from: 'undecided', to: 'keep' }, { kind: 'rating', from: 1, to: 4 }, { kind: 'note' }] },
      { id: 'q', parts: [{ kind: 'note' }] },
    ]);
  });
});

describe('history filter', () => {
  const ev = (id: string, actor: 'user' | 'system', kind: string, at: string): DecisionEvent => ({
    id,
    photoId: null,
    actor,
    kind,
    previousJson: null,
    nextJson: null,
    reason: null,
    contextJson: '{}',
    at,
  });
  const events = [
    ev('1', 'user', 'decision', '2026-01-01T10:00:00Z'),
    ev('2', 'system', 'import', '2026-01-03T10:00:00Z'),
    ev('3', 'user', 'draft_applied', '2026-01-02T10:00:00Z'),
    ev('4', 'system', 'draft_created', '2026-01-04T10:00:00Z'),
    ev('5', 'user', 'rating', '2026-01-05T10:00:00Z'),
  ];
  const ids = (list: DecisionEvent[]) => list.map((e) => e.id);

  it.each([
    [{ actor: 'all', kind: null, since: null }, ['5', '4', '2', '3', '1']],
    [{ actor: 'user', kind: null, since: null }, ['5', '3', '1']],
    [{ actor: 'system', kind: null, since: null }, ['4', '2']],
    [{ actor: 'agent', kind: null, since: null }, ['4', '3']],
    [{ actor: 'all', kind: 'decision', since: null }, ['1']],
    [{ actor: 'user', kind: 'import', since: null }, []],
    [{ actor: 'all', kind: null, since: '2026-01-03T10:00:00Z' }, ['5', '4', '2']],
  ] as const)('%j', (filter, want) => {
    expect(ids(filterHistory(events, filter))).toEqual(want);
  });

  it('lists every type present once', () => {
    expect(eventKinds(events)).toEqual(['decision', 'import', 'draft_applied', 'draft_created', 'rating']);
  });
});
