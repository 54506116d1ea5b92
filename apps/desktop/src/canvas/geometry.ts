// Board geometry: where a board point lands on the screen at a pan and zoom, zooming about the
// pointer, the view that fits a board's content, and which tiles of a photo's pyramid to draw.

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A board point b is drawn at screen point b × zoom + pan. */
export interface Viewport {
  panX: number;
  panY: number;
  zoom: number;
}

// low enough that "适合画面" shows a board of thousands of photos whole
export const MIN_ZOOM = 0.002;
export const MAX_ZOOM = 8;
export const TILE = 256;

export const clampZoom = (zoom: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

export function toScreen(v: Viewport, p: Point): Point {
  return { x: p.x * v.zoom + v.panX, y: p.y * v.zoom + v.panY };
}

export function toBoard(v: Viewport, p: Point): Point {
  return { x: (p.x - v.panX) / v.zoom, y: (p.y - v.panY) / v.zoom };
}

/** The zoom changes while the board point under `at` (a screen point) stays under it. */
export function zoomAt(v: Viewport, zoom: number, at: Point): Viewport {
  const next = clampZoom(zoom);
  const b = toBoard(v, at);
  return { zoom: next, panX: at.x - b.x * next, panY: at.y - b.y * next };
}

export function pan(v: Viewport, dx: number, dy: number): Viewport {
  return { ...v, panX: v.panX + dx, panY: v.panY + dy };
}

/** The part of the board the screen shows. */
export function visibleBoard(v: Viewport, screen: { width: number; height: number }): Rect {
  const a = toBoard(v, { x: 0, y: 0 });
  return { x: a.x, y: a.y, width: screen.width / v.zoom, height: screen.height / v.zoom };
}

export function intersects(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** The smallest rectangle holding every given one (null for none). */
export function bounds(rects: Iterable<Rect>): Rect | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const r of rects) {
    if (![r.x, r.y, r.width, r.height].every(Number.isFinite)) continue;
    x0 = Math.min(x0, r.x);
    y0 = Math.min(y0, r.y);
    x1 = Math.max(x1, r.x + r.width);
    y1 = Math.max(y1, r.y + r.height);
  }
  return x0 === Infinity ? null : { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

/** The view that shows all of `content` inside the screen with a margin, never above 100 %. */
export function fitView(content: Rect | null, screen: { width: number; height: number }, margin = 40): Viewport {
  if (!content || screen.width <= 0 || screen.height <= 0) return { panX: margin, panY: margin, zoom: 1 };
  const w = Math.max(content.width, 1);
  const h = Math.max(content.height, 1);
  const room = { width: Math.max(screen.width - 2 * margin, 1), height: Math.max(screen.height - 2 * margin, 1) };
  const zoom = clampZoom(Math.min(1, room.width / w, room.height / h));
  return {
    zoom,
    panX: (screen.width - w * zoom) / 2 - content.x * zoom,
    panY: (screen.height - h * zoom) / 2 - content.y * zoom,
  };
}

// ---- the tile pyramid of a photo: level 0 is the original, each level halves it (rounding up) ----

const halve = (e: number) => Math.ceil(e / 2);

export function levelCount(width: number, height: number): number {
  if (!(width > 0 && height > 0)) return 0;
  let edge = Math.max(width, height);
  let n = 1;
  while (edge > TILE) {
    edge = halve(edge);
    n++;
  }
  return n;
}

export function levelSize(width: number, height: number, level: number): { width: number; height: number } {
  const d = 2 ** level;
  return { width: Math.max(1, Math.ceil(width / d)), height: Math.max(1, Math.ceil(height / d)) };
}

/** The coarsest level whose pixels are at least as many as the photo is drawn with (`drawn` screen pixels of the long edge). */
export function chooseLevel(width: number, height: number, drawn: number): number {
  const n = levelCount(width, height);
  if (n === 0) return 0;
  for (let level = n - 1; level > 0; level--) {
    const s = levelSize(width, height, level);
    if (Math.max(s.width, s.height) >= drawn) return level;
  }
  return 0;
}

export interface TileRef {
  level: number;
  x: number;
  y: number;
  /** Where the tile lies inside the node, as fractions of the node's width and height. */
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * The tiles of `level` that cover the part of a photo node (drawn stretched over `node`) lying in
 * `view`; none when the node is out of view.
 */
export function tilesInView(node: Rect, photo: { width: number; height: number }, level: number, view: Rect): TileRef[] {
  if (!intersects(node, view) || node.width <= 0 || node.height <= 0) return [];
  const s = levelSize(photo.width, photo.height, level);
  const cols = Math.ceil(s.width / TILE);
  const rows = Math.ceil(s.height / TILE);
  // the visible part of the node in level pixels
  const fx0 = Math.max(0, (view.x - node.x) / node.width);
  const fy0 = Math.max(0, (view.y - node.y) / node.height);
  const fx1 = Math.min(1, (view.x + view.width - node.x) / node.width);
  const fy1 = Math.min(1, (view.y + view.height - node.y) / node.height);
  const c0 = Math.min(cols - 1, Math.floor((fx0 * s.width) / TILE));
  const r0 = Math.min(rows - 1, Math.floor((fy0 * s.height) / TILE));
  const c1 = Math.min(cols - 1, Math.max(c0, Math.ceil((fx1 * s.width) / TILE) - 1));
  const r1 = Math.min(rows - 1, Math.max(r0, Math.ceil((fy1 * s.height) / TILE) - 1));
  const out: TileRef[] = [];
  for (let y = r0; y <= r1; y++) {
    for (let x = c0; x <= c1; x++) {
      const w = Math.min(TILE, s.width - x * TILE);
      const h = Math.min(TILE, s.height - y * TILE);
      out.push({ level, x, y, left: (x * TILE) / s.width, top: (y * TILE) / s.height, width: w / s.width, height: h / s.height });
    }
  }
  return out;
}
