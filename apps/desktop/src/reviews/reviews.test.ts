import { beforeEach, describe, expect, it } from 'vitest';
import { Client } from '../api/client';
import { FakeShell, MemoryStore, failure } from '../testing/fakes';
import type { PublicationReviewPage } from './records';
import { commentReady, groupThreads, openThreadNames } from './threads';
import { observationLine } from './selection';

let shell: FakeShell;
let client: Client;
beforeEach(() => {
  shell = new FakeShell();
  client = new Client(shell, new MemoryStore());
});

const comment = (id: number, body: string) => ({ id, body, author: 'user:local-owner', createdAt: '2026-12-16T10:00:00Z' });
const page = (threads: unknown[]): PublicationReviewPage => ({
  open: threads.filter((x) => (x as { state: string }).state === 'open').length, publicationId: 'pub', revision: 4, threads,
} as PublicationReviewPage);

describe('publication review threads through the client', () => {
  it('reads, adds and resolves with the request forms the core reads', async () => {
    const reply = page([{ comments: [comment(1, '封面偏暗')], id: 't1', revision: 4, state: 'open' }]);
    shell.on('pub_review', () => reply).on('pub_review_write', () => reply);
    expect(await client.publications.review('p', 'pub')).toEqual(reply);
    await client.publications.addReview('p', 'pub', '封面偏暗');
    await client.publications.resolveReview('p', 'pub', 't1', true);
    await client.publications.resolveReview('p', 'pub', 't1', false);
    expect(shell.calls.map((c) => c.args)).toEqual([
      { projectId: 'p', publicationId: 'pub' },
      { projectId: 'p', publicationId: 'pub', request: { action: 'add', data: { body: '封面偏暗' } } },
      { projectId: 'p', publicationId: 'pub', request: { action: 'resolve', data: { thread_id: 't1', resolved: true } } },
      { projectId: 'p', publicationId: 'pub', request: { action: 'resolve', data: { thread_id: 't1', resolved: false } } },
    ]);
  });

  it.each([
    ['a thread state outside its values', { comments: [], id: 't1', revision: 4, state: 'closed' }],
    ['a comment without its author', { comments: [{ id: 1, body: 'x', createdAt: '' }], id: 't1', revision: 4, state: 'open' }],
    ['a revision given as text', { comments: [], id: 't1', revision: '4', state: 'open' }],
  ])('refuses a page with %s', async (_what, thread) => {
    shell.on('pub_review', () => page([thread]));
    expect((await failure(client.publications.review('p', 'pub'))).message).toBe('操作未完成，请重试。');
  });

  it('accepts a thread whose anchor has no revision', async () => {
    shell.on('pub_review', () => page([{ comments: [], id: 't1', revision: null, state: 'resolved' }]));
    expect((await client.publications.review('p', 'pub')).threads[0].revision).toBeNull();
  });
});

describe('grouping and naming threads', () => {
  const threads = page([
    { comments: [comment(5, '第二页留白太多，建议把这张换成横图，整体节奏更舒展一些')], id: 'b', revision: 3, state: 'resolved' },
    { comments: [comment(3, '<b>封面</b>偏暗'), comment(4, '同意')], id: 'a', revision: 4, state: 'open' },
    { comments: [], id: 'c', revision: null, state: 'open' },
  ]);
  it('puts open threads first, each group in the order the core gave', () => {
    const g = groupThreads(threads);
    expect([g.open.map((x) => x.id), g.resolved.map((x) => x.id)]).toEqual([['a', 'c'], ['b']]);
  });
  it('names the open threads by revision and the start of their first comment, as text', () => {
    expect(openThreadNames(threads, (r) => `v${r}`)).toEqual(['v4 「<b>封面</b>偏暗」']);
    const long = threads.threads[0].comments[0].body;
    const reopened = page([{ ...threads.threads[0], state: 'open' }]);
    expect(openThreadNames(reopened, (r) => `v${r}`)).toEqual([`v3 「${[...long].slice(0, 24).join('')}…」`]);
  });
  it.each([
    ['', false],
    [' \n ', false],
    ['好', true],
    ['字'.repeat(5000), true],
    [' ' + '字'.repeat(5000) + ' ', true],
    ['字'.repeat(5001), false],
    ['😀'.repeat(5000), true],
  ])('a comment %#: ready %s', (body, ready) => {
    expect(commentReady(body)).toBe(ready);
  });
});

describe('proposals and the selection revision context', () => {
  const proposal = {
    approvalNonce: 'n', author: 'user:local-owner', baseRevision: 7, createdAt: 'c', id: 'pr1',
    operations: [
      { op: 'move', operationId: 'o1', photoId: 'a', reason: '', toIndex: 0 },
      { op: 'remove', operationId: 'o2', photoId: 'b', reason: '重复', toIndex: null },
    ],
    revision: 1, state: 'draft', taskId: null, title: '换开头', updatedAt: 'u',
  };

  it('lists the proposals in the order given and refuses an unknown state', async () => {
    shell.on('get_proposals', () => ({ proposals: [proposal] }));
    expect(await client.proposals.query('p')).toEqual([proposal]);
    expect(shell.calls[0].args).toEqual({ projectId: 'p' });
    shell.on('get_proposals', () => ({ proposals: [{ ...proposal, state: 'approved' }] }));
    expect((await failure(client.proposals.query('p'))).message).toBe('操作未完成，请重试。');
  });

  it('reads a page at an offset, or null for a draft that revises nothing', async () => {
    const ctx = {
      draftId: 'd2', parent: { kind: 'selection', id: 'd1', revision: 2 }, parentTitle: '', parentSummary: '', parentState: 'pending',
      parentBaseRevision: 5, items: [{ photoId: 'a', photoHash: 'h', photoName: 'a.jpg', position: 0, action: 'keep', rationale: 'r', currentHashMatches: false, thumbnailPath: null }],
      feedback: [], reviews: [{ commandId: 'c', kind: 'apply', createdAt: '', photoIds: ['a'], photoNames: ['a.jpg'], partial: true }],
      observations: [], totalItems: 31, totalFeedback: 0, totalReviews: 1, totalObservations: 0, nextOffset: 30, hasEarlier: false,
    };
    shell.on('selection_revision_context', () => ctx, () => null);
    const got = await client.agent.selectionRevisionContext('p', 'd2', 30);
    expect(shell.calls[0].args).toEqual({ projectId: 'p', draftId: 'd2', offset: 30 });
    // a review stored without mode or undo state reads with them null
    expect(got?.reviews[0]).toMatchObject({ mode: null, undoneAtDelegation: null });
    expect(await client.agent.selectionRevisionContext('p', 'd2')).toBeNull();
    expect(shell.calls[1].args).toEqual({ projectId: 'p', draftId: 'd2', offset: 0 });
  });

  it('puts an observation on one line', () => {
    expect(observationLine({ photoName: 'a.jpg', photoId: 'a', visibleFacts: ['雪地', 1, '逆光'], interpretation: '安静' })).toBe('a.jpg · 雪地；逆光 · 安静');
    expect(observationLine({ photoName: '', photoId: 'a', visibleFacts: null, interpretation: '' })).toBe('a');
  });
});
