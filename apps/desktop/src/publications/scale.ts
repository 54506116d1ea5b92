// Drawing a page to scale: millimetres become pixels with one factor for the whole page, chosen so
// that the page and its bleed fit the space given, and every box keeps its proportions.

export interface PageBox {
  widthMm: number;
  heightMm: number;
  bleedMm: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PageScale {
  /** Pixels per millimetre. */
  factor: number;
  /** The outer edge of the bleed, in pixels; the trimmed page starts `bleedPx` inside it. */
  width: number;
  height: number;
  bleedPx: number;
}

/** The largest factor at which the page with its bleed on every side fits `availWidth` × `availHeight`. */
export function pageScale(page: PageBox, availWidth: number, availHeight: number): PageScale {
  const bleed = Math.max(0, page.bleedMm);
  const outerW = page.widthMm + 2 * bleed;
  const outerH = page.heightMm + 2 * bleed;
  if (!(outerW > 0 && outerH > 0) || !(availWidth > 0 && availHeight > 0)) return { factor: 0, width: 0, height: 0, bleedPx: 0 };
  const factor = Math.min(availWidth / outerW, availHeight / outerH);
  return { factor, width: outerW * factor, height: outerH * factor, bleedPx: bleed * factor };
}

/** A box measured in millimetres from the trimmed page's top-left corner, in pixels from the bleed's. */
export function boxRect(scale: PageScale, box: { xMm: number; yMm: number; widthMm: number; heightMm: number }): Rect {
  return {
    left: scale.bleedPx + box.xMm * scale.factor,
    top: scale.bleedPx + box.yMm * scale.factor,
    width: box.widthMm * scale.factor,
    height: box.heightMm * scale.factor,
  };
}

/** The trimmed page and the safe area inside its margin, in pixels from the bleed's corner. */
export function pageRects(scale: PageScale, page: PageBox & { marginMm: number }): { trim: Rect; safe: Rect } {
  const trim = boxRect(scale, { xMm: 0, yMm: 0, widthMm: page.widthMm, heightMm: page.heightMm });
  const m = Math.max(0, page.marginMm);
  const safe = boxRect(scale, { xMm: m, yMm: m, widthMm: Math.max(0, page.widthMm - 2 * m), heightMm: Math.max(0, page.heightMm - 2 * m) });
  return { trim, safe };
}

/** Font size in pixels for a size in points at this scale (1 pt = 25.4 / 72 mm). */
export function pointsToPx(scale: PageScale, sizePt: number): number {
  return (sizePt * 25.4 * scale.factor) / 72;
}
