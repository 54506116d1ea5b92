import { beforeEach, describe, expect, it } from 'vitest';
import { FakeShell, MemoryStore, okEnvelope, photo, project } from '../testing/fakes';
import { Client, FIRST_WINDOW, type ProjectView, WINDOW } from './client';

let shell: FakeShell;
let client: Client;

/** A project of `photos` photos and `events` events, some of them decided. */
function big(revision: number, photos: number, events = 3) {
  return project('p', revision, {
    photos: Array.from({ length: photos }, (_, i) =>
      photo(`p${i}`, i + 1, { status: i % 3 === 0 ? 'keep' : i % 3 === 1 ? 'reject' : 'undecided', rating: i === 7 ? 2 : 0 })),
    events: Array.from({ length: events }, (_, i) => ({
      id: `e${i}`, photoId: `p${i}`, actor: 'user', kind: 'decision', previousJson: null, nextJson: null, reason: null, contextJson: '{}', at: '2026-12-14T17:25:31+00:00',
    })),
  });
}

/** The core's windows of `view` (as the command answers them). */
const windowsOf = (view: () => ReturnType<typeof big>) => (args: Record<string, unknown>) => {
  const p = view();
  const from = (args.offset as number) ?? 0;
  const to = from + (args.limit as number);
  const first = from === 0;
  const count = (f: (ph: (typeof p.photos)[number]) => boolean) => p.photos.filter(f).length;
  return {
    revision: p.revision,
    photoCount: p.photos.length,
    eventCount: p.events.length,
    offset: from,
    project: first ? { ...p, photos: [], events: [] } : null,
    counts: first
      ? { all: p.photos.length, keep: count((ph) => ph.status === 'keep'), undecided: count((ph) => ph.status === 'undecided'), reject: count((ph) => ph.status === 'reject'), rated: count((ph) => ph.rating > 0), marked: 0, missing: 0 }
      : null,
    photos: p.photos.slice(from, to),
    events: p.events.slice(from, to),
  };
};

const offsets = () => shell.callsOf('get_project_window').map((c) => [c.args.offset, c.args.limit]);

beforeEach(() => {
  shell = new FakeShell();
  client = new Client(shell, new MemoryStore());
});

describe('opening a project window by window', () => {
  const PHOTOS = FIRST_WINDOW + WINDOW + 100;

  it('shows the first window at once with the core counts, then the rest in order until the view is whole', async () => {
    const whole = big(5, PHOTOS);
    shell.on('get_project_window', windowsOf(() => whole));
    const seen: ProjectView[] = [];
    client.watchView('p', (v) => seen.push(v));
    const first = await client.projects.open('p');
    expect(first.photos.map((p) => p.id)).toEqual(whole.photos.slice(0, FIRST_WINDOW).map((p) => p.id));
    expect(first.loading).toEqual({ photoCount: PHOTOS, eventCount: 3, counts: { all: PHOTOS, keep: 1800, undecided: 1800, reject: 1800, rated: 1, marked: 0, missing: 0 } });
    expect(first.events.map((e) => e.id)).toEqual(['e0', 'e1', 'e2']);
    await client.whole('p');
    expect(offsets()).toEqual([[0, FIRST_WINDOW], [FIRST_WINDOW, WINDOW], [FIRST_WINDOW + WINDOW, WINDOW]]);
    expect(seen.map((v) => [v.photos.length, v.loading !== undefined])).toEqual([[FIRST_WINDOW + WINDOW, true], [PHOTOS, false]]);
    const last = client.views.get('p')!;
    expect(last).toBe(seen[1]);
    expect('loading' in last).toBe(false);
    expect(last.photos.map((p) => p.id)).toEqual(whole.photos.map((p) => p.id));
    expect(last.photos[PHOTOS - 1].thumbSrc).toBe(shell.convertFileSrc(`/cache/p${PHOTOS - 1}-thumb.jpg`));
  });

  it('takes a project of one window whole at once', async () => {
    shell.on('get_project_window', windowsOf(() => big(5, 40)));
    const view = await client.projects.open('p');
    expect([view.photos.length, view.loading, offsets()]).toEqual([40, undefined, [[0, FIRST_WINDOW]]]);
  });

  it('reads a project that moved on between its windows again whole', async () => {
    let now = big(5, PHOTOS);
    shell.on('get_project_window', windowsOf(() => now));
    shell.on('get_project', () => now);
    const seen: ProjectView[] = [];
    client.watchView('p', (v) => seen.push(v));
    await client.projects.open('p');
    now = big(6, PHOTOS + 1);
    await client.whole('p');
    expect(shell.callsOf('get_project')).toHaveLength(1);
    const last = seen[seen.length - 1];
    expect([last.revision, last.photos.length, last.loading]).toEqual([6, PHOTOS + 1, undefined]);
    expect(client.views.get('p')).toBe(last);
  });

  it('sends an edit typed while the rest is read once the view is whole, and merges its changes into it', async () => {
    const whole = big(5, PHOTOS);
    shell.on('get_project_window', windowsOf(() => whole));
    await client.projects.open('p');
    const changed = { ...whole.photos[PHOTOS - 1], status: 'reject' };
    shell.on('execute_gui_command', ({ request }) => ({
      ...okEnvelope((request as { commandId: string }).commandId, null, 6),
      data: {
        requestId: (request as { commandId: string }).commandId, revision: 6, changed: true, transactionGroupId: 'g1', project: null,
        changes: { projectId: 'p', baseRevision: 5, revision: 6, photoCount: PHOTOS, archived: false, title: whole.title, brief: '', updatedAt: whole.updatedAt, tags: [], history: whole.history, photos: [changed], events: [], sequence: null, versions: null },
      },
    }));
    const { view } = await client.projects.execute('p', { type: 'SetPhotoDecision', photoIds: [changed.id], status: 'reject' });
    expect(shell.calls.map((c) => c.cmd)).toEqual(['get_project_window', 'get_project_window', 'get_project_window', 'execute_gui_command']);
    expect(shell.callsOf('execute_gui_command')[0].args.request).toMatchObject({ expectedProjectRevision: 5 });
    expect([view.revision, view.photos.length, view.photos[PHOTOS - 1].status]).toEqual([6, PHOTOS, 'reject']);
    expect(shell.callsOf('get_project')).toHaveLength(0);
  });
});
