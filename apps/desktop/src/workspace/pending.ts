// Ratings and decisions sent to the core but not yet answered. A tile shows such a change at once;
// the project view itself changes only with the core's receipt, and a failed edit drops its marks,
// so the tile shows the view's own value again.
import type { PhotoView } from '../api/client';
import type { KeptCommand } from '../api/editOutbox';

export type PendingChange = { rating: number } | { status: PhotoView['status'] };
/** The unanswered change a photo's tile shows, and the edit that made it. */
export type Mark = { edit: number; rating?: number; status?: PhotoView['status'] };
export type Pending = ReadonlyMap<string, Mark>;

export const noPending: Pending = new Map();

/** The marks with edit `edit`'s change laid over the listed photos (a later edit wins). */
export function markPending(pending: Pending, photoIds: readonly string[], change: PendingChange, edit: number): Pending {
  const next = new Map(pending);
  for (const id of photoIds) next.set(id, { ...next.get(id), ...change, edit });
  return next;
}

/** The marks without those edit `edit` left; marks a later edit made stay. The same map when none left. */
export function settlePending(pending: Pending, photoIds: readonly string[], edit: number): Pending {
  const gone = photoIds.filter((id) => pending.get(id)?.edit === edit);
  if (gone.length === 0) return pending;
  const next = new Map(pending);
  for (const id of gone) next.delete(id);
  return next;
}

// One shown object per photo object and mark, so a tile whose mark did not change keeps its props.
const shownOf = new WeakMap<PhotoView, { mark: Mark; shown: PhotoView }>();

/** The photo as its tile shows it: its own fields with any unanswered change laid over them. */
export function withPending(photo: PhotoView, pending: Pending): PhotoView {
  return withMark(photo, pending.get(photo.id));
}

/** The photo with its mark of `Pending` (if any) laid over it; the same object for the same photo and mark. */
export function withMark(photo: PhotoView, mark: Mark | undefined): PhotoView {
  if (!mark) return photo;
  const kept = shownOf.get(photo);
  if (kept && kept.mark === mark) return kept.shown;
  const shown = { ...photo, rating: mark.rating ?? photo.rating, status: mark.status ?? photo.status };
  shownOf.set(photo, { mark, shown });
  return shown;
}

/**
 * What a kept edit saves, as the status bar names it: the change and its photos' names, the first
 * by the project as read so far, else by the name it had when typed (`typedName`).
 */
export function savingLabel(
  command: KeptCommand,
  nameOf: (photoId: string) => string | undefined,
  t: (key: string, vars?: Record<string, string | number>) => string,
  typedName?: string,
): string {
  const edit =
    command.type === 'SetPhotoDecision'
      ? t(`status.${command.status}`)
      : command.type === 'SetPhotoRating'
        ? command.rating > 0 ? t('saving.stars', { stars: command.rating }) : t('saving.noStars')
        : command.mark !== null ? t('saving.mark') : t('saving.noMark');
  const ids = command.type === 'SetPhotoBookMark' ? [command.photoId] : command.photoIds;
  const first = nameOf(ids[0]) ?? typedName ?? ids[0];
  const photos = ids.length > 1 ? t('saving.more', { name: first, count: ids.length - 1 }) : first;
  return t('saving.what', { edit, photos });
}

/**
 * The answers to kept edits that have more edits queued behind them, held until the last of them
 * is answered (or the queue runs dry): a burst of keys is drawn again once, not answer by answer,
 * its tiles showing the edits meanwhile. What is drawn is the newest view answered, or the one
 * `newest` gives when it is later (the project read again meanwhile), then every held edit's
 * marks go.
 */
export class HeldAnswers<V extends { revision: number }> {
  private view: V | null = null;
  private settles: (() => void)[] = [];

  constructor(
    private readonly draw: (view: V) => void,
    private readonly newest: () => V | undefined,
  ) {}

  /** An edit answered with `view`; `settle` takes its marks off. `last`: no edit is queued behind it. */
  answer(view: V, settle: () => void, last: boolean): void {
    this.view = view;
    this.settles.push(settle);
    if (last) this.drain();
  }

  /** Whether answers are held. */
  get holding(): boolean {
    return this.settles.length > 0;
  }

  /** Draws what is held now. */
  drain(): void {
    const { view, settles } = this;
    this.view = null;
    this.settles = [];
    if (view) {
      const now = this.newest();
      this.draw(now && now.revision >= view.revision ? now : view);
    }
    for (const settle of settles) settle();
  }
}
