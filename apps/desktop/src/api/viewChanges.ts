// How a project view was made from the one before it, when the client knows it: some photos
// replaced in place (a command's changes merged) and photos appended at the end (a later window
// read). A screen that derives lists from a view (the workspace's photo index) follows such a
// change by those photos alone instead of walking the whole list again. The record holds the view
// before it only weakly, so that a chain of views never stays alive through it.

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
