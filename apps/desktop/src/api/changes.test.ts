import { beforeEach, describe, expect, it } from 'vitest';
import { FakeShell, MemoryStore, photo, project } from '../testing/fakes';
import { mergeChanges } from './changes';
import type * as c from './check';
import { Client } from './client';

const event = (id: string) => ({ id, photoId: 'p2', actor: 'user', kind: 'rating', previousJson: null, nextJson: null, reason: null, contextJson: '{}', at: '2026-12-14T17:25:32+00:00' });

function changes(over: Record<string, unknown> = {}): c.ProjectChanges {
  return {
    projectId: 'p',
    baseRevision: 5,
    revision: 6,
    photoCount: 3,
    archived: false,
    title: 'Winter walk',
    brief: '',
    updatedAt: '2026-12-14T17:25:32.000000+00:00',
    tags: [],
    history: { undoGroupId: 'g6', redoGroupId: null, undoCount: 1, redoCount: 0 },
    photos: [photo('p2', 2, { rating: 4 })],
    events: [event('e6')],
    sequence: null,
    versions: null,
    ...over,
  } as c.ProjectChanges;
}

const base = () => project('p', 5, { photos: [photo('p1', 1), photo('p2', 2), photo('p3', 3)], sequence: ['p1'], events: [event('e5')] }) as unknown as c.Project;
const same = (next: c.Photo) => next;

describe('merging a command’s changes', () => {
  it('replaces the changed photos, puts the new events first and keeps what did not change', () => {
    const view = base();
    const merged = mergeChanges(view, changes(), same)!;
    expect(merged.revision).toBe(6);
    expect(merged.photos.map((p) => p.rating)).toEqual([0, 4, 0]);
    expect([merged.photos[0], merged.photos[2]]).toEqual([view.photos[0], view.photos[2]]);
    expect(merged.photos[0]).toBe(view.photos[0]);
    expect(merged.events.map((e) => e.id)).toEqual(['e6', 'e5']);
    expect(merged.sequence).toBe(view.sequence);
    expect(merged.history.undoGroupId).toBe('g6');
    expect(view.photos[1].rating).toBe(0);
  });

  it('takes lists that changed whole, and many photos by their ids', () => {
    const photos = Array.from({ length: 20 }, (_, i) => photo(`q${i}`, i));
    const view = project('p', 5, { photos }) as unknown as c.Project;
    const changed = photos.filter((_, i) => i % 2 === 0).map((p) => ({ ...p, status: 'keep' }));
    const merged = mergeChanges(view, changes({ photoCount: 20, photos: changed, sequence: ['q0', 'q2'], events: [] }), same)!;
    expect(merged.photos.filter((p) => p.status === 'keep').length).toBe(10);
    expect(merged.sequence).toEqual(['q0', 'q2']);
    expect(merged.events).toBe(view.events);
  });

  it.each([
    ['another base revision', changes({ baseRevision: 4 })],
    ['another project', changes({ projectId: 'other' })],
    ['another photo count', changes({ photoCount: 4 })],
    ['a photo the view does not hold', changes({ photos: [photo('p9', 9)] })],
  ])('refuses %s', (_, ch) => {
    expect(mergeChanges(base(), ch, same)).toBeNull();
  });
});

describe('the client’s formal edits with a changes reply', () => {
  let shell: FakeShell;
  let client: Client;
  beforeEach(() => {
    shell = new FakeShell();
    client = new Client(shell, new MemoryStore());
  });
  const reply = (requestId: string, ch: c.ProjectChanges) => ({
    ok: true,
    data: { requestId, revision: ch.revision, changed: true, transactionGroupId: 'g6', project: null, changes: ch },
    error: null,
    revision: ch.revision,
    requestId,
  });

  it('asks for the changes and merges them into the cached view', async () => {
    shell.on('get_project', () => base());
    const before = await client.projects.get('p');
    shell.on('execute_gui_command', ({ request }) => reply((request as { commandId: string }).commandId, changes()));
    const { view, receipt } = await client.projects.execute('p', { type: 'SetPhotoRating', photoIds: ['p2'], rating: 4 });
    expect(shell.callsOf('execute_gui_command')[0].args.reply).toBe('changes');
    expect([view.revision, view.photos[1].rating, view.photos[1].thumbSrc]).toEqual([6, 4, shell.convertFileSrc('/cache/p2-thumb.jpg')]);
    expect(view.photos[0]).toBe(before.photos[0]);
    expect(receipt.project?.revision).toBe(6);
    expect(client.views.get('p')).toBe(view);
    expect(shell.callsOf('get_project').length).toBe(1);
  });

  it('reads the whole view again when the cached one is not the changes’ base', async () => {
    shell.on('get_project', () => base(), () => project('p', 7, { photos: [photo('p1', 1), photo('p2', 2, { rating: 4 }), photo('p3', 3)] }));
    await client.projects.get('p');
    shell.on('execute_gui_command', ({ request }) => reply((request as { commandId: string }).commandId, changes({ baseRevision: 6, revision: 7 })));
    const { view } = await client.projects.execute('p', { type: 'SetPhotoRating', photoIds: ['p2'], rating: 4 });
    expect([view.revision, view.photos[1].rating, shell.callsOf('get_project').length]).toEqual([7, 4, 2]);
  });
});
