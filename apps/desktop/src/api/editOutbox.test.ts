import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, MemoryStore, failedEnvelope, okEnvelope, project, reject } from '../testing/fakes';
import { failure as failureOf } from '../testing/fakes';
import { Client, type GuiCommandRequest, KEPT_ROUNDS } from './client';
import { EDIT_KEY_PREFIX, EditOutbox, type KeptCommand, type KeptEdit, askBeforeLeaving, reloadByItself } from './editOutbox';
import type { ClientFailure } from './errors';

const KEY = `${EDIT_KEY_PREFIX}p`;
const decide: KeptCommand = { type: 'SetPhotoDecision', photoIds: ['p1'], status: 'reject' };
const rate: KeptCommand = { type: 'SetPhotoRating', photoIds: ['p2'], rating: 4 };

let shell: FakeShell;
let store: MemoryStore;
let client: Client;

const failure = (p: Promise<unknown>) => failureOf<ClientFailure>(p);
const stored = () => JSON.parse(store.getItem(KEY)!) as { schemaVersion: number; edits: KeptEdit[] };
const sent = () => shell.callsOf('execute_gui_command').map((c) => c.args.request as GuiCommandRequest);
const answerOk = (revision: number) => ({ request }: Record<string, unknown>) =>
  okEnvelope((request as GuiCommandRequest).commandId, project('p', revision), revision);
const answerFailed = (code: string, current: number | null = null) => ({ request }: Record<string, unknown>) =>
  failedEnvelope((request as GuiCommandRequest).commandId, code, '项目已在另一窗口更新，请重新加载后再操作', current);

/** A page that opened the project at `revision` (a new page on the same storage: a reload). */
async function openPage(revision: number) {
  client = new Client(shell, store);
  shell.on('get_project', () => project('p', revision));
  await client.projects.get('p');
}

beforeEach(async () => {
  shell = new FakeShell();
  store = new MemoryStore();
  await openPage(5);
});

describe('kept photo edits', () => {
  it('keeps an edit as its full request when typed, writes its revision before sending and drops it on the receipt', async () => {
    const edit = client.edits.keep('p', decide);
    expect(stored()).toEqual({
      schemaVersion: 1,
      edits: [{ commandId: edit.commandId, projectId: 'p', expectedProjectRevision: null, causationId: edit.commandId, idempotencyKey: edit.commandId, command: decide }],
    });
    let whileSending: KeptEdit[] = [];
    shell.on('execute_gui_command', (args) => {
      whileSending = stored().edits;
      return answerOk(6)(args);
    });
    const view = await client.projects.deliver('p', edit);
    expect(view.revision).toBe(6);
    expect(whileSending).toEqual([sent()[0]]);
    expect(sent()[0]).toMatchObject({ commandId: edit.commandId, idempotencyKey: edit.commandId, expectedProjectRevision: 5, command: decide });
    expect(store.getItem(KEY)).toBeNull();
  });

  it('keeps the edits of each project apart, in the order typed, and counts them for the status bar', () => {
    const outbox = new EditOutbox(store);
    let changes = 0;
    outbox.subscribe(() => changes++);
    const a = outbox.keep('p', decide);
    const b = outbox.keep('p', rate);
    outbox.keep('q', decide);
    expect(outbox.pending('p').map((e) => e.commandId)).toEqual([a.commandId, b.commandId]);
    expect([outbox.count('p'), outbox.count('q'), changes]).toEqual([2, 1, 3]);
    outbox.settle(a);
    expect(outbox.pending('p').map((e) => e.command)).toEqual([rate]);
    outbox.drop('q');
    expect(store.getItem(`${EDIT_KEY_PREFIX}q`)).toBeNull();
  });

  it('answers the status line the same list of kept edits until the outbox changes them, and then the new one', () => {
    const outbox = new EditOutbox(store);
    const none = outbox.kept('p');
    expect(none).toEqual([]);
    expect(outbox.kept('p')).toBe(none);
    const a = outbox.keep('p', decide);
    const one = outbox.kept('p');
    expect(one.map((e) => e.commandId)).toEqual([a.commandId]);
    expect(outbox.kept('p')).toBe(one);
    outbox.stamp(a, 5);
    const stamped = outbox.kept('p');
    expect(stamped).not.toBe(one);
    expect(stamped).toEqual(outbox.pending('p'));
    expect(stamped[0].expectedProjectRevision).toBe(5);
    outbox.keep('q', rate);
    expect(outbox.kept('p')).toEqual(stamped);
    outbox.settle(a);
    expect(outbox.kept('p')).toEqual([]);
  });

  it.each([
    ['not JSON', '{'],
    ['another schema', JSON.stringify({ schemaVersion: 2, edits: [] })],
  ])('reads nothing from a stored text that is %s', (_what, text) => {
    store.setItem(KEY, text);
    expect(client.edits.pending('p')).toEqual([]);
  });

  it('leaves out stored entries it could not send, and keeps the rest', () => {
    const good = client.edits.keep('p', rate);
    const entry = (over: Record<string, unknown>) => ({ ...good, ...over });
    store.setItem(KEY, JSON.stringify({
      schemaVersion: 1,
      edits: [
        entry({ projectId: 'q' }),
        entry({ commandId: '' }),
        entry({ expectedProjectRevision: -1 }),
        entry({ command: { type: 'ReorderSequence', orderedPhotoIds: [] } }),
        entry({ command: { ...rate, rating: 9 } }),
        entry({ photoName: 42 }),
        good,
      ],
    }));
    expect(client.edits.pending('p')).toEqual([good]);
  });

  it('keeps the name its photo had when typed for the status line, and never sends it', async () => {
    const edit = client.edits.keep('p', decide, 'IMG_2999.jpg');
    await openPage(5);
    const [kept] = client.edits.pending('p');
    expect(kept).toMatchObject({ commandId: edit.commandId, photoName: 'IMG_2999.jpg' });
    shell.on('execute_gui_command', answerOk(6));
    await client.projects.deliver('p', kept);
    expect(sent()).toHaveLength(1);
    expect(sent()[0]).not.toHaveProperty('photoName');
    expect(sent()[0]).toEqual({ commandId: edit.commandId, projectId: 'p', expectedProjectRevision: 5, causationId: edit.commandId, idempotencyKey: edit.commandId, command: decide });
  });

  it('sends what a closed page kept on the next load: the unsent ones on the current revision, the sent one unchanged', async () => {
    const sentBefore = client.edits.keep('p', decide);
    const unsent = client.edits.keep('p', rate);
    shell.on('execute_gui_command', reject(new Error('page closed')));
    await failure(client.projects.deliver('p', sentBefore));
    const first = sent()[0];
    expect(stored().edits.map((e) => e.expectedProjectRevision)).toEqual([5, null]);

    // the core had applied the first one: its repeat is answered with the stored receipt
    await openPage(6);
    const kept = client.edits.pending('p');
    expect(kept.map((e) => e.commandId)).toEqual([sentBefore.commandId, unsent.commandId]);
    shell.on('execute_gui_command', answerOk(6), answerOk(7));
    for (const edit of kept) await client.projects.deliver('p', edit);
    expect(sent().slice(2)).toEqual([first, { ...unsent, expectedProjectRevision: 6 }]);
    expect(store.getItem(KEY)).toBeNull();
  });

  it('makes a resend refused for a stale revision once more on the current revision, under the same ids', async () => {
    const edit = client.edits.keep('p', decide);
    shell.on('execute_gui_command', reject({ code: 'CORE_GONE', message: 'gone', retriable: true }));
    await failure(client.projects.deliver('p', edit));

    await openPage(5);
    const [kept] = client.edits.pending('p');
    let whileSending: KeptEdit[] = [];
    shell.on('get_project', () => project('p', 9));
    shell.on('execute_gui_command', answerFailed('REVISION_CONFLICT', 9), (args) => {
      whileSending = stored().edits;
      return answerOk(10)(args);
    });
    expect((await client.projects.deliver('p', kept)).revision).toBe(10);
    const [, resent, reissued] = sent();
    expect(resent.expectedProjectRevision).toBe(5);
    expect(reissued).toEqual({ ...resent, expectedProjectRevision: 9 });
    expect(whileSending.map((e) => e.expectedProjectRevision)).toEqual([9]);
    expect(store.getItem(KEY)).toBeNull();
  });

  it('makes an edit refused for a moved revision again on each newer revision under the same ids until it is applied', async () => {
    const edit = client.edits.keep('p', decide);
    // an import moves the revision between the sendings; the last refusal names no revision, so it is read
    shell.on('get_project', () => project('p', 12));
    shell.on('execute_gui_command', answerFailed('REVISION_CONFLICT', 8), answerFailed('REVISION_CONFLICT', 9), answerFailed('REVISION_CONFLICT'), answerOk(13));
    expect((await client.projects.deliver('p', edit)).revision).toBe(13);
    expect(sent().map((r) => r.expectedProjectRevision)).toEqual([5, 8, 9, 12]);
    expect(new Set(sent().map((r) => JSON.stringify([r.commandId, r.idempotencyKey, r.causationId, r.command]))).size).toBe(1);
    expect(store.getItem(KEY)).toBeNull();
  });

  it('keeps an edit whose revision moves on through every round of one sending, and applies it on the next', async () => {
    vi.useFakeTimers();
    try {
      const edit = client.edits.keep('p', rate);
      let revision = 5;
      shell.on('execute_gui_command', answerFailed('REVISION_CONFLICT', ++revision));
      shell.on('execute_gui_command', (args) => answerFailed('REVISION_CONFLICT', ++revision)(args));
      const sending = failure(client.projects.deliver('p', edit));
      await vi.runAllTimersAsync();
      const f = await sending;
      expect([f.code, sent().length]).toEqual(['REVISION_CONFLICT', KEPT_ROUNDS]);
      expect(stored().edits.map((e) => e.expectedProjectRevision)).toEqual([revision - 1]);
      shell.on('execute_gui_command', answerOk(revision + 1));
      expect((await client.projects.deliver('p', edit)).revision).toBe(revision + 1);
      expect(store.getItem(KEY)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['a call that failed twice without a code', reject(new Error('socket closed')), 2],
    ['a core that has gone', reject({ code: 'CORE_GONE', message: 'gone', retriable: true }), 1],
    ['a reply of the wrong shape', () => ({ ok: true }), 1],
  ])('keeps the edit after %s, and resends the same request', async (_what, answer, calls) => {
    const edit = client.edits.keep('p', rate);
    shell.on('execute_gui_command', answer);
    await failure(client.projects.deliver('p', edit));
    expect(sent()).toHaveLength(calls);
    expect(client.edits.has(edit)).toBe(true);
    shell.on('execute_gui_command', answerOk(6));
    await client.projects.deliver('p', edit);
    expect(sent()[calls]).toEqual(sent()[0]);
    expect(client.edits.has(edit)).toBe(false);
  });

  it.each([
    ['a refusal', answerFailed('VALIDATION_ERROR'), 'VALIDATION_ERROR'],
    ['a failure of the store', reject({ code: 'DATABASE', message: 'disk full', retriable: false }), 'DATABASE'],
  ])('drops the edit after %s and passes the failure on', async (_what, answer, code) => {
    const edit = client.edits.keep('p', rate);
    shell.on('execute_gui_command', answer);
    expect((await failure(client.projects.deliver('p', edit))).code).toBe(code);
    expect(store.getItem(KEY)).toBeNull();
  });

  it('takes a key the core reports as spent for an edit that landed: dropped, the view read again', async () => {
    const edit = client.edits.keep('p', rate);
    edit.expectedProjectRevision = 5;
    shell.on('get_project', () => project('p', 7));
    shell.on('execute_gui_command', answerFailed('IDEMPOTENCY_CONFLICT'));
    expect((await client.projects.deliver('p', edit)).revision).toBe(7);
    expect(store.getItem(KEY)).toBeNull();
  });

  it('still sends an edit the storage refused to keep', async () => {
    store.failWrites = true;
    const edit = client.edits.keep('p', decide);
    expect(client.edits.has(edit)).toBe(false);
    shell.on('execute_gui_command', answerOk(6));
    expect((await client.projects.deliver('p', edit)).revision).toBe(6);
    expect(sent()[0].idempotencyKey).toBe(edit.commandId);
  });

  it('hands each kept edit to one sending of the page at a time', () => {
    const typed = client.edits.keep('p', decide);
    expect([client.edits.claim(typed), client.edits.sending()]).toEqual([false, 1]);
    client.edits.release(typed);
    expect(client.edits.sending()).toBe(0);
    expect(client.edits.claim(typed)).toBe(true);
    const reloaded = new Client(shell, store);
    expect(reloaded.edits.claim(reloaded.edits.pending('p')[0])).toBe(true);
  });

  it('hands the kept edits nothing sends to the next look, each once, and never one being sent or answered', async () => {
    const typed = client.edits.keep('p', decide);
    const other = client.edits.keep('p', rate);
    client.edits.release(typed);
    client.edits.release(other);
    // a later page's one sending at its start gives up on them (the call failed), while the
    // project's workspace, opened meanwhile, left them to it: kept, and nothing sends them
    const next = new Client(shell, store);
    shell.on('get_project', () => project('p', 5));
    shell.on('execute_gui_command', answerFailed('CORE_GONE'));
    await next.sendKeptElsewhere(store as unknown as Storage, null);
    expect([next.edits.pending('p').length, next.edits.sending()]).toEqual([2, 0]);
    const cases: [string, () => void, string[]][] = [
      ['the look takes every one nothing sends', () => {}, [typed.commandId, other.commandId]],
      ['none again while they are being sent', () => {}, []],
      ['one answered is gone, one given up is taken again', () => {
        next.edits.settle(typed);
        next.edits.release(typed);
        next.edits.release(other);
      }, [other.commandId]],
    ];
    for (const [what, meanwhile, unsent] of cases) {
      meanwhile();
      expect(next.edits.unsent('p').map((e) => e.commandId), what).toEqual(unsent);
    }
  });

  it('asks before leaving while edits are kept, unless the page reloads by itself', () => {
    expect([askBeforeLeaving(0), askBeforeLeaving(2)]).toEqual([false, true]);
    let reloaded = false;
    reloadByItself(() => (reloaded = true));
    expect([reloaded, askBeforeLeaving(2)]).toEqual([true, false]);
  });

  it('drops the kept edits of a deleted project', async () => {
    client.edits.keep('p', decide);
    shell.on('delete_project', () => null);
    await client.projects.delete('p');
    expect(client.edits.count('p')).toBe(0);
  });
});

describe('what a closed window leaves', () => {
  it('lets the close wait until every kept edit is answered, and no longer than its bound', async () => {
    vi.useFakeTimers();
    try {
      const outbox = new EditOutbox(store);
      await expect(outbox.sent(1000)).resolves.toBe(true);
      const a = outbox.keep('p', decide);
      const b = outbox.keep('p', rate);
      const waiting = outbox.sent(1000);
      outbox.release(a);
      outbox.release(b);
      await expect(waiting).resolves.toBe(true);
      outbox.keep('p', decide);
      const bounded = outbox.sent(1000);
      vi.advanceTimersByTime(1000);
      await expect(bounded).resolves.toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('sends at the next start the kept edits of a project that is not opened, each once, on its revision', async () => {
    const earlier = new EditOutbox(store);
    earlier.keep('p', decide);
    earlier.keep('p', rate);
    const next = new Client(shell, store);
    shell.on('get_project', () => project('p', 7));
    let revision = 7;
    shell.on('execute_gui_command', ({ request }) => okEnvelope((request as GuiCommandRequest).commandId, project('p', ++revision), revision));
    await next.sendKeptElsewhere(store as unknown as Storage, 'other');
    expect(sent().map((r) => [r.command.type, r.expectedProjectRevision])).toEqual([['SetPhotoDecision', 7], ['SetPhotoRating', 8]]);
    expect(store.getItem(KEY)).toBeNull();
    expect(next.edits.sending()).toBe(0);
    // the open project's own workspace sends its edits itself
    new EditOutbox(store).keep('p', decide);
    await next.sendKeptElsewhere(store as unknown as Storage, 'p');
    expect(sent()).toHaveLength(2);
  });
});

