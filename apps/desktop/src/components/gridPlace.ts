// Where a grid of photos stands, by photo ids rather than pixels, so that the place survives a new
// list (another filter, a reload, photos that arrive later) and a grid of another width.
import { type Ids, asList } from './idList';

export interface GridMetrics {
  columns: number;
  rowHeight: number;
  viewHeight: number;
}

/** The place of a scroll offset: the first photo of the top row in view and how far that row is scrolled past. */
export interface GridPlace {
  topId: string | null;
  offset: number;
}

const rowTop = (index: number, m: GridMetrics) => Math.floor(index / m.columns) * m.rowHeight;

export function placeAt(ids: Ids, scrollTop: number, m: GridMetrics): GridPlace {
  const list = asList(ids);
  if (list.length === 0 || m.rowHeight <= 0) return { topId: null, offset: 0 };
  const row = Math.max(0, Math.floor(scrollTop / m.rowHeight));
  const index = Math.min(list.length - 1, row * m.columns);
  return { topId: list.idAt(index), offset: Math.max(0, Math.round(scrollTop - rowTop(index, m))) };
}

/** The scroll offset that puts `place` back, or null when its photo is not in `ids`. */
export function scrollFor(ids: Ids, place: GridPlace, m: GridMetrics): number | null {
  const index = place.topId === null ? -1 : asList(ids).indexOf(place.topId);
  if (index < 0) return null;
  return rowTop(index, m) + Math.min(place.offset, Math.max(0, m.rowHeight - 1));
}

/**
 * The scroll offset after the grid's photos changed from `before` to `after` at `scrollTop`: the
 * photo in focus keeps its height in the view when it was in view and is still shown; else the
 * place `back` (where the grid stood when it last showed these photos) when its photo is shown;
 * else the top photo stays at the top when it is still shown; else null (the offset is left as it is).
 */
export function keptScroll(
  before: Ids,
  after: Ids,
  activeId: string | null,
  scrollTop: number,
  m: GridMetrics,
  back: GridPlace | null = null,
): number | null {
  if (activeId !== null) {
    const was = asList(before).indexOf(activeId);
    const now = asList(after).indexOf(activeId);
    if (was >= 0 && now >= 0) {
      const shownAt = rowTop(was, m) - scrollTop;
      if (shownAt > -m.rowHeight && shownAt < m.viewHeight) return Math.max(0, rowTop(now, m) - shownAt);
    }
  }
  const returned = back ? scrollFor(after, back, m) : null;
  if (returned !== null) return returned;
  return scrollFor(after, placeAt(before, scrollTop, m), m);
}

/**
 * The scroll offset that shows the photo at `index`, as little as shows it, or null when it is in
 * view at `scrollTop`.
 */
export function followScroll(index: number, scrollTop: number, m: GridMetrics & { gap: number; maxScroll: number }): number | null {
  const top = rowTop(index, m);
  // a row's tile stands `gap` below the row's top and ends at the next row's top
  if (top + m.gap >= scrollTop - 0.5 && top + m.rowHeight <= scrollTop + m.viewHeight + 0.5) return null;
  const clamp = (t: number) => Math.max(0, Math.min(m.maxScroll, t));
  return clamp(top < scrollTop ? top : top + m.rowHeight - m.viewHeight + m.gap);
}
