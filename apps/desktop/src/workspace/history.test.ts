import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DecisionEvent, EventChanges } from '../api/check';
import type { ProjectView } from '../api/client';
import { photo, project } from '../testing/fakes';
import { DETAIL_BATCH, DETAIL_GATHER_MS, EventDetails, type PhotoChange, changeText, changedNothing, historyEntries } from './history';

const event = (id: string, kind: string, photoId: string | null = null): DecisionEvent => ({
  id,
  photoId,
  actor: kind === 'import' ? 'system' : 'user',
  kind,
  previousJson: null,
  nextJson: null,
  reason: null,
  contextJson: '{}',
  at: `2024-05-01T10:00:${id.padStart(2, '0')}+00:00`,
});

describe('history entries', () => {
  it('joins back-to-back imports and gives each other event what was read of it', () => {
    const events = [event('9', 'rating', 'a'), event('8', 'import', 'c'), event('7', 'import', 'b'), event('6', 'sidecar_apply'), event('5', 'import', 'a'), event('4', 'decision', 'a')];
    const details = new Map([
      ['9', { changes: [{ photoId: 'a', member: 'rating' as const, before: 0, after: 4 }], photoCount: null }],
      ['6', { changes: null, photoCount: 3 }],
    ]);
    expect(historyEntries(events, details)).toEqual([
      { kind: 'event', event: events[0], changes: [{ photoId: 'a', member: 'rating', before: 0, after: 4 }], applied: null },
      { kind: 'import', id: '8', at: events[2].at, photoIds: ['b', 'c'] },
      { kind: 'event', event: events[3], changes: null, applied: 3 },
      { kind: 'import', id: '5', at: events[4].at, photoIds: ['a'] },
      // not read yet: no changes
      { kind: 'event', event: events[5], changes: null, applied: null },
    ]);
  });
});

describe('reading what events changed', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const reply = (ids: string[]): EventChanges[] => ids.map((eventId) => ({ eventId, changes: [], photoCount: null }));

  it('gathers the entries that came into view, asks each once, in batches, and keeps the answers', async () => {
    const read = vi.fn(async (ids: string[]) => reply(ids));
    const changed = vi.fn();
    const details = new EventDetails(read, changed, () => {});
    const many = Array.from({ length: DETAIL_BATCH + 5 }, (_, i) => `e${i}`);
    details.want(many.slice(0, 10));
    details.want(many);
    expect(read).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    expect(read.mock.calls.map(([ids]) => ids.length)).toEqual([DETAIL_BATCH, 5]);
    expect(new Set(read.mock.calls.flatMap(([ids]) => ids)).size).toBe(many.length);
    expect(changed).toHaveBeenCalledTimes(2);
    expect(details.details.get('e3')).toEqual({ changes: [], photoCount: null });
    // what was read is not asked again
    details.want(['e3', 'e4', 'new']);
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    expect(read).toHaveBeenCalledTimes(3);
    expect(read.mock.calls[2][0]).toEqual(['new']);
  });

  it('does not ask twice while a read is on its way, and asks again after a failed one', async () => {
    let fail = true;
    const pending: (() => void)[] = [];
    const read = vi.fn(
      (ids: string[]) =>
        new Promise<EventChanges[]>((resolve, reject) => pending.push(() => (fail ? reject(new Error('gone')) : resolve(reply(ids))))),
    );
    const failed = vi.fn();
    const details = new EventDetails(read, () => {}, failed);
    details.want(['a']);
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    details.want(['a']);
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    expect(read).toHaveBeenCalledTimes(1);
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed).toHaveBeenCalledTimes(1);
    fail = false;
    details.want(['a']);
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    expect(read).toHaveBeenCalledTimes(2);
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(details.details.has('a')).toBe(true);
  });

  it('neither asks nor tells once stopped', async () => {
    let resolve: (r: EventChanges[]) => void = () => {};
    const read = vi.fn((_ids: string[]) => new Promise<EventChanges[]>((r) => (resolve = r)));
    const changed = vi.fn();
    const details = new EventDetails(read, changed, () => {});
    details.want(['a']);
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    details.want(['b']);
    details.stop();
    resolve(reply(['a']));
    await vi.advanceTimersByTimeAsync(DETAIL_GATHER_MS);
    expect(read).toHaveBeenCalledTimes(1);
    expect(changed).not.toHaveBeenCalled();
  });
});

describe('what a change was', () => {
  const rated = (photoId: string, before: number, after: number) => ({ photoId, member: 'rating' as const, before, after });
  const names = (id: string) => `${id}.jpg`;
  it.each<[string, PhotoChange[], boolean, string]>([
    ['a batch that gave every photo the same stars names them, whatever each had', [rated('a', 0, 3), rated('b', 5, 3), rated('c', 1, 3)], false, ' · 3 星 · 3 张照片'],
    ['made again, it names the stars without the befores that differed', [rated('a', 0, 3), rated('b', 5, 3)], true, ' · 3 星 · 2 张照片'],
    ['undone with one value before, both values', [rated('a', 0, 3), rated('b', 0, 3)], true, ' · 无评分 → 3 星 · 2 张照片'],
    ['an undo that gave the photos back their own stars', [rated('a', 3, 0), rated('b', 3, 1)], true, ' · 其他更改 · 2 张照片'],
    ['one photo by name', [{ photoId: 'a', member: 'status', before: 'undecided', after: 'keep' }], false, ' · 保留 · a.jpg'],
    ['nothing', [], false, ''],
  ])('%s', (_name, changes, both, text) => {
    expect(changeText(changes, both, (zh) => zh, names)).toBe(text);
  });
});

describe('an undo or redo that changed nothing', () => {
  const view = (over: Record<string, unknown> = {}) => project('p', 5, over) as unknown as ProjectView;
  const two = [photo('p1', 1, { status: 'keep', rating: 3 }), photo('p2', 2)];
  const before = view({ photos: two, sequence: ['p1'] });
  const version = { id: 'v1', label: 'A', photoCount: 1, createdAt: 't' };
  it.each([
    ['the same edits at a new revision', view({ photos: two.map((p) => ({ ...p })), sequence: ['p1'], revision: 6 }), true],
    ['a decision', view({ photos: [{ ...two[0], status: 'reject' }, two[1]], sequence: ['p1'] }), false],
    ['a rating', view({ photos: [{ ...two[0], rating: 0 }, two[1]], sequence: ['p1'] }), false],
    ['a book mark', view({ photos: [two[0], { ...two[1], bookMark: 'full' }], sequence: ['p1'] }), false],
    ['a note', view({ photos: [two[0], { ...two[1], note: '雪' }], sequence: ['p1'] }), false],
    ['the sequence', view({ photos: two, sequence: [] }), false],
    ['a saved version', view({ photos: two, sequence: ['p1'], versions: [version] }), false],
    ['the title', view({ photos: two, sequence: ['p1'], title: 'Spring' }), false],
    ['a photo more', view({ photos: [...two, photo('p3', 3)], sequence: ['p1'] }), false],
    ['another photo in place of one', view({ photos: [two[0], photo('p9', 2)], sequence: ['p1'] }), false],
    ['a view still being read', { ...view({ photos: two, sequence: ['p1'] }), loading: { photoCount: 2, eventCount: 0, counts: {} } } as unknown as ProjectView, false],
  ])('%s', (_what, after, nothing) => {
    expect(changedNothing(before, after)).toBe(nothing);
  });
});
