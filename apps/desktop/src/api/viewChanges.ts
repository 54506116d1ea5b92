// How a project view was made from the one before it, when the client knows it: some photos
// replaced in place (a command's changes merged) and photos appended at the end (a later window
// read). A screen that derives lists from a view (the workspace's photo index) follows such a
// change by those photos alone instead of walking the whole list again, and each photo's place in
// the list is kept along such views (the merge of the next command's changes finds its photos by
// it). The record holds the view before it only weakly, so that a chain of views never stays alive
// through it.

export interface ViewChange {
  /** Photos whose objects were replaced at their places in the list. */
  readonly replaced: readonly string[];
  /** Photos appended at the end of the list (the list before them is the earlier view's). */
  readonly appended: number;
}

type Noted = ViewChange & { readonly from: WeakRef<object> };

const noted = new WeakMap<object, Noted>();

/** Records that `view` was made from `from` by `change`. */
export function noteChange(view: object, from: object, change: ViewChange): void {
  if (view !== from) noted.set(view, { ...change, from: new WeakRef(from) });
}

/** What made `view` from `from`; null when the client made it otherwise (a view read anew). */
export function changeOf(view: object, from: object): ViewChange | null {
  const n = noted.get(view);
  return n && n.from.deref() === from ? n : null;
}

type Listed = { readonly photos: readonly { readonly id: string }[] };
const places = new WeakMap<object, Map<string, number>>();

/**
 * Each photo's place in `view.photos`, by id. Views made one from another by known changes share
 * one map, which only grows (a replaced photo keeps its place, an appended one adds its own), so
 * it is made once per list read anew. A place read from it is checked against the list (a view
 * made from an older one may have left photos of a later one in the map).
 */
export function placesOf(view: Listed): ReadonlyMap<string, number> {
  const known = places.get(view);
  if (known) return known;
  const n = noted.get(view);
  const from = n?.from.deref() as Listed | undefined;
  const shared = from && places.get(from);
  const map = shared ?? new Map<string, number>();
  const start = shared ? from.photos.length : 0;
  for (let i = start; i < view.photos.length; i++) map.set(view.photos[i].id, i);
  places.set(view, map);
  return map;
}

/** The place of the photo in `view.photos`, -1 when it holds none with that id. */
export function placeIn(view: Listed, id: string): number {
  const i = placesOf(view).get(id);
  return i !== undefined && view.photos[i]?.id === id ? i : -1;
}
