// What a board shows, read from the snapshot's records. Board texts are outside input (the actions
// store colours, urls and texts as sent), so every reader here is defensive: texts stay texts, a
// colour is used only when it reads as a hex colour, a stored JSON text that does not parse or
// has the wrong shape reads as empty, and numbers that are not finite are dropped.

export type NodeType = 'photo' | 'text' | 'sticky' | 'shape' | 'arrow' | 'ink' | 'group' | 'chapter' | 'reference';

export interface CanvasNode {
  id: string;
  nodeType: string;
  x: number;
  y: number;
  width: number;
  height: number;
  rotation: number;
  zOrder: number;
  assetId: string | null;
  contentJson: string | null;
  styleJson: string | null;
  childrenJson: string | null;
  locked: boolean;
  visible: boolean;
}

export interface Annotation {
  id: string;
  anchorType: string;
  x: number | null;
  y: number | null;
  nodeId: string | null;
  nx: number | null;
  ny: number | null;
  author: string;
  body: string;
  resolved: boolean;
  createdAt: string;
}

export interface PhotoSource {
  assetId: string;
  thumbnailPath: string;
  width: number;
  height: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const optNum = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const optText = (v: unknown) => (typeof v === 'string' ? v : null);

/** A node of the snapshot, or null when it lacks an id or a type. */
export function readNode(v: unknown): CanvasNode | null {
  if (!isObj(v) || typeof v.id !== 'string' || v.id === '' || typeof v.nodeType !== 'string') return null;
  return {
    id: v.id,
    nodeType: v.nodeType,
    x: num(v.x),
    y: num(v.y),
    width: Math.max(0, num(v.width)),
    height: Math.max(0, num(v.height)),
    rotation: num(v.rotation),
    zOrder: num(v.zOrder),
    assetId: optText(v.assetId),
    contentJson: optText(v.contentJson),
    styleJson: optText(v.styleJson),
    childrenJson: optText(v.childrenJson),
    locked: v.locked === true,
    visible: v.visible !== false,
  };
}

export function readAnnotation(v: unknown): Annotation | null {
  if (!isObj(v) || typeof v.id !== 'string' || v.id === '') return null;
  return {
    id: v.id,
    anchorType: text(v.anchorType),
    x: optNum(v.x),
    y: optNum(v.y),
    nodeId: optText(v.nodeId),
    nx: optNum(v.nx),
    ny: optNum(v.ny),
    author: text(v.author),
    body: text(v.body),
    resolved: v.resolved === true,
    createdAt: text(v.createdAt),
  };
}

export function readPhotoSource(v: unknown): PhotoSource | null {
  if (!isObj(v) || typeof v.assetId !== 'string') return null;
  return { assetId: v.assetId, thumbnailPath: text(v.thumbnailPath), width: Math.max(0, num(v.width)), height: Math.max(0, num(v.height)) };
}

/** A stored JSON text as an object; anything else (no text, bad JSON, an array, a scalar) is empty. */
export function parseObject(json: string | null): Obj {
  if (json === null) return {};
  try {
    const v: unknown = JSON.parse(json);
    return isObj(v) ? v : {};
  } catch {
    return {};
  }
}

export function parseIds(json: string | null): string[] {
  if (json === null) return [];
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

const HEX_COLOR = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;

/** A stored colour when it reads as #rgb, #rrggbb or #rrggbbaa; otherwise the default. */
export function safeColor(v: unknown, fallback: string): string {
  return typeof v === 'string' && HEX_COLOR.test(v) ? v : fallback;
}

export const DEFAULT_INK = '#ff6b6b';
export const DEFAULT_ARROW = '#e7e5e0';
export const MIN_STROKE = 0.1;
export const MAX_STROKE = 1000;

/** The text of a text, sticky or shape node. */
export function nodeText(n: CanvasNode): string {
  return text(parseObject(n.contentJson).text);
}

export function nodeColor(n: CanvasNode, fallback: string): string {
  return safeColor(parseObject(n.styleJson).color, fallback);
}

export interface Reference {
  kind: string;
  title: string;
  url: string;
  author: string;
  source: string;
  content: string;
}

/** A reference's fields as plain texts; the url is only ever shown, never followed. */
export function referenceOf(n: CanvasNode): Reference {
  const c = parseObject(n.contentJson);
  return { kind: text(c.kind), title: text(c.title), url: text(c.url), author: text(c.author), source: text(c.source), content: text(c.content) };
}

export function groupLabel(n: CanvasNode): string {
  return text(parseObject(n.contentJson).label);
}

export interface Ink {
  points: { x: number; y: number }[];
  color: string;
  strokeWidth: number;
}

/** An ink stroke's points in board coordinates (points that are not finite are dropped). */
export function inkOf(n: CanvasNode): Ink {
  const c = parseObject(n.contentJson);
  const s = parseObject(n.styleJson);
  const raw = Array.isArray(c.points) ? c.points : [];
  const points: { x: number; y: number }[] = [];
  for (const p of raw) {
    if (isObj(p) && typeof p.x === 'number' && typeof p.y === 'number' && Number.isFinite(p.x) && Number.isFinite(p.y)) {
      points.push({ x: p.x, y: p.y });
    }
  }
  const w = typeof s.strokeWidth === 'number' && Number.isFinite(s.strokeWidth) ? s.strokeWidth : 2;
  return { points, color: safeColor(s.color, DEFAULT_INK), strokeWidth: Math.min(MAX_STROKE, Math.max(MIN_STROKE, w)) };
}

/** The two nodes an arrow joins, or null when it does not name two. */
export function arrowEnds(n: CanvasNode): [string, string] | null {
  const ids = parseIds(n.childrenJson);
  return ids.length >= 2 ? [ids[0], ids[1]] : null;
}

export const centre = (n: { x: number; y: number; width: number; height: number }) => ({ x: n.x + n.width / 2, y: n.y + n.height / 2 });

/** Nodes that have a rectangle of their own (arrows follow their ends instead). */
export const hasBox = (n: CanvasNode) => n.nodeType !== 'arrow';

export const TEXT_TYPES = new Set(['text', 'sticky', 'shape']);
