// What the workspace shows of a project view in one scope (view, filter, search): the photos in
// scope in their order, where each photo stands, and the filters' counts. A view that the client
// made from the one indexed before by a known change (api/viewChanges.ts: photos replaced in
// place, photos appended) updates the index by those photos alone, so a decision typed in a
// project of 100,000 photos costs a few lookups, not a walk of the list; any other view, or another
// scope, is indexed anew.
import type { PhotoView, ProjectView } from '../api/client';
import { changeOf, placeIn, placesOf } from '../api/viewChanges';
import type { IdList } from '../components/idList';
import { FILTERS, matchesFilter, matchesSearch } from './photos';
import type { Filter, View } from './state';

export interface Scope {
  view: View;
  filter: Filter;
  search: string;
}

export type Counts = Readonly<Record<Filter, number>>;

export interface PhotoIndex {
  readonly project: ProjectView;
  readonly scope: Scope;
  /** The photos in scope, in order: the grid's photos filtered, or the sequence's. */
  readonly shown: readonly PhotoView[];
  /** The filters' counts over the photos of `project`. */
  readonly counts: Counts;
  /** Each photo's place in `project.photos` (`placesOf`: one map along views made by known changes). */
  readonly at: ReadonlyMap<string, number>;
  /** In the sequence view, each photo's place in `shown`. */
  readonly sequenceAt: ReadonlyMap<string, number> | null;
}

export const sameScope = (a: Scope, b: Scope) => a.view === b.view && a.filter === b.filter && a.search === b.search;

/** Whether the grid of `scope` shows `p` (the sequence view shows the sequence's photos). */
const inGrid = (p: PhotoView, scope: Scope) => matchesFilter(p, scope.filter) && matchesSearch(p, scope.search);

/** Whether `scope` shows every photo of the project in its order: its shown list is the project's list itself. */
const showsAll = (scope: Scope) => scope.view !== 'sequence' && scope.filter === 'all' && scope.search.trim() === '';

function count(counts: Record<Filter, number>, p: PhotoView, by: number): void {
  for (const f of FILTERS) if (matchesFilter(p, f)) counts[f] += by;
}

function sequenceShown(project: ProjectView) {
  const shown: PhotoView[] = [];
  const sequenceAt = new Map<string, number>();
  for (const id of project.sequence) {
    const p = project.photos[placeIn(project, id)];
    if (!p || sequenceAt.has(id)) continue;
    sequenceAt.set(id, shown.length);
    shown.push(p);
  }
  return { shown, sequenceAt };
}

/** The index of `project` made anew; the counts of `reuse` when it indexed the same view. */
function fresh(project: ProjectView, scope: Scope, reuse: PhotoIndex | null): PhotoIndex {
  const at = placesOf(project);
  let counts = reuse?.counts;
  if (!counts) {
    const tally = Object.fromEntries(FILTERS.map((f) => [f, 0])) as Record<Filter, number>;
    for (const p of project.photos) count(tally, p, 1);
    counts = tally;
  }
  if (scope.view === 'sequence') return { project, scope, counts, at, ...sequenceShown(project) };
  const shown = showsAll(scope) ? project.photos : project.photos.filter((p) => inGrid(p, scope));
  return { project, scope, counts, at, shown, sequenceAt: null };
}

/** The first place in `shown` whose photo stands at or after place `i` of the project's list. */
function lowerBound(shown: readonly PhotoView[], at: ReadonlyMap<string, number>, i: number): number {
  let lo = 0;
  let hi = shown.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((at.get(shown[mid].id) ?? -1) < i) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The index of `project` in `scope`: `prev` followed by the change that made `project` from its
 * view when the client knows it, then put in `scope` (anew only when the scope changed); `prev`
 * itself when neither changed.
 */
export function indexPhotos(prev: PhotoIndex | null, project: ProjectView, scope: Scope): PhotoIndex {
  const followed = !prev ? null : prev.project === project ? prev : follow(prev, project);
  if (!followed) return fresh(project, scope, null);
  return sameScope(followed.scope, scope) ? followed : fresh(project, scope, followed);
}

/** `prev` after the change that made `project` from its view, in the same scope; null when unknown. */
function follow(prev: PhotoIndex, project: ProjectView): PhotoIndex | null {
  const change = changeOf(project, prev.project);
  const before = prev.project.photos;
  const photos = project.photos;
  if (!change || photos.length !== before.length + change.appended) return null;
  const { scope } = prev;
  const at = placesOf(project);
  const counts = { ...prev.counts };
  const grid = scope.view !== 'sequence';
  // a scope of every photo shows the new list as it is: only the counts follow the change
  const all = showsAll(scope);
  let shown = prev.shown as PhotoView[];
  let own = false;
  const writable = () => {
    if (!own) shown = shown.slice();
    own = true;
    return shown;
  };
  // in the sequence view a photo's object changes in its place; in the grid it may also enter or
  // leave the scope
  const sequence = !grid && project.sequence === prev.project.sequence ? prev.sequenceAt : null;
  for (const id of change.replaced) {
    const i = placeIn(prev.project, id);
    if (i < 0 || photos[i]?.id !== id) return null;
    const old = before[i];
    const next = photos[i];
    if (old === next) continue;
    count(counts, old, -1);
    count(counts, next, 1);
    if (all) continue;
    if (!grid) {
      const k = sequence?.get(id);
      if (k !== undefined) writable()[k] = next;
      continue;
    }
    const was = inGrid(old, scope);
    const is = inGrid(next, scope);
    if (!was && !is) continue;
    const k = lowerBound(shown, at, i);
    if (was && is) writable()[k] = next;
    else if (was) writable().splice(k, 1);
    else writable().splice(k, 0, next);
  }
  for (let i = before.length; i < photos.length; i++) {
    const p = photos[i];
    count(counts, p, 1);
    if (grid && !all && inGrid(p, scope)) writable().push(p);
  }
  if (all) return { project, scope, counts, at, shown: photos, sequenceAt: null };
  // a sequence whose order changed, or whose photos arrived, is shown anew
  if (!grid && (!sequence || change.appended > 0)) return { project, scope, counts, at, ...sequenceShown(project) };
  return { project, scope, counts, at, shown, sequenceAt: sequence };
}

/** The photo of the project with that id. */
export function photoOf(index: PhotoIndex, id: string): PhotoView | undefined {
  return index.project.photos[placeIn(index.project, id)];
}

/** The place of the photo in `shown`, -1 when the scope does not show it. */
export function placeOf(index: PhotoIndex, id: string): number {
  if (index.sequenceAt) return index.sequenceAt.get(id) ?? -1;
  if (index.shown === index.project.photos) return placeIn(index.project, id);
  if (!inScope(index, id)) return -1;
  const k = lowerBound(index.shown, index.at, index.at.get(id)!);
  return index.shown[k]?.id === id ? k : -1;
}

/** The shown photos' ids as a list whose positions come from the index. */
export function shownIds(index: PhotoIndex): IdList {
  return { length: index.shown.length, idAt: (i) => index.shown[i].id, indexOf: (id) => placeOf(index, id), has: (id) => inScope(index, id) };
}

/** Whether the scope shows the photo. */
export function inScope(index: PhotoIndex, id: string): boolean {
  if (index.sequenceAt) return index.sequenceAt.has(id);
  const p = photoOf(index, id);
  return p !== undefined && inGrid(p, index.scope);
}

/**
 * The sequence view's photos in `order` (the order moves typed before their answers left), with
 * their places: the photos of `index` that the order names, so that a photo the view no longer
 * holds, or no longer keeps, is left out.
 */
export function inOrder(index: PhotoIndex, order: readonly string[]): { shown: PhotoView[]; list: IdList } {
  const shown: PhotoView[] = [];
  const at = new Map<string, number>();
  for (const id of order) {
    const p = index.sequenceAt?.has(id) ? photoOf(index, id) : undefined;
    if (!p || at.has(id)) continue;
    at.set(id, shown.length);
    shown.push(p);
  }
  const indexOf = (id: string) => at.get(id) ?? -1;
  return { shown, list: { length: shown.length, idAt: (i) => shown[i].id, indexOf, has: (id) => at.has(id) } };
}
