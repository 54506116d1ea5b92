// A list of ids as the grids, the focus moves and the selection read it: its length, an id by
// position and a position by id. A plain array answers a position by search; the workspace's photo
// index answers it from the positions it keeps, so that finding one photo in a list of 100,000
// never walks the list.

export interface IdList {
  readonly length: number;
  idAt(index: number): string;
  /** The position of `id`, -1 when it is not in the list. */
  indexOf(id: string): number;
  /** Whether `id` is in the list. */
  has(id: string): boolean;
}

/** Either form; `asList` reads both alike. */
export type Ids = readonly string[] | IdList;

export function asList(ids: Ids): IdList {
  if (!Array.isArray(ids)) return ids as IdList;
  const list = ids as readonly string[];
  let set: Set<string> | null = null;
  return { length: list.length, idAt: (i) => list[i], indexOf: (id) => list.indexOf(id), has: (id) => (set ??= new Set(list)).has(id) };
}

/** The ids from position `from` up to and including `to`. */
export function idsBetween(list: IdList, from: number, to: number): string[] {
  const out: string[] = [];
  for (let i = from; i <= to; i++) out.push(list.idAt(i));
  return out;
}

/** The ids of a list of items with a position lookup of their own (by search without one). */
export function itemIds<T extends { id: string }>(items: readonly T[], indexOf?: (id: string) => number): IdList {
  const find = indexOf ?? ((id: string) => items.findIndex((item) => item.id === id));
  return { length: items.length, idAt: (i) => items[i].id, indexOf: find, has: (id) => find(id) >= 0 };
}
