import { beforeEach, describe, expect, it } from 'vitest';
import { Client, FIRST_WINDOW, type GuiCommand, type ProjectView } from '../api/client';
import { FakeShell, MemoryStore, photo, project } from '../testing/fakes';
import { type PhotoIndex, type Scope, inOrder, indexPhotos, photoOf, placeOf, shownIds } from './photoIndex';
import { initialWorkspace, workspaceReducer } from './state';

const ids = (index: PhotoIndex) => index.shown.map((p) => p.id);
const grid = (filter: Scope['filter'], search = ''): Scope => ({ view: 'grid', filter, search });

describe('the photos of a scope, indexed anew', () => {
  const view = () =>
    new Client(
      new FakeShell().on('get_project', () =>
        project('p', 3, {
          photos: [
            photo('a', 1, { status: 'keep', rating: 4, name: 'Snow_field.jpg' }),
            photo('b', 2, { status: 'reject', note: 'Blurred fox' }),
            photo('c', 3, { status: 'keep', bookMark: 'spread' }),
            photo('d', 12, { isMissing: true }),
          ],
          sequence: ['c', 'x', 'a'],
        }),
      ),
      new MemoryStore(),
    ).projects.get('p');

  it.each([
    ['grid', 'all', '', ['a', 'b', 'c', 'd']],
    ['grid', 'keep', '', ['a', 'c']],
    ['grid', 'reject', '', ['b']],
    ['grid', 'undecided', '', ['d']],
    ['grid', 'rated', '', ['a']],
    ['grid', 'marked', '', ['c']],
    ['grid', 'missing', '', ['d']],
    ['grid', 'all', 'snow', ['a']],
    ['grid', 'all', 'FOX', ['b']],
    ['grid', 'all', '#12', ['d']],
    ['grid', 'keep', 'fox', []],
    // the sequence shows its photos in its order, whatever the filter; an id without a photo is left out
    ['sequence', 'reject', 'fox', ['c', 'a']],
  ] as const)('%s view, filter %s, search %j', async (v, filter, search, expected) => {
    const index = indexPhotos(null, await view(), { view: v, filter, search });
    expect(ids(index)).toEqual(expected);
    expect(expected.map((id) => placeOf(index, id))).toEqual(expected.map((_, i) => i));
    expect(placeOf(index, 'nowhere')).toBe(-1);
  });

  it('shows the sequence in an order typed before its answer, leaving out what the sequence no longer holds', async () => {
    const index = indexPhotos(null, await view(), { view: 'sequence', filter: 'all', search: '' });
    // 'b' is not in the sequence, 'x' has no photo, 'a' is named twice
    const { shown, list } = inOrder(index, ['a', 'b', 'x', 'c', 'a']);
    expect(shown.map((p) => p.id)).toEqual(['a', 'c']);
    expect([list.length, list.idAt(1), list.indexOf('c'), list.indexOf('b'), list.has('a'), list.has('x')]).toEqual([2, 'c', 1, -1, true, false]);
  });

  it('counts every filter', async () => {
    expect(indexPhotos(null, await view(), grid('all')).counts).toEqual({ all: 4, keep: 2, undecided: 1, reject: 1, rated: 1, marked: 1, missing: 1 });
  });
});

/**
 * A scripted core of 12 photos (every third kept, the rest undecided) that applies decisions and
 * ratings and answers with their changes, as "execute_gui_command" with "reply": "changes" does;
 * an undo puts the photos of the last edit back.
 */
function culling() {
  let photos = Array.from({ length: 12 }, (_, i) => photo(`p${i}`, i + 1, { status: i % 3 === 0 ? 'keep' : 'undecided' }));
  let revision = 1;
  const done: (typeof photos)[] = [];
  const shell = new FakeShell()
    .on('get_project', () => project('p', revision, { photos, sequence: ['p5', 'p2', 'p9'] }))
    .on('execute_gui_command', (args) => {
      const { request } = args as { request: { requestId?: string; commandId: string; command: GuiCommand } };
      const command = request.command;
      let changed: typeof photos;
      if (command.type === 'UndoCommandGroup') changed = done.pop()!;
      else {
        const { photoIds } = command as { photoIds: string[] };
        const before = photos.filter((p) => photoIds.includes(p.id));
        done.push(before);
        changed = before.map((p) =>
          command.type === 'SetPhotoDecision' ? { ...p, status: command.status } : { ...p, rating: (command as { rating: number }).rating });
      }
      const byId = new Map(changed.map((p) => [p.id, p]));
      photos = photos.map((p) => byId.get(p.id) ?? p);
      revision++;
      const changes = {
        projectId: 'p', baseRevision: revision - 1, revision, photoCount: photos.length, archived: false, title: 'Winter walk', brief: '',
        updatedAt: 't', tags: [], history: { undoGroupId: done.length ? 'g' : null, redoGroupId: null, undoCount: done.length, redoCount: 0 },
        photos: changed, events: [], sequence: null, versions: null,
      };
      return { ok: true, data: { requestId: request.commandId, revision, changed: true, transactionGroupId: 'g', project: null, changes }, error: null, revision, requestId: request.commandId };
    });
  return new Client(shell, new MemoryStore());
}

describe('the photos of a scope, followed edit by edit', () => {
  let client: Client;
  let opened: ProjectView;
  beforeEach(async () => {
    client = culling();
    opened = await client.projects.get('p');
  });
  const send = async (command: GuiCommand) => (await client.projects.execute('p', command)).view;

  it.each<[string, Scope, GuiCommand, string[], boolean]>([
    ['a photo inside the filter leaves it', grid('undecided'), { type: 'SetPhotoDecision', photoIds: ['p4'], status: 'reject' }, ['p1', 'p2', 'p5', 'p7', 'p8', 'p10', 'p11'], true],
    ['a photo outside the filter enters it in its place', grid('keep'), { type: 'SetPhotoDecision', photoIds: ['p4', 'p11'], status: 'keep' }, ['p0', 'p3', 'p4', 'p6', 'p9', 'p11'], true],
    ['a photo inside the filter changes and stays', grid('keep'), { type: 'SetPhotoRating', photoIds: ['p3'], rating: 5 }, ['p0', 'p3', 'p6', 'p9'], true],
    ['a photo outside the filter changes and stays out', grid('keep'), { type: 'SetPhotoRating', photoIds: ['p4'], rating: 2 }, ['p0', 'p3', 'p6', 'p9'], false],
    ['every photo shown changes in its place', grid('all'), { type: 'SetPhotoDecision', photoIds: ['p0', 'p11'], status: 'reject' }, Array.from({ length: 12 }, (_, i) => `p${i}`), true],
    ['a search follows a decision of the photo it finds', grid('reject', 'IMG_0006'), { type: 'SetPhotoDecision', photoIds: ['p5'], status: 'reject' }, ['p5'], true],
    ['the sequence keeps its order', { view: 'sequence', filter: 'keep', search: '' }, { type: 'SetPhotoDecision', photoIds: ['p2', 'p3'], status: 'reject' }, ['p5', 'p2', 'p9'], true],
  ])('%s', async (_what, scope, command, expected, shownChanged) => {
    const before = indexPhotos(null, opened, scope);
    const after = indexPhotos(before, await send(command), scope);
    expect(ids(after)).toEqual(expected);
    // what an index made anew from the same view holds
    const anew = indexPhotos(null, after.project, scope);
    expect(after.shown).toEqual(anew.shown);
    expect(after.counts).toEqual(anew.counts);
    expect(expected.map((id) => placeOf(after, id))).toEqual(expected.map((_, i) => i));
    // followed, not made anew: the places are the same map, and an untouched list the same list
    expect(after.at).toBe(before.at);
    expect(after.shown === before.shown).toBe(!shownChanged);
    // a scope of every photo shows the view's own list, no copy of it
    expect(after.shown === after.project.photos).toBe(scope.view === 'grid' && scope.filter === 'all' && scope.search === '');
    expect(before.shown).toEqual(indexPhotos(null, opened, scope).shown);
  });

  it('an undo puts the list and the counts back', async () => {
    const scope = grid('undecided');
    const start = indexPhotos(null, opened, scope);
    const rejected = indexPhotos(start, await send({ type: 'SetPhotoDecision', photoIds: ['p1', 'p2'], status: 'reject' }), scope);
    expect(rejected.counts).toMatchObject({ undecided: 6, reject: 2, keep: 4 });
    const undone = indexPhotos(rejected, await send({ type: 'UndoCommandGroup', transactionGroupId: 'g' }), scope);
    expect(ids(undone)).toEqual(ids(start));
    expect(undone.counts).toEqual(start.counts);
    expect(undone.at).toBe(start.at);
  });

  it('a view read anew is indexed anew, and another scope of the same view keeps its places and counts', async () => {
    const start = indexPhotos(null, opened, grid('all'));
    const keep = indexPhotos(start, opened, grid('keep'));
    expect(ids(keep)).toEqual(['p0', 'p3', 'p6', 'p9']);
    expect([keep.at, keep.counts]).toEqual([start.at, start.counts]);
    const read = indexPhotos(keep, await client.projects.get('p'), grid('keep'));
    expect(read.at).not.toBe(keep.at);
    expect(ids(read)).toEqual(ids(keep));
  });

  it('select all keeps its photos while they stay shown; the focus on a photo that left passes to the one now in its place', async () => {
    const scope = grid('undecided');
    const start = indexPhotos(null, opened, scope);
    const all = workspaceReducer(
      workspaceReducer(initialWorkspace, { type: 'select', id: 'p4' }),
      { type: 'selectAll', ids: ids(start), keepFocus: true },
    );
    expect(all).toMatchObject({ activeId: 'p4', selectedIds: ids(start) });
    // a rating leaves every photo shown: nothing changes
    const rated = indexPhotos(start, await send({ type: 'SetPhotoRating', photoIds: ['p1'], rating: 3 }), scope);
    expect(workspaceReducer(all, { type: 'prune', order: shownIds(rated), before: shownIds(start) })).toBe(all);
    // the focus photo rejected leaves the filter and the selection; p5 now stands in its place
    const rejected = indexPhotos(rated, await send({ type: 'SetPhotoDecision', photoIds: ['p4'], status: 'reject' }), scope);
    const pruned = workspaceReducer(all, { type: 'prune', order: shownIds(rejected), before: shownIds(rated) });
    expect(pruned.activeId).toBe('p5');
    expect(pruned.selectedIds).toEqual(ids(start).filter((id) => id !== 'p4'));
    expect(photoOf(rejected, 'p4')?.status).toBe('reject');
  });
});

describe('the photos of a scope while the project is read window after window', () => {
  it('follows each window by the photos it brought', async () => {
    const photos = Array.from({ length: FIRST_WINDOW + 20 }, (_, i) => photo(`w${i}`, i + 1, { status: i % 2 ? 'reject' : 'undecided' }));
    const whole = project('p', 4, { photos, sequence: ['w310', 'w1'] });
    const shell = new FakeShell().on('get_project_window', (args) => {
      const from = args.offset as number;
      const first = from === 0;
      return {
        revision: 4, photoCount: photos.length, eventCount: 0, offset: from,
        project: first ? { ...whole, photos: [], events: [] } : null,
        counts: first ? { all: photos.length, keep: 0, undecided: 160, reject: 160, rated: 0, marked: 0, missing: 0 } : null,
        photos: photos.slice(from, from + (args.limit as number)), events: [],
      };
    });
    const client = new Client(shell, new MemoryStore());
    const views: ProjectView[] = [];
    client.watchView('p', (v) => views.push(v));
    const first = await client.projects.open('p');
    await client.whole('p');
    for (const scope of [grid('reject'), grid('all'), { view: 'sequence', filter: 'all', search: '' } as Scope]) {
      const start = indexPhotos(null, first, scope);
      const end = indexPhotos(start, views[views.length - 1], scope);
      expect(end.project.loading).toBeUndefined();
      expect(end.at).toBe(start.at);
      const anew = indexPhotos(null, end.project, scope);
      expect([ids(end), end.counts]).toEqual([ids(anew), anew.counts]);
    }
    expect(ids(indexPhotos(null, views[views.length - 1], { view: 'sequence', filter: 'all', search: '' }))).toEqual(['w310', 'w1']);
  });
});
