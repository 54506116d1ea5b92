// The place in a project's workspace kept in the page's storage: the photo in focus and where each
// view of photos was scrolled to, by photo ids, so that a reload or a new page opens where one left.
import type { KeyValueStore } from '../api/outbox';
import type { GridPlace } from '../components/gridPlace';

export type PlacedView = 'grid' | 'sequence';

export interface Place {
  activeId: string | null;
  tops: Partial<Record<PlacedView, GridPlace>>;
}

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
  const { activeId, tops } = parsed as { activeId?: unknown; tops?: unknown };
  if (typeof activeId === 'string') place.activeId = activeId;
  if (typeof tops === 'object' && tops !== null) {
    for (const view of ['grid', 'sequence'] as const) {
      const top = (tops as Record<string, unknown>)[view];
      if (isPlace(top)) place.tops[view] = { topId: top.topId, offset: top.offset };
    }
  }
  return place;
}

/** Lays `change` over the stored place; a storage that refuses the write loses only the place. */
export function writePlace(storage: KeyValueStore, projectId: string, change: { activeId?: string | null; view?: PlacedView; top?: GridPlace }): void {
  const place = readPlace(storage, projectId);
  if (change.activeId !== undefined) place.activeId = change.activeId;
  if (change.view && change.top) place.tops[change.view] = change.top;
  try {
    storage.setItem(placeKey(projectId), JSON.stringify(place));
  } catch {
    // a full storage keeps the previous place
  }
}
