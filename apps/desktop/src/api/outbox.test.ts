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
