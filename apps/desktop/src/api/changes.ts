import type * as c from './check';
import { placeIn } from './viewChanges';

/** A project view whose photos may carry more than the reply's photo (addresses for the page). */
export type ViewOf<P extends { id: string }> = Omit<c.Project, 'photos'> & { photos: P[] };

/**
 * The view after one command, from the view at the command's base revision and what the command
 * changed; null when the changes do not apply to it (another revision, an unknown photo, another
 * photo count), in which case the whole view must be read again. Photos not changed keep their
 * objects; `photo` makes the view of a changed one from the reply's photo and the one it replaces.
 * The changed photos are found by their places (viewChanges.ts), not by a walk of the list.
 */
export function mergeChanges<P extends { id: string }>(
  view: ViewOf<P>,
  changes: c.ProjectChanges,
  photo: (next: c.Photo, old: P) => P,
): ViewOf<P> | null {
  if (view.id !== changes.projectId || view.revision !== changes.baseRevision) return null;
  if (view.photos.length !== changes.photoCount) return null;
  let photos = view.photos;
  if (changes.photos.length > 0) {
    photos = view.photos.slice();
    for (const next of changes.photos) {
      const i = placeIn(view, next.id);
      if (i < 0) return null;
      photos[i] = photo(next, photos[i]);
    }
  }
  return {
    ...view,
    archived: changes.archived,
    title: changes.title,
    brief: changes.brief,
    revision: changes.revision,
    updatedAt: changes.updatedAt,
    tags: changes.tags,
    history: changes.history,
    photos,
    events: changes.events.length > 0 ? changes.events.concat(view.events) : view.events,
    sequence: changes.sequence ?? view.sequence,
    versions: changes.versions ?? view.versions,
  };
}
