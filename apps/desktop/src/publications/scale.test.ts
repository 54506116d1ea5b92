import { describe, expect, it } from 'vitest';
import { boxRect, pageRects, pageScale, pointsToPx } from './scale';

const a4 = { widthMm: 210, heightMm: 297, bleedMm: 3, marginMm: 15 };

describe('page scale', () => {
  it.each([
    // page with its bleed (216 × 303 mm) in the space given
    ['fits by height', a4, 1000, 606, 2],
    ['fits by width', a4, 432, 5000, 2],
    ['a page without bleed', { ...a4, bleedMm: 0 }, 420, 10000, 2],
    ['a negative bleed counts as none', { ...a4, bleedMm: -5 }, 210, 10000, 1],
    ['no space', a4, 0, 600, 0],
  ])('%s', (_name, page, w, h, factor) => {
    const s = pageScale(page, w, h);
    expect(s.factor).toBeCloseTo(factor, 9);
    expect(s.width).toBeCloseTo((page.widthMm + 2 * Math.max(0, page.bleedMm)) * factor, 9);
    expect(s.height).toBeLessThanOrEqual(h + 1e-9);
  });

  it('places boxes from the trimmed corner, inside the bleed, keeping proportions', () => {
    const s = pageScale(a4, 432, 606);
    expect(boxRect(s, { xMm: 15, yMm: 15, widthMm: 180, heightMm: 128.5 })).toEqual({ left: 36, top: 36, width: 360, height: 257 });
    // a box running into the bleed starts left of the trim, at the sheet's edge
    expect(boxRect(s, { xMm: -3, yMm: -3, widthMm: 10, heightMm: 10 }).left).toBe(0);
    const { trim, safe } = pageRects(s, a4);
    expect(trim).toEqual({ left: 6, top: 6, width: 420, height: 594 });
    expect(safe).toEqual({ left: 36, top: 36, width: 360, height: 534 });
  });

  it('turns points into pixels at the page scale', () => {
    const s = pageScale({ widthMm: 254, heightMm: 254, bleedMm: 0 }, 254, 254); // 1 px a millimetre
    expect(pointsToPx(s, 72)).toBeCloseTo(25.4, 9);
  });
});
