import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, MemoryStore, failedEnvelope, okEnvelope, photo, project, reject } from '../testing/fakes';
import { failure as failureOf } from '../testing/fakes';
import { Client } from './client';
import type { ClientFailure } from './errors';

let shell: FakeShell;
let client: Client;

const failure = (p: Promise<unknown>) => failureOf<ClientFailure>(p);

const requestOf = (i: number) => shell.callsOf('execute_gui_command')[i].args.request as Record<string, unknown>;

beforeEach(() => {
  shell = new FakeShell();
  client = new Client(shell, new MemoryStore());
});

async function open(revision = 5, over: Record<string, unknown> = {}) {
  shell.on('get_project', () => project('p', revision, over));
  return client.projects.get('p');
}

describe('reading projects', () => {
  it('adds display sources to every photo and caches the view', async () => {
    const view = await open();
    expect(shell.calls[0]).toEqual({ cmd: 'get_project', args: { projectId: 'p', compact: true } });
    expect(view.photos[0].thumbSrc).toBe(shell.convertFileSrc('/cache/p1-thumb.jpg'));
    expect(client.views.get('p')?.revision).toBe(5);
  });

  it.each([
    ['a rating above 5', { photos: [photo('p1', 1, { rating: 7 })] }],
    ['an unknown status', { photos: [photo('p1', 1, { status: 'maybe' })] }],
    ['a short content digest', { photos: [photo('p1', 1, { contentSha256: 'abc' })] }],
    ['a book mark outside its values', { photos: [photo('p1', 1, { bookMark: 'half' })] }],
    ['a missing history', { history: undefined }],
    ['a revision given as text', { revision: '5' }],
  ])('refuses a view with %s and shows the fallback sentence', async (_what, over) => {
    shell.on('get_project', () => project('p', 5, over));
    const f = await failure(client.projects.get('p'));
    expect(f.message).toBe('操作未完成，请重试。');
    expect(f.fromCheck).toBe(true);
    expect(client.views.has('p')).toBe(false);
  });

  it('keeps the photo objects an edit did not change, so only the changed tile renders again', async () => {
    const before = await open(5, { photos: [photo('p1', 1), photo('p2', 2), photo('p3', 3)] });
    shell.on('execute_gui_command', ({ request }) =>
      okEnvelope((request as { commandId: string }).commandId, project('p', 6, { photos: [photo('p1', 1), photo('p2', 2, { rating: 4 }), photo('p3', 3, { status: 'keep' })] }), 6),
    );
    const after = (await client.projects.execute('p', { type: 'SetPhotoRating', photoIds: ['p2'], rating: 4 })).view;
    expect(after.photos.map((p, i) => p === before.photos[i])).toEqual([true, false, false]);
    expect([after.photos[1].rating, after.photos[1].thumbSrc, after.photos[2].status]).toEqual([4, shell.convertFileSrc('/cache/p2-thumb.jpg'), 'keep']);
  });

  it('keeps the newer cached view when an older read answers after a later edit', async () => {
    await open(5);
    shell.on('execute_gui_command', ({ request }) => okEnvelope((request as { commandId: string }).commandId, project('p', 6, { title: 'edited' }), 6));
    await client.projects.execute('p', { type: 'UpdateProject', title: 'edited', brief: '' });
    shell.on('get_project', () => project('p', 5, { title: 'stale' }), () => project('p', 6, { title: 'same revision, read again' }));
    const stale = await client.projects.get('p');
    expect([stale.revision, stale.title, client.views.get('p')?.title]).toEqual([6, 'edited', 'edited']);
    expect((await client.projects.get('p')).title).toBe('same revision, read again');
  });

  it('passes a coded rejection on with its sentence and code', async () => {
    shell.on('list_projects', reject({ code: 'DATABASE', message: '本地数据库操作失败：FOREIGN KEY', retriable: true }));
    const f = await failure(client.projects.list());
    expect([f.message, f.code]).toEqual(['无法保存更改，请重试。', 'DATABASE']);
    shell.on('get_project', reject({ code: 'NOT_FOUND', message: '项目不存在或已归档', retriable: false }));
    expect((await failure(client.projects.get('x'))).message).toBe('项目不存在或已归档');
  });
});

describe('the project list and the relink', () => {
  it('lists what the browser shows, with addresses for the covers, and leaves the cached views alone', async () => {
    const summary = { id: 'p', archived: false, title: 'Winter walk', brief: '', revision: 5, updatedAt: 't', tags: ['a'],
      photoCount: 50000, keptCount: 12, sequenceCount: 3, covers: [{ id: 'p1', thumbnailPath: '/cache/p1-thumb.jpg' }] };
    shell.on('list_projects', () => [summary]);
    const [card] = await client.projects.list(true);
    expect(shell.calls[0]).toEqual({ cmd: 'list_projects', args: { archived: true, reply: 'summary' } });
    expect(card).toEqual({ ...summary, covers: [{ id: 'p1', thumbSrc: shell.convertFileSrc('/cache/p1-thumb.jpg') }] });
    expect(client.views.has('p')).toBe(false);
  });

  const relinked = photo('p2', 2, { originalPath: '/moved/p2.jpg' });
  const event = { id: 'e1', photoId: 'p2', actor: 'system', kind: 'relink', previousJson: null, nextJson: null, reason: null, contextJson: '{}', at: 't' };
  const changes = (over: Record<string, unknown> = {}) => ({
    projectId: 'p', baseRevision: 5, revision: 6, photoCount: 2, archived: false, title: 'Winter walk', brief: '', updatedAt: 't2',
    tags: [], history: { undoGroupId: null, redoGroupId: null, undoCount: 0, redoCount: 0 }, photos: [relinked], events: [event],
    sequence: null, versions: null, ...over,
  });
  it.each([
    ['merges its changes into the cached view', { project: null, changes: changes() }, 0],
    ['takes a whole view it answers with', { project: project('p', 6, { photos: [photo('p1', 1), relinked], events: [event] }), changes: null }, 0],
    ['reads the view again when the changes were made on another revision', { project: null, changes: changes({ baseRevision: 4 }) }, 1],
  ])('%s', async (_what, reply, reads) => {
    const before = await open(5);
    shell.on('relink_photo', () => reply);
    shell.on('get_project', () => project('p', 6, { photos: [photo('p1', 1), relinked], events: [event] }));
    const view = await client.projects.relink('p', 'p2');
    expect(shell.callsOf('relink_photo')[0].args).toEqual({ projectId: 'p', photoId: 'p2', expectedRevision: 5, reply: 'changes' });
    expect(shell.callsOf('get_project').length).toBe(1 + reads);
    expect([view.revision, view.photos[1].originalPath, view.events.map((e) => e.kind), view.photos[0] === before.photos[0]])
      .toEqual([6, '/moved/p2.jpg', ['relink'], true]);
    expect(client.views.get('p')).toBe(view);
  });

  it('refuses a cancelled relink as before', async () => {
    await open(5);
    shell.on('relink_photo', () => null);
    expect((await failure(client.projects.relink('p', 'p2'))).fromCheck).toBe(true);
    expect(client.views.get('p')?.revision).toBe(5);
  });
});

describe('formal edits', () => {
  it('sends one new id as command id, causation id and idempotency key, on the cached revision', async () => {
    await open(5);
    shell.on('execute_gui_command', ({ request }) => {
      const r = request as { commandId: string };
      return okEnvelope(r.commandId, project('p', 6), 6);
    });
    const { view } = await client.projects.execute('p', { type: 'SetPhotoDecision', photoIds: ['p1'], status: 'keep' });
    const call = shell.callsOf('execute_gui_command')[0];
    const r = requestOf(0);
    expect(call.args.compact).toBe(true);
    expect(r.commandId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect([r.causationId, r.idempotencyKey, r.projectId, r.expectedProjectRevision]).toEqual([r.commandId, r.commandId, 'p', 5]);
    expect(r.command).toEqual({ type: 'SetPhotoDecision', photoIds: ['p1'], status: 'keep' });
    expect(view.revision).toBe(6);
    expect(client.views.get('p')?.revision).toBe(6);
  });

  it('repeats a call that failed without a code once, with the very same request', async () => {
    await open(5);
    shell.on(
      'execute_gui_command',
      reject(new Error('channel closed')),
      ({ request }) => okEnvelope((request as { commandId: string }).commandId, project('p', 6), 6),
    );
    await client.projects.execute('p', { type: 'SetPhotoRating', photoIds: ['p1'], rating: 3 });
    expect(shell.callsOf('execute_gui_command')).toHaveLength(2);
    expect(requestOf(1)).toEqual(requestOf(0));
  });

  it('does not repeat a coded rejection, and gives up after the second uncoded one', async () => {
    await open(5);
    shell.on('execute_gui_command', reject({ code: 'INTERNAL', message: 'boom', retriable: false }));
    expect((await failure(client.projects.execute('p', { type: 'ArchiveProject' }))).message).toBe('服务暂时不可用，请稍后重试。');
    expect(shell.callsOf('execute_gui_command')).toHaveLength(1);

    shell = new FakeShell();
    client = new Client(shell, new MemoryStore());
    await open(5);
    shell.on('execute_gui_command', reject('Command execute_gui_command not found'));
    const f = await failure(client.projects.execute('p', { type: 'ArchiveProject' }));
    expect(shell.callsOf('execute_gui_command')).toHaveLength(2);
    expect([f.message, f.code]).toEqual(['Command execute_gui_command not found', undefined]);
  });

  it('fails with the envelope error, its code and current revision, and keeps the cache', async () => {
    await open(5);
    shell.on('execute_gui_command', ({ request }) =>
      failedEnvelope((request as { commandId: string }).commandId, 'REVISION_CONFLICT', '项目已在别处修改，请刷新后重试', 8),
    );
    const f = await failure(client.projects.execute('p', { type: 'SetPhotoNote', photoId: 'p1', note: 'x' }));
    expect([f.message, f.code, f.currentRevision]).toEqual(['项目已在别处修改，请刷新后重试', 'REVISION_CONFLICT', 8]);
    expect(client.views.get('p')?.revision).toBe(5);

    shell.on('execute_gui_command', ({ request }) =>
      failedEnvelope((request as { commandId: string }).commandId, 'DATABASE', '本地数据库操作失败：busy'),
    );
    expect((await failure(client.projects.execute('p', { type: 'ArchiveProject' }))).message).toBe('无法保存更改，请重试。');
  });

  it('reads the project again when the receipt is older than the cached view', async () => {
    await open(5);
    shell.on('execute_gui_command', ({ request }) => okEnvelope((request as { commandId: string }).commandId, project('p', 3), 3));
    shell.on('get_project', () => project('p', 7, { title: 'fresh' }));
    const { view } = await client.projects.execute('p', { type: 'ReorderSequence', orderedPhotoIds: [] });
    expect(shell.callsOf('get_project')).toHaveLength(2);
    expect([view.revision, view.title]).toEqual([7, 'fresh']);
  });

  it('refuses an envelope that does not match, showing nothing from it', async () => {
    await open(5);
    shell.on('execute_gui_command', () => ({ ok: true, data: { requestId: 'x', revision: -1 }, error: null, revision: 1, requestId: 'x' }));
    const f = await failure(client.projects.execute('p', { type: 'ArchiveProject' }));
    expect(f.message).toBe('操作未完成，请重试。');
    expect(client.views.get('p')?.revision).toBe(5);
  });

  it('needs an opened project, and an undo or redo group, before anything is sent', async () => {
    expect((await failure(client.projects.execute('p', { type: 'ArchiveProject' }))).message).toBe('请先打开项目再编辑');
    await open(5);
    expect((await failure(client.projects.undo('p'))).message).toBe('没有可撤销的操作');
    expect((await failure(client.projects.redo('p'))).message).toBe('没有可重做的操作');
    expect(shell.callsOf('execute_gui_command')).toHaveLength(0);
  });

  it('undoes the group the view names', async () => {
    await open(5, { history: { undoGroupId: 'g7', redoGroupId: null, undoCount: 1, redoCount: 0 } });
    shell.on('execute_gui_command', ({ request }) => okEnvelope((request as { commandId: string }).commandId, project('p', 6), 6));
    await client.projects.undo('p');
    expect(requestOf(0).command).toEqual({ type: 'UndoCommandGroup', transactionGroupId: 'g7' });
  });

  it('creates a project under a new id on revision 0; archiving drops it from the cache', async () => {
    shell.on('execute_gui_command', ({ request }) => {
      const r = request as { commandId: string; projectId: string };
      return okEnvelope(r.commandId, project(r.projectId, 1), 1);
    });
    const { view } = await client.projects.create('Street', 'brief');
    expect(requestOf(0)).toMatchObject({ expectedProjectRevision: 0, command: { type: 'CreateProject', title: 'Street', brief: 'brief' } });
    expect(requestOf(0).projectId).not.toBe(requestOf(0).commandId);
    expect(client.views.has(view.id)).toBe(true);
    await client.projects.execute(view.id, { type: 'ArchiveProject' });
    expect(client.views.has(view.id)).toBe(false);
  });
});

describe('agent and memory requests', () => {
  it('repeats an uncoded failure with the same request id and returns the task id', async () => {
    shell.on('agent_request', reject(new Error('lost')), ({ request }) => ({
      ok: true, data: { taskId: 't1' }, error: null, revision: null, requestId: (request as { requestId: string }).requestId,
    }));
    expect(await client.agent.request('p', { type: 'StartTask' })).toBe('t1');
    const [a, b] = shell.callsOf('agent_request');
    expect(b.args).toEqual(a.args);
  });

  it('fails with the envelope message, or the area fallback when it is technical', async () => {
    shell.on('agent_request', () => ({ ok: false, data: null, error: { code: 'AUTH_CHANGED', message: '账户已改变，请重新委托', retryable: false }, revision: null, requestId: 'r' }));
    const f = await failure(client.agent.request('p', { type: 'StartTask' }));
    expect([f.message, f.code]).toEqual(['账户已改变，请重新委托', 'AUTH_CHANGED']);
    shell.on('agent_request', () => ({ ok: false, data: null, error: { code: 'X', message: 'provider timeout', retryable: false }, revision: null, requestId: 'r' }));
    expect((await failure(client.agent.request('p', { type: 'StartTask' }))).message).toBe('任务请求失败');
  });

  it('tries a failed task again through the core, with that task and one request id sent twice at most', async () => {
    shell.on('retry_agent_task', reject(new Error('lost')), ({ requestId }) => ({
      ok: true, data: { taskId: 't2' }, error: null, revision: null, requestId,
    }));
    expect(await client.agent.retry('p', 't1')).toBe('t2');
    const [a, b] = shell.callsOf('retry_agent_task');
    expect(a.args).toMatchObject({ projectId: 'p', taskId: 't1' });
    expect(b.args).toEqual(a.args);
    // the core's refusal is the envelope's own sentence; the goal is never sent from the page
    shell.on('retry_agent_task', () => ({ ok: false, data: null, error: { code: 'INVALID_TRANSITION', message: '只有失败的任务可以重新委托', retryable: false }, revision: null, requestId: 'r' }));
    const f = await failure(client.agent.retry('p', 't1'));
    expect([f.message, f.code]).toEqual(['只有失败的任务可以重新委托', 'INVALID_TRANSITION']);
    expect(shell.callsOf('agent_request')).toEqual([]);
  });

  it('refuses a memory reply for another request', async () => {
    shell.on('execute_memory_command', ({ request }) => ({
      ok: true, data: { requestId: 'other' }, error: null, requestId: (request as { requestId: string }).requestId,
    }));
    expect((await failure(client.memory.request('p', { type: 'Forget' }))).message).toBe('记忆回执身份不匹配');
    shell.on('execute_memory_command', () => ({ ok: false, data: null, error: { code: 'X', message: '' }, requestId: null }));
    expect((await failure(client.memory.request('p', { type: 'Forget' }))).message).toBe('记忆操作失败');
  });

  it('checks image consents before sending and against the reply', async () => {
    expect((await failure(client.agent.setConsent('p', 'project', 'openai@abc', 5))).message).toBe('服务授权标识缺失，请刷新模型配置');
    expect(shell.calls).toHaveLength(0);
    const provider = 'openai@' + 'f'.repeat(64);
    shell.on('set_privacy_consent', () => ({ projectId: 'p', mode: 'project', provider, quota: 10 }));
    expect((await failure(client.agent.setConsent('p', 'project', provider, 5))).message).toBe('授权回执身份不匹配');
    shell.on('set_privacy_consent', () => ({ projectId: 'p', mode: 'deny', provider: null, quota: 0 }));
    await expect(client.agent.setConsent('p', 'deny', null, 0)).resolves.toMatchObject({ mode: 'deny' });
  });
});

describe('shell commands', () => {
  it('only warns when the native menu cannot follow the language', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.on('set_native_menu_locale', reject('暂时无法更新应用菜单。'));
    await expect(client.shellCommands.setNativeMenuLocale('en')).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('Unable to update the native menu language');
    warn.mockRestore();
  });

  it('starts an import only when the dialog picked something', async () => {
    shell.on('choose_import', () => null);
    expect(await client.projects.import('p', true)).toBeNull();
    shell.on('choose_import', () => 'tok');
    shell.on('import_photos', () => 'job-1');
    expect(await client.projects.import('p', false)).toBe('job-1');
    expect(shell.callsOf('import_photos')[0].args).toEqual({ projectId: 'p', selectionToken: 'tok' });
  });
});

describe('sidecar judgements', () => {
  const proposal = (over: Record<string, unknown> = {}) => ({
    photoId: 'p1',
    filename: 'a.jpg',
    sidecarPath: '/photos/a.xmp',
    sidecarRating: 3,
    localRating: 0,
    appliesRating: true,
    sidecarPick: null,
    localStatus: 'undecided',
    appliesStatus: false,
    colorLabel: null,
    ambiguousRating: false,
    batchSafe: true,
    ...over,
  });

  it.each([
    ['a colour label above 8', { colorLabel: 9 }],
    ['a rating above 5', { sidecarRating: 6 }],
    ['a pick given as a number', { sidecarPick: 1 }],
    ['an unknown local status', { localStatus: 'maybe' }],
  ])('refuses a proposal with %s and says the proposals cannot be read', async (_what, over) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.on('sidecar_proposals', () => [proposal(), proposal(over)]);
    expect((await failure(client.projects.sidecarProposals('p'))).message).toBe('无法读取外部软件里的判断。');
    warn.mockRestore();
  });

  it('reads proposals, and adopts them on the cached revision, keeping the view they answer', async () => {
    shell.on('sidecar_proposals', () => [proposal({ colorLabel: 8, sidecarPick: false })]);
    expect(await client.projects.sidecarProposals('p')).toEqual([proposal({ colorLabel: 8, sidecarPick: false })]);
    await open(5);
    shell.on('apply_sidecar_judgement', () => project('p', 6));
    expect((await client.projects.applySidecarJudgement('p', 'p1')).revision).toBe(6);
    expect(shell.callsOf('apply_sidecar_judgement')[0].args).toEqual({ projectId: 'p', photoId: 'p1', expectedRevision: 5 });
    shell.on('backfill_sidecar_judgements', () => ({ applied: 2, skipped: 1, project: project('p', 7) }));
    const r = await client.projects.backfillSidecarJudgements('p');
    expect([r.applied, r.skipped, r.project.revision, client.views.get('p')?.revision]).toEqual([2, 1, 7, 7]);
    expect(shell.callsOf('backfill_sidecar_judgements')[0].args).toEqual({ projectId: 'p', expectedRevision: 6 });
  });

  it('hears a reading as it goes through a channel of its own, passing on only the messages that read', async () => {
    const scan = { found: 60, read: 60, proposed: 0, agreeing: 48, rejected: 12, silent: 0 };
    shell.on('sidecar_proposals', () => {
      shell.channels[0].onmessage({ ...scan, read: 0 });
      shell.channels[0].onmessage({ found: 60 });
      shell.channels[0].onmessage(scan);
      return [];
    });
    const heard: unknown[] = [];
    expect(await client.projects.sidecarProposals('p', (m) => heard.push(m))).toEqual([]);
    expect(heard).toEqual([{ ...scan, read: 0 }, scan]);
    expect(shell.callsOf('sidecar_proposals')[0].args).toEqual({ projectId: 'p', onProgress: { __halvestaChannel: shell.channels[0].id } });
  });

  it('passes the sentence of the core on and falls back when an adoption fails without one', async () => {
    await open(5);
    shell.on('apply_sidecar_judgement', reject({ code: 'CONFLICT', message: '边车里有两处不一致的评分，请先在外部软件里统一', retriable: false }));
    expect((await failure(client.projects.applySidecarJudgement('p', 'p1'))).message).toBe('边车里有两处不一致的评分，请先在外部软件里统一');
    shell.on('backfill_sidecar_judgements', () => ({ applied: 1, skipped: 0 }));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect((await failure(client.projects.backfillSidecarJudgements('p'))).message).toBe('无法回填这条判断。');
    warn.mockRestore();
    expect(client.views.get('p')?.revision).toBe(5);
  });

  it('accepting a changed original falls back to its own sentence for a technical failure', async () => {
    await open(5);
    shell.on('apply_photo_change', reject({ code: 'IO', message: 'sqlite: disk I/O error', retriable: false }));
    expect((await failure(client.projects.applyPhotoChange('p', 'p1'))).message).toBe('无法更新这张照片的记录。');
    shell.on('apply_photo_change', reject({ code: 'FILE_CHANGED', message: '原图内容已改变，请重新导入', retriable: false }));
    expect((await failure(client.projects.applyPhotoChange('p', 'p1'))).message).toBe('原图内容已改变，请重新导入');
  });
});

describe('chat', () => {
  it('streams fragments through a channel passed as onDelta; without a callback it asks once', async () => {
    shell.on('agent_chat_stream', () => {
      shell.channels[0].onmessage('Hel');
      shell.channels[0].onmessage('lo');
      return 'Hello';
    });
    const fragments: string[] = [];
    expect(await client.agent.chat([{ role: 'user', content: 'hi' }], (f) => fragments.push(f))).toBe('Hello');
    expect(fragments).toEqual(['Hel', 'lo']);
    expect(shell.callsOf('agent_chat_stream')[0].args.onDelta).toEqual({ __halvestaChannel: shell.channels[0].id });
    shell.on('agent_chat', () => 'Hi');
    expect(await client.agent.chat([{ role: 'user', content: 'hi' }])).toBe('Hi');
    expect(shell.callsOf('agent_chat')[0].args).toMatchObject({ turns: [{ role: 'user', content: 'hi' }] });
  });
});

describe('export', () => {
  it('follows a long export through its progress channel, stops it by its id and asks its size', async () => {
    shell.on('export_project', () => {
      shell.channels[0].onmessage({ written: 1048576, estimate: 4194304 });
      shell.channels[0].onmessage('not progress');
      return null;
    });
    const seen: [number, number][] = [];
    expect(await client.projects.export('p', 'json', false, { exportId: 'x1', onProgress: (w, e) => seen.push([w, e]) })).toBeNull();
    expect(seen).toEqual([[1048576, 4194304]]);
    expect(shell.callsOf('export_project')[0].args).toMatchObject({ projectId: 'p', format: 'json', exportId: 'x1', onProgress: { __halvestaChannel: shell.channels[0].id } });
    shell.on('cancel_export', () => true);
    expect(await client.projects.cancelExport('x1')).toBe(true);
    expect(shell.callsOf('cancel_export')[0].args).toEqual({ exportId: 'x1' });
    shell.on('estimate_export', () => ({ bytes: 123 }));
    expect(await client.projects.estimateExport('p', 'json')).toBe(123);
    shell.on('estimate_export', () => null);
    expect(await client.projects.estimateExport('p', 'csv')).toBeNull();
    // Without a follower the call is the plain one.
    shell.on('export_project', () => ({ path: '/x.csv', sha256: 'a', bytes: 1 }));
    await client.projects.export('p', 'csv');
    expect(Object.keys(shell.callsOf('export_project')[1].args).sort()).toEqual(['format', 'includePaths', 'projectId']);
  });
});

describe('board commands an earlier page kept', () => {
  const board = (revision: number) => ({
    id: 'b1', project_id: 'p', title: '画布', state: 'draft', owning_task_id: null, revision,
    created_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z',
  });
  const move = (x: number) => ({ type: 'MoveNode', data: { nodeId: 'n1', x, y: 0 } });
  const stored = { schemaVersion: 3, commandId: 'c-kept', idempotencyKey: 'c-kept', projectId: 'p', boardId: 'b1', baseRevision: 4, operations: [{ opId: 'o1', action: move(30) }] };
  let store: MemoryStore;
  let core: number;
  const receiptOf = (args: Record<string, unknown>) => {
    const r = args.request as typeof stored;
    core += 1;
    return { commandId: r.commandId, projectId: 'p', boardId: 'b1', baseRevision: r.baseRevision, revision: core, changed: true, results: [] };
  };

  beforeEach(() => {
    store = new MemoryStore();
    // the command sent while the core was away, and the one made behind it
    store.setItem('halvesta.canvas.pending.v3.b1', JSON.stringify(stored));
    store.setItem('halvesta.canvas.refused.v1.b1', JSON.stringify({ schemaVersion: 1, projectId: 'p', actions: [move(60)], code: 'CANVAS_PENDING' }));
    client = new Client(shell, store);
    core = 4;
    shell.on('canvas_snapshot', () => ({ board: board(core), nodes: [], annotations: [], photoSources: [] }));
  });

  it('tells the board read before their answer to read it again once both are made, each made once', async () => {
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    shell.on('canvas_execute', async (args) => (await answered, receiptOf(args)), receiptOf);
    const told: string[] = [];
    client.canvas.onResent((id) => told.push(id));

    const resend = client.canvas.resendStored('p', store as unknown as Storage);
    // the reopened board is read while the resend waits for its answer: it shows the old revision
    expect((await client.canvas.getSnapshot('p', 'b1')).board.revision).toBe(4);
    expect(told).toEqual([]);
    answer();
    await resend;
    expect(told).toEqual(['b1']);
    // the read it makes then shows both
    expect((await client.canvas.getSnapshot('p', 'b1')).board.revision).toBe(6);
    const sent = shell.callsOf('canvas_execute').map((c) => c.args.request as typeof stored);
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual(stored);
    expect(sent[1]).toMatchObject({ baseRevision: 5, operations: [{ action: move(60) }] });
    expect(sent[1].commandId).not.toBe('c-kept');
    expect(store.getItem('halvesta.canvas.pending.v3.b1')).toBeNull();
    expect(store.getItem('halvesta.canvas.refused.v1.b1')).toBeNull();
  });

  it.each([
    ['refused for a newer revision', reject({ code: 'REVISION_CONFLICT', message: '画布已更新，请刷新后重新操作', retriable: true, currentRevision: 6 }), false, true],
    ['not answered', reject(new Error('timed out')), true, true],
  ])('tells the board of a resend %s, which it shows as kept', async (_what, answer, pending, refused) => {
    shell.on('canvas_execute', answer);
    const told: string[] = [];
    const stop = client.canvas.onResent((id) => told.push(id));
    await client.canvas.resendStored('p', store as unknown as Storage);
    expect(told).toEqual(['b1']);
    expect([client.canvasOutbox.hasPending('b1'), client.canvasOutbox.refused('p', 'b1') !== null]).toEqual([pending, refused]);
    stop();
    await client.canvas.resendStored('p', store as unknown as Storage);
    expect(told).toEqual(['b1']);
  });
});
