import { beforeEach, describe, expect, it } from 'vitest';
import { FakeShell, MemoryStore, reject } from '../testing/fakes';
import { failure as failureOf } from '../testing/fakes';
import type { ClientFailure } from './errors';
import { CANVAS_AREA, Outbox, type OutboxRequest, PUBLICATION_AREA } from './outbox';

const KEY = 'halvesta.canvas.pending.v3.b1';
let shell: FakeShell;
let store: MemoryStore;
let outbox: Outbox;

const receiptFor = (args: Record<string, unknown>, revision: number) => {
  const r = args.request as OutboxRequest;
  return { commandId: r.commandId, projectId: r.projectId, boardId: r.boardId, baseRevision: r.baseRevision, revision, changed: true, results: [] };
};

const failure = (p: Promise<unknown>) => failureOf<ClientFailure>(p);

const make = () => new Outbox(CANVAS_AREA, store, shell.invoke);
const move = { type: 'MoveNode', data: { nodeId: 'n1', x: 10, y: 20 } };

beforeEach(() => {
  shell = new FakeShell();
  store = new MemoryStore();
  outbox = make();
  outbox.see('b1', 4);
});

describe('canvas outbox', () => {
  it('stores the request before sending, removes it on the receipt and remembers the new revision', async () => {
    let storedWhileSending: string | null = null;
    shell.on('canvas_execute', (args) => {
      storedWhileSending = store.getItem(KEY);
      return receiptFor(args, 5);
    });
    await outbox.execute('p', 'b1', [move, move]);
    const sent = shell.calls[0].args.request as OutboxRequest;
    expect(JSON.parse(storedWhileSending!)).toEqual(sent);
    expect(sent).toMatchObject({ schemaVersion: 3, projectId: 'p', boardId: 'b1', baseRevision: 4 });
    expect(sent.idempotencyKey).toBe(sent.commandId);
    expect(new Set(sent.operations.map((o) => o.opId)).size).toBe(2);
    expect(store.getItem(KEY)).toBeNull();
    expect(outbox.revisionOf('b1')).toBe(5);
  });

  it('keeps an unconfirmed request across a restart and confirms it with the same ids', async () => {
    shell.on('canvas_execute', reject(new Error('timed out')), (args) => receiptFor(args, 5));
    const f = await failure(outbox.execute('p', 'b1', [move]));
    expect([f.message, f.code]).toEqual(['尚未确认画布操作结果，请点击“确认上次操作”。', 'CANVAS_PENDING']);
    expect(store.getItem(KEY)).not.toBeNull();

    const second = await failure(outbox.execute('p', 'b1', [move]));
    expect([second.message, second.code]).toEqual(['上次画布操作尚未确认，请先点击“确认上次操作”。', 'CANVAS_PENDING']);
    expect(shell.calls).toHaveLength(1);

    const restarted = make();
    const receipt = await restarted.confirm('p', 'b1');
    expect(receipt?.revision).toBe(5);
    expect(shell.calls[1].args).toEqual(shell.calls[0].args);
    expect(store.getItem(KEY)).toBeNull();
  });

  it.each(['REVISION_CONFLICT', 'VALIDATION_ERROR', 'INVALID_INPUT', 'NOT_FOUND', 'PERMISSION_DENIED', 'AUTHORITY_MISMATCH', 'CONFLICT', 'IDEMPOTENCY_CONFLICT', 'ASSET_NOT_FOUND'])(
    'drops the entry and passes %s on',
    async (code) => {
      shell.on('canvas_execute', reject({ code, message: '画布已更新', retriable: code === 'REVISION_CONFLICT' }));
      const f = await failure(outbox.execute('p', 'b1', [move]));
      expect([f.message, f.code]).toEqual(['画布已更新', code]);
      expect(store.getItem(KEY)).toBeNull();
    },
  );

  it('keeps the entry on any other coded failure and on a receipt that does not match', async () => {
    shell.on('canvas_execute', reject({ code: 'DATABASE', message: 'busy', retriable: true }));
    expect((await failure(outbox.execute('p', 'b1', [move]))).code).toBe('CANVAS_PENDING');
    expect(store.getItem(KEY)).not.toBeNull();
    store.removeItem(KEY);
    shell.on('canvas_execute', () => ({ commandId: 'c' }));
    expect((await failure(outbox.execute('p', 'b1', [move]))).code).toBe('CANVAS_PENDING');
    expect(store.getItem(KEY)).not.toBeNull();
  });

  it('sends nothing for an unknown board, an invalid request or a request it could not store', async () => {
    expect((await failure(outbox.execute('p', 'nope', [move]))).message).toBe('请重新打开画布后再操作。');
    expect((await failure(outbox.execute('p', 'b1', []))).message).toBe('这次操作未能保存，请重新打开画布后重试。');
    store.failWrites = true;
    expect((await failure(outbox.execute('p', 'b1', [move]))).message).toBe('无法保存这次画布操作，请检查可用存储空间后重试。');
    expect(shell.calls).toHaveLength(0);
    expect(store.data.size).toBe(0);
  });

  it('refuses to confirm an unreadable entry or one of another project', async () => {
    store.setItem(KEY, '{not json');
    expect((await failure(outbox.confirm('p', 'b1'))).message).toBe('无法读取上次画布操作，请重新打开画布后检查。');
    const foreign = { schemaVersion: 3, commandId: 'c', idempotencyKey: 'c', projectId: 'other', boardId: 'b1', baseRevision: 1, operations: [{ opId: 'o', action: move }] };
    store.setItem(KEY, JSON.stringify(foreign));
    expect((await failure(outbox.confirm('p', 'b1'))).message).toBe('这次操作不属于当前项目。');
    expect(shell.calls).toHaveLength(0);
    expect(await outbox.confirm('p', 'b2')).toBeNull();
  });

  it('sends one request per board at a time', async () => {
    let release!: (v: unknown) => void;
    shell.on('canvas_execute', () => new Promise((r) => (release = r)));
    const first = outbox.execute('p', 'b1', [move]);
    await Promise.resolve();
    expect((await failure(outbox.confirm('p', 'b1'))).message).toBe('正在确认画布操作，请稍候。');
    release(receiptFor(shell.calls[0].args, 5));
    await expect(first).resolves.toMatchObject({ revision: 5 });
    expect(shell.calls).toHaveLength(1);
  });
});

describe('canvas commands the core refused or held back', () => {
  const REFUSED = 'halvesta.canvas.refused.v1.b1';
  const note = { type: 'AddAnnotation', data: { boardId: 'b1', x: 1, y: 2, body: '这张偏暗' } };
  const conflict = reject({ code: 'REVISION_CONFLICT', message: '画布已更新，请刷新后重新操作', retriable: true, currentRevision: 6 });
  const sentActions = (i: number) => (shell.calls[i].args.request as OutboxRequest).operations.map((o) => o.action);

  it('keeps a command refused for a newer revision and sends it again, as a new command, on the newest revision read', async () => {
    shell.on('canvas_execute', conflict, (args) => receiptFor(args, 8));
    expect((await failure(outbox.execute('p', 'b1', [move, note]))).code).toBe('REVISION_CONFLICT');
    expect(store.getItem(KEY)).toBeNull();
    // kept over a restart of the page, for this project only
    const restarted = make();
    expect(restarted.refused('p', 'b1')).toEqual({ projectId: 'p', actions: [move, note], code: 'REVISION_CONFLICT' });
    expect(restarted.refused('other', 'b1')).toBeNull();
    restarted.see('b1', 7);
    await expect(restarted.retryRefused('p', 'b1')).resolves.toMatchObject({ revision: 8 });
    const [first, again] = shell.calls.map((c) => c.args.request as OutboxRequest);
    expect(again.baseRevision).toBe(7);
    expect(again.commandId).not.toBe(first.commandId);
    expect(sentActions(1)).toEqual([move, note]);
    expect(store.getItem(REFUSED)).toBeNull();
  });

  it('keeps it anew when the retry is refused again, and gives it up on request', async () => {
    shell.on('canvas_execute', conflict);
    await failure(outbox.execute('p', 'b1', [note]));
    await failure(outbox.retryRefused('p', 'b1'));
    expect(outbox.refused('p', 'b1')?.actions).toEqual([note]);
    outbox.dropRefused('b1');
    expect(outbox.refused('p', 'b1')).toBeNull();
    expect(await outbox.retryRefused('p', 'b1')).toBeNull();
  });

  it('keeps no refused undo, redo or adoption: they mean something only on their own revision', async () => {
    shell.on('canvas_execute', conflict);
    for (const type of ['Undo', 'Redo', 'AdoptBoard']) await failure(outbox.execute('p', 'b1', [{ type, data: { boardId: 'b1' } }]));
    expect(store.getItem(REFUSED)).toBeNull();
  });

  it('holds what is made behind an unconfirmed command and sends it, in order, once that one is confirmed', async () => {
    shell.on('canvas_execute', reject(new Error('core gone')), (args) => receiptFor(args, 5), (args) => receiptFor(args, 6));
    await failure(outbox.execute('p', 'b1', [move]));
    const held = await failure(outbox.execute('p', 'b1', [note]));
    expect(held.code).toBe('CANVAS_PENDING');
    await failure(outbox.execute('p', 'b1', [move]));
    expect(outbox.refused('p', 'b1')).toMatchObject({ actions: [note, move], code: 'CANVAS_PENDING' });
    // a retry while the first waits sends nothing and doubles nothing
    expect((await failure(outbox.retryRefused('p', 'b1'))).code).toBe('CANVAS_PENDING');
    expect(outbox.refused('p', 'b1')?.actions).toHaveLength(2);

    await expect(make().confirm('p', 'b1')).resolves.toMatchObject({ revision: 5 });
    expect(shell.calls).toHaveLength(3);
    expect(sentActions(2)).toEqual([note, move]);
    expect((shell.calls[2].args.request as OutboxRequest).baseRevision).toBe(5);
    expect(store.getItem(KEY)).toBeNull();
    expect(store.getItem(REFUSED)).toBeNull();
  });

  it('puts the unconfirmed command before what waited behind it when the core refuses it for a newer revision', async () => {
    shell.on('canvas_execute', reject(new Error('core gone')), conflict);
    await failure(outbox.execute('p', 'b1', [move]));
    await failure(outbox.execute('p', 'b1', [note]));
    expect((await failure(outbox.confirm('p', 'b1'))).code).toBe('REVISION_CONFLICT');
    expect(outbox.refused('p', 'b1')).toEqual({ projectId: 'p', actions: [move, note], code: 'REVISION_CONFLICT' });
  });

  it('tells each receipt, so the other tabs of the page follow', async () => {
    const told: number[] = [];
    const telling = new Outbox(CANVAS_AREA, store, shell.invoke, (r) => told.push(r.revision));
    telling.see('b1', 4);
    shell.on('canvas_execute', (args) => receiptFor(args, 5));
    await telling.execute('p', 'b1', [move]);
    expect(told).toEqual([5]);
  });
});

describe('publication outbox', () => {
  it('uses its own key, command and pending code', async () => {
    const pubs = new Outbox(PUBLICATION_AREA, store, shell.invoke);
    shell.on('pub_execute', reject(new Error('lost')));
    const f = await failure(pubs.execute('p', 'pub1', [{ type: 'AddPage', data: {} }], 0));
    expect(f.code).toBe('PUBLICATION_PENDING');
    const stored = JSON.parse(store.getItem('halvesta.publication.pending.v3.pub1')!);
    expect(stored).toMatchObject({ publicationId: 'pub1', baseRevision: 0 });
    expect(shell.calls[0].cmd).toBe('pub_execute');
  });
});
