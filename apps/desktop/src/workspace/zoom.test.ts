import { describe, expect, it } from 'vitest';
import { FIT, actual, pan, zoomIn, zoomLabel, zoomOut } from './zoom';

describe('comparison zoom', () => {
  it('multiplies and divides the scale by 1.5 within 0.1 … 8', () => {
    const thrice = zoomIn(zoomIn(zoomIn(actual(1))));
    expect(thrice.scale).toBeCloseTo(3.375);
    expect(zoomLabel(thrice, '完整构图')).toBe('338%');
    expect(zoomIn(actual(8)).scale).toBe(8);
    expect(zoomOut(actual(0.1)).scale).toBe(0.1);
    expect(zoomOut(actual(1.5)).scale).toBeCloseTo(1);
  });

  it('pans only at an actual scale, and a new scale resets the pan', () => {
    expect(pan(FIT, 10, 10)).toEqual(FIT);
    const moved = pan(actual(2), 10, -4);
    expect(moved).toEqual({ mode: 'actual', scale: 2, x: 10, y: -4 });
    expect(zoomIn(moved)).toMatchObject({ x: 0, y: 0 });
    expect(zoomLabel(FIT, '完整构图')).toBe('完整构图');
  });
});
