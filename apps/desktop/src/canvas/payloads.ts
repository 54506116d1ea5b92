// The canvas actions the board view sends, built from gestures. Sizes and counts are kept inside
// what the core accepts, so a gesture never turns into a refused command.
import { type Point, type Rect, intersects } from './geometry';

export type Action = { type: string; data: Record<string, unknown> };

export const PHOTO_LONG_EDGE = 320;
export const MIN_SIZE = 20;
export const MAX_SIZE = 10000;
export const MAX_INK_POINTS = 10000;
export const PLACE_GAP = 24;
/** What one canvas command carries: at most 300 operations, and a move or group at most 300 nodes. */
export const MAX_OPERATIONS = 300;
export const MAX_NODE_IDS = 300;

export const TEXT_SIZES: Record<'text' | 'sticky' | 'shape', { width: number; height: number }> = {
  text: { width: 240, height: 64 },
  sticky: { width: 200, height: 200 },
  shape: { width: 160, height: 120 },
};
export const REFERENCE_SIZE = { width: 280, height: 160 };

export const createBoard = (title: string): Action => ({ type: 'CreateBoard', data: { title: title.trim() } });

/** A photo's box on the board: long edge 320, the photo's own aspect (square when its size is unknown). */
export function photoBox(width: number, height: number): { width: number; height: number } {
  if (!(width > 0 && height > 0)) return { width: PHOTO_LONG_EDGE, height: PHOTO_LONG_EDGE };
  const long = Math.max(width, height);
  return { width: (width / long) * PHOTO_LONG_EDGE, height: (height / long) * PHOTO_LONG_EDGE };
}

/** How far along the row of free spots a placement looks before it settles on the last one. */
export const PLACE_TRIES = 64;

/**
 * Where a row of photos of `size` goes near `at` without covering any of `taken`: `at` itself when
 * it is free, else the first free spot along a row of such places to its right, then below it.
 */
export function freeSpot(taken: readonly Rect[], at: Point, size: { width: number; height: number }): Point {
  const stepX = size.width + PLACE_GAP;
  const stepY = size.height + PLACE_GAP;
  let spot = at;
  for (let i = 0; i < PLACE_TRIES; i++) {
    spot = { x: at.x + (i % 8) * stepX, y: at.y + Math.floor(i / 8) * stepY };
    const box = { ...spot, ...size };
    if (!taken.some((r) => intersects(r, box))) return spot;
  }
  return spot;
}

/** How many photos a placement puts in one row: a batch is laid out as a block about 3 : 2. */
export function photosPerRow(count: number): number {
  return Math.max(1, Math.min(count, Math.ceil(Math.sqrt(count * 1.5))));
}

/** Each photo's box and place relative to the block's corner: rows of `photosPerRow`, top-aligned. */
function layoutRows(photos: { width: number; height: number }[]) {
  const perRow = photosPerRow(photos.length);
  const boxes = photos.map((p) => photoBox(p.width, p.height));
  const places: Point[] = [];
  let y = 0;
  let width = 0;
  for (let r = 0; r * perRow < boxes.length; r++) {
    const row = boxes.slice(r * perRow, (r + 1) * perRow);
    let x = 0;
    for (const b of row) {
      places.push({ x, y });
      x += b.width + PLACE_GAP;
    }
    width = Math.max(width, x - PLACE_GAP);
    y += Math.max(...row.map((b) => b.height)) + PLACE_GAP;
  }
  return { boxes, places, size: { width, height: Math.max(0, y - PLACE_GAP) } };
}

/** The block a placement of these photos takes (before it is moved off what is there). */
export const placedBlock = (photos: { width: number; height: number }[]) => layoutRows(photos).size;

/**
 * Photos placed by photo id from `at`, each in its own box, in rows of `photosPerRow`, the whole
 * block moved off the nodes in `taken`.
 */
export function placePhotos(boardId: string, photos: { id: string; width: number; height: number }[], at: Point, taken: readonly Rect[] = []): Action[] {
  const { boxes, places, size } = layoutRows(photos);
  const start = freeSpot(taken, at, size);
  return photos.map((p, i) => ({
    type: 'PlacePhoto',
    data: { boardId, assetId: p.id, x: start.x + places[i].x, y: start.y + places[i].y, ...boxes[i] },
  }));
}

/** A drag of `screen` pixels at `zoom` moves the nodes by the drag over the zoom; null for no move. */
export function moveNodes(boardId: string, nodeIds: string[], screen: Point, zoom: number): Action | null {
  const dx = screen.x / zoom;
  const dy = screen.y / zoom;
  if (nodeIds.length === 0 || !Number.isFinite(dx) || !Number.isFinite(dy) || (dx === 0 && dy === 0)) return null;
  return { type: 'MoveNodes', data: { boardId, nodeIds, dx, dy } };
}

/**
 * The commands that carry `actions` in order, each within what one command may hold: a move of
 * more nodes than one action names is split into moves of at most `MAX_NODE_IDS` nodes, and the
 * actions go in commands of at most `MAX_OPERATIONS`. An action that must be its command's only
 * one is never combined with others by the caller, so it stays alone.
 */
export function inCommands(actions: readonly Action[]): Action[][] {
  const flat: Action[] = [];
  for (const a of actions) {
    const ids = a.data.nodeIds;
    if (a.type === 'MoveNodes' && Array.isArray(ids) && ids.length > MAX_NODE_IDS) {
      for (let i = 0; i < ids.length; i += MAX_NODE_IDS) flat.push({ type: a.type, data: { ...a.data, nodeIds: ids.slice(i, i + MAX_NODE_IDS) } });
    } else flat.push(a);
  }
  const commands: Action[][] = [];
  for (let i = 0; i < flat.length; i += MAX_OPERATIONS) commands.push(flat.slice(i, i + MAX_OPERATIONS));
  return commands;
}

/** How a change sent in parts went: the commands it took, how many were answered, and the failure that stopped the rest. */
export interface PartsSent {
  total: number;
  sent: number;
  failure?: unknown;
}

/** Sends `actions` as `inCommands` splits them, one command after the other; the first failure stops the rest. */
export async function sendInCommands(actions: readonly Action[], send: (command: Action[]) => Promise<unknown>): Promise<PartsSent> {
  const commands = inCommands(actions);
  let sent = 0;
  try {
    for (const command of commands) {
      await send(command);
      sent += 1;
    }
    return { total: commands.length, sent };
  } catch (failure) {
    return { total: commands.length, sent, failure };
  }
}

export const clampSize = (v: number) => Math.min(MAX_SIZE, Math.max(MIN_SIZE, Number.isFinite(v) ? v : MIN_SIZE));

/** The size a corner drag of `screen` pixels at `zoom` gives a node, within 20–10000. */
export function resizedBox(start: { width: number; height: number }, screen: Point, zoom: number): { width: number; height: number } {
  return { width: clampSize(start.width + screen.x / zoom), height: clampSize(start.height + screen.y / zoom) };
}

export function resizeNode(boardId: string, nodeId: string, from: { width: number; height: number }, to: { width: number; height: number }): Action | null {
  const width = clampSize(to.width);
  const height = clampSize(to.height);
  if (width === from.width && height === from.height) return null;
  return { type: 'ResizeNode', data: { boardId, nodeId, width, height } };
}

export function addText(boardId: string, nodeType: 'text' | 'sticky' | 'shape', at: Point, content: string): Action {
  return { type: 'AddText', data: { boardId, nodeType, x: at.x, y: at.y, ...TEXT_SIZES[nodeType], content } };
}

export const setNodeText = (boardId: string, nodeId: string, text: string): Action => ({ type: 'SetNodeText', data: { boardId, nodeId, text } });

export interface ReferenceFields {
  kind: 'link' | 'note';
  title: string;
  url: string;
  author: string;
  source: string;
  content: string;
}

/** Empty optional fields are left out. */
export function addReference(boardId: string, at: Point, f: ReferenceFields): Action {
  const data: Record<string, unknown> = { boardId, x: at.x, y: at.y, ...REFERENCE_SIZE, kind: f.kind, title: f.title.trim() };
  for (const key of ['url', 'author', 'source', 'content'] as const) if (f[key].trim() !== '') data[key] = f[key].trim();
  return { type: 'AddReference', data };
}

export const addArrow = (boardId: string, fromNodeId: string, toNodeId: string): Action => ({
  type: 'AddArrow',
  data: { boardId, fromNodeId, toNodeId },
});

/**
 * An ink stroke from points in board coordinates: points that are not finite are dropped, more
 * than 10,000 are thinned evenly (the first and last kept), and the box is the points' bounds.
 */
export function addInk(boardId: string, drawn: Point[]): Action | null {
  const finite = drawn.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
  if (finite.length === 0) return null;
  let points = finite;
  if (finite.length > MAX_INK_POINTS) {
    const step = (finite.length - 1) / (MAX_INK_POINTS - 1);
    points = Array.from({ length: MAX_INK_POINTS }, (_, i) => finite[Math.round(i * step)]);
  }
  const box = inkBox(points);
  return { type: 'AddInk', data: { boardId, ...box, points: points.map((p) => ({ x: p.x, y: p.y })) } };
}

export function inkBox(points: Point[]): Rect {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return { x, y, width: Math.max(...xs) - x, height: Math.max(...ys) - y };
}

export const addAnnotation = (boardId: string, at: Point, body: string): Action => ({
  type: 'AddAnnotation',
  data: { boardId, x: at.x, y: at.y, body },
});
export const resolveAnnotation = (annotationId: string, resolved: boolean): Action => ({ type: 'ResolveAnnotation', data: { annotationId, resolved } });
export const groupNodes = (boardId: string, nodeIds: string[], label: string): Action => ({
  type: 'GroupNodes',
  data: { boardId, nodeIds, label: label.trim() },
});
export const setNodeLocked = (boardId: string, nodeId: string, locked: boolean): Action => ({
  type: 'SetNodeLocked',
  data: { boardId, nodeId, locked },
});
export const deleteNodes = (boardId: string, nodeIds: string[]): Action[] => nodeIds.map((nodeId) => ({ type: 'DeleteNode', data: { boardId, nodeId } }));
export const undo = (boardId: string): Action => ({ type: 'Undo', data: { boardId } });
export const redo = (boardId: string): Action => ({ type: 'Redo', data: { boardId } });
export const adoptBoard = (boardId: string): Action => ({ type: 'AdoptBoard', data: { boardId } });

/** The words typed into a command's actions (a text, a note, a comment), for showing it back; null when none. */
export function typedWords(actions: readonly Record<string, unknown>[]): string | null {
  for (const a of actions) {
    const data = (a.data ?? {}) as Record<string, unknown>;
    const words = [data.content, data.text, data.body, data.title, data.label].find((v) => typeof v === 'string' && v.trim() !== '');
    if (typeof words === 'string') return words;
  }
  return null;
}
