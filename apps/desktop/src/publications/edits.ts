// The edits of a page view waiting for "保存". Each frame, page and text box has at most one entry,
// holding its whole new state, so a series of edits of one box is sent as one operation; a text box
// added and then changed is still one `AddText`, and one added and deleted again sends nothing.
// The engine takes at most 100 operations in one command, so the set holds at most that many.
import type { Layout, LayoutFrame, LayoutPage, LayoutText } from './records';

export const MAX_OPERATIONS = 100;
export const TOO_MANY_EDITS = '一次最多保存 100 项修改，请先保存';

export type Align = 'left' | 'center' | 'right';
export const ALIGNS: Align[] = ['left', 'center', 'right'];
export const FIT_MODES = ['fill', 'fit', 'stretch'] as const;

export interface FrameUpdate {
  frameId: string;
  xMm: number;
  yMm: number;
  widthMm: number;
  heightMm: number;
  fitMode: string;
  cropX: number;
  cropY: number;
  cropZoom: number;
  assetId: string | null;
  renditionId: string | null;
}

export interface PageUpdate {
  pageId: string;
  widthMm: number;
  heightMm: number;
  marginMm: number;
  bleedMm: number;
}

export interface TextState {
  textId: string;
  xMm: number;
  yMm: number;
  widthMm: number;
  heightMm: number;
  text: string;
  sizePt: number;
  align: Align;
}

export type Edit =
  | { type: 'UpdateFrame'; data: FrameUpdate }
  | { type: 'UpdatePage'; data: PageUpdate }
  | { type: 'AddText'; data: TextState & { pageId: string } }
  | { type: 'UpdateText'; data: TextState }
  | { type: 'DeleteText'; data: { textId: string } };

/** The pending edits in the order they were first made. */
export type Pending = readonly Edit[];

const keyOf = (e: Edit): string => {
  switch (e.type) {
    case 'UpdateFrame':
      return `frame:${e.data.frameId}`;
    case 'UpdatePage':
      return `page:${e.data.pageId}`;
    default:
      return `text:${e.data.textId}`;
  }
};

export class EditLimit extends Error {
  constructor() {
    super(TOO_MANY_EDITS);
  }
}

/** The pending set with `edit` merged in; throws `EditLimit` when it would need a 101st operation. */
export function addEdit(pending: Pending, edit: Edit): Pending {
  const key = keyOf(edit);
  const at = pending.findIndex((e) => keyOf(e) === key);
  if (at < 0) {
    if (pending.length >= MAX_OPERATIONS) throw new EditLimit();
    return [...pending, edit];
  }
  const before = pending[at];
  let merged: Edit | null = edit;
  if (before.type === 'AddText') {
    // a box not yet saved: its changes stay part of its creation, its deletion cancels it
    if (edit.type === 'UpdateText') merged = { type: 'AddText', data: { ...edit.data, pageId: before.data.pageId } };
    else if (edit.type === 'DeleteText') merged = null;
  } else if (before.type === 'DeleteText') {
    merged = before; // a deleted box takes no further change
  }
  const next = [...pending];
  if (merged === null) next.splice(at, 1);
  else next[at] = merged;
  return next;
}

/** The actions of one "pub_execute" command, in the order the edits were first made. */
export function toActions(pending: Pending): Record<string, unknown>[] {
  return pending.map((e) => ({ type: e.type, data: { ...e.data } }));
}

// ---- text boxes: stored as {"text": …} and {"align": …, "sizePt": …} ----

export function readCaption(contentJson: string): string {
  try {
    const v = JSON.parse(contentJson) as unknown;
    if (typeof v === 'object' && v !== null && typeof (v as { text?: unknown }).text === 'string') return (v as { text: string }).text;
  } catch {
    // unreadable content shows as an empty box
  }
  return '';
}

export function readStyle(styleJson: string | null): { sizePt: number; align: Align } {
  const style = { sizePt: 12, align: 'left' as Align };
  if (styleJson === null) return style;
  try {
    const v = JSON.parse(styleJson) as { sizePt?: unknown; align?: unknown };
    if (typeof v.sizePt === 'number' && Number.isFinite(v.sizePt)) style.sizePt = v.sizePt;
    if (typeof v.align === 'string' && (ALIGNS as string[]).includes(v.align)) style.align = v.align as Align;
  } catch {
    // an unreadable style falls back to the defaults
  }
  return style;
}

export function textState(t: LayoutText): TextState {
  return { textId: t.id, xMm: t.xMm, yMm: t.yMm, widthMm: t.widthMm, heightMm: t.heightMm, text: readCaption(t.contentJson), ...readStyle(t.styleJson) };
}

function layoutTextOf(s: TextState): LayoutText {
  return {
    id: s.textId,
    xMm: s.xMm,
    yMm: s.yMm,
    widthMm: s.widthMm,
    heightMm: s.heightMm,
    contentJson: JSON.stringify({ text: s.text }),
    styleJson: JSON.stringify({ align: s.align, sizePt: s.sizePt }),
  };
}

export function frameState(f: LayoutFrame): FrameUpdate {
  return {
    frameId: f.id,
    xMm: f.xMm,
    yMm: f.yMm,
    widthMm: f.widthMm,
    heightMm: f.heightMm,
    fitMode: f.fitMode,
    cropX: f.cropX,
    cropY: f.cropY,
    cropZoom: f.cropZoom,
    assetId: f.assetId,
    renditionId: f.renditionId,
  };
}

export function pageState(p: LayoutPage): PageUpdate {
  return { pageId: p.id, widthMm: p.widthMm, heightMm: p.heightMm, marginMm: p.marginMm, bleedMm: p.bleedMm };
}

const TEXT_HEIGHT_MM = 20;
const MIN_TEXT_MM = 6;
const BOX_GAP_MM = 2;

/**
 * The band of the page a new text box takes: the first one inside the margins that no photo frame
 * or text box crosses (with a small gap beside them); else the largest free band of the page, even
 * in the margin, where the preflight names it, rather than over a photo; and only on a page with no
 * free band at all the top of the safe area.
 */
function freeBand(page: LayoutPage): [number, number] {
  const m = Math.max(0, page.marginMm);
  const h = page.heightMm;
  const busy = [...page.frames, ...page.texts]
    .map((b) => [b.yMm - BOX_GAP_MM, b.yMm + b.heightMm + BOX_GAP_MM] as const)
    .sort((a, b) => a[0] - b[0]);
  const gaps: [number, number][] = [];
  let from = 0;
  for (const [top, bottom] of busy) {
    if (top > from) gaps.push([from, top]);
    from = Math.max(from, bottom);
  }
  if (from < h) gaps.push([from, h]);
  const inside = gaps
    .map(([a, b]): [number, number] => [Math.max(a, m), Math.min(b, h - m)])
    .find(([a, b]) => b - a >= MIN_TEXT_MM);
  if (inside) return inside;
  const edge = Math.min(m, 3);
  const largest = gaps
    .map(([a, b]): [number, number] => [Math.max(a, edge), Math.min(b, h - edge)])
    .filter(([a, b]) => b - a >= MIN_TEXT_MM)
    .sort((x, y) => y[1] - y[0] - (x[1] - x[0]))[0];
  return largest ?? [m, h - m];
}

/** A new text box across the safe area's width, in the first free band of the page (see `freeBand`). */
export function newText(page: LayoutPage, textId: string, text: string): TextState & { pageId: string } {
  const m = Math.max(0, page.marginMm);
  const [top, bottom] = freeBand(page);
  return {
    textId,
    pageId: page.id,
    xMm: m,
    yMm: top,
    widthMm: Math.max(1, page.widthMm - 2 * m),
    heightMm: Math.min(TEXT_HEIGHT_MM, Math.max(1, bottom - top)),
    text,
    sizePt: 12,
    align: 'left',
  };
}

/**
 * The layout as it will be once the pending edits are saved, for drawing. Pages the edits do not
 * touch keep their objects, so their thumbnails are not drawn again.
 */
export function applyEdits(layout: Layout, pending: Pending): Layout {
  if (pending.length === 0) return layout;
  const frames = new Map<string, FrameUpdate>();
  const pages = new Map<string, PageUpdate>();
  const texts = new Map<string, TextState | null>();
  const added = new Map<string, LayoutText[]>();
  for (const e of pending) {
    if (e.type === 'UpdateFrame') frames.set(e.data.frameId, e.data);
    else if (e.type === 'UpdatePage') pages.set(e.data.pageId, e.data);
    else if (e.type === 'UpdateText') texts.set(e.data.textId, e.data);
    else if (e.type === 'DeleteText') texts.set(e.data.textId, null);
    else added.set(e.data.pageId, [...(added.get(e.data.pageId) ?? []), layoutTextOf(e.data)]);
  }
  const nextPages = layout.pages.map((page) => {
    const p = pages.get(page.id);
    const touched =
      p !== undefined ||
      added.has(page.id) ||
      page.frames.some((f) => frames.has(f.id)) ||
      page.texts.some((t) => texts.has(t.id));
    if (!touched) return page;
    return {
      ...page,
      ...(p ? { widthMm: p.widthMm, heightMm: p.heightMm, marginMm: p.marginMm, bleedMm: p.bleedMm } : {}),
      frames: page.frames.map((f) => {
        const u = frames.get(f.id);
        if (!u) return f;
        const sameImage = u.assetId === f.assetId && u.renditionId === f.renditionId;
        return { ...f, ...u, id: f.id, source: sameImage ? f.source : null };
      }),
      texts: [
        ...page.texts.flatMap((t) => {
          const u = texts.get(t.id);
          return u === undefined ? [t] : u === null ? [] : [layoutTextOf(u)];
        }),
        ...(added.get(page.id) ?? []),
      ],
    };
  });
  return { ...layout, pages: nextPages };
}
