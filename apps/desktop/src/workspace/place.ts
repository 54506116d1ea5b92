// The place in a project's workspace kept in the page's storage: the photo in focus, where each
// view of photos was scrolled to (by photo ids), the screen shown (the view, the filter, the open
// board, the publications and the publication open there), so that a reload, a new page or the
// window opened again comes back where one left.
import type { KeyValueStore } from '../api/outbox';
import type { GridPlace } from '../components/gridPlace';
import { FILTERS } from './photos';
import type { Filter, View } from './state';

export type PlacedView = 'grid' | 'sequence';

export interface Place {
  activeId: string | null;
  tops: Partial<Record<PlacedView, GridPlace>>;
  /** What was shown; each member only when one was kept. */
  screen?: View;
  filter?: Filter;
  boardId?: string;
  publications?: boolean;
  publicationId?: string;
}

export type PlaceChange = {
  activeId?: string | null;
  view?: PlacedView;
  top?: GridPlace;
  screen?: View;
  filter?: Filter;
  boardId?: string | null;
  publications?: boolean;
  publicationId?: string | null;
};

const VIEWS: readonly View[] = ['grid', 'sequence', 'canvas'];

export const placeKey = (projectId: string) => `halvesta.place.${projectId}`;

const isPlace = (v: unknown): v is GridPlace =>
  typeof v === 'object' && v !== null && typeof (v as GridPlace).topId === 'string' && Number.isFinite((v as GridPlace).offset) && (v as GridPlace).offset >= 0;

export function readPlace(storage: KeyValueStore, projectId: string): Place {
  const place: Place = { activeId: null, tops: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(placeKey(projectId)) ?? 'null');
  } catch {
    return place;
  }
  if (typeof parsed !== 'object' || parsed === null) return place;
  const { activeId, tops, screen, filter, boardId, publications, publicationId } = parsed as Record<string, unknown>;
  if (typeof activeId === 'string') place.activeId = activeId;
  if (typeof screen === 'string' && (VIEWS as readonly string[]).includes(screen)) place.screen = screen as View;
  if (typeof filter === 'string' && (FILTERS as readonly string[]).includes(filter)) place.filter = filter as Filter;
  if (typeof boardId === 'string' && boardId !== '') place.boardId = boardId;
  if (typeof publications === 'boolean') place.publications = publications;
  if (typeof publicationId === 'string' && publicationId !== '') place.publicationId = publicationId;
  if (typeof tops === 'object' && tops !== null) {
    for (const view of ['grid', 'sequence'] as const) {
      const top = (tops as Record<string, unknown>)[view];
      if (isPlace(top)) place.tops[view] = { topId: top.topId, offset: top.offset };
    }
  }
  return place;
}

/** Lays `change` over the stored place; a storage that refuses the write loses only the place. */
export function writePlace(storage: KeyValueStore, projectId: string, change: PlaceChange): void {
  const place = readPlace(storage, projectId);
  if (change.activeId !== undefined) place.activeId = change.activeId;
  if (change.view && change.top) place.tops[change.view] = change.top;
  if (change.screen !== undefined) place.screen = change.screen;
  if (change.filter !== undefined) place.filter = change.filter;
  if (change.publications !== undefined) place.publications = change.publications;
  if (change.boardId !== undefined) {
    if (change.boardId === null) delete place.boardId;
    else place.boardId = change.boardId;
  }
  if (change.publicationId !== undefined) {
    if (change.publicationId === null) delete place.publicationId;
    else place.publicationId = change.publicationId;
  }
  try {
    storage.setItem(placeKey(projectId), JSON.stringify(place));
  } catch {
    // a full storage keeps the previous place
  }
}
