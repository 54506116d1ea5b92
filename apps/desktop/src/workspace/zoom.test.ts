import { describe, expect, it } from 'vitest';
import { FIT, actual, pan, zoomIn, zoomLabel, zoomOut, zoomInFrom, zoomOutFrom } from './zoom';
import { fullSizeOf } from './original';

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

describe('zoom of the large view', () => {
  it('starts + and − from the fitted scale, then steps as the comparison does', () => {
    expect(zoomInFrom(FIT, 0.4)).toMatchObject({ mode: 'actual', x: 0, y: 0 });
    expect(zoomInFrom(FIT, 0.4).scale).toBeCloseTo(0.6);
    expect(zoomOutFrom(FIT, 0.3).scale).toBeCloseTo(0.2);
    expect(zoomInFrom(actual(1), 0.4).scale).toBe(1.5);
    expect(zoomOutFrom(FIT, 0.12).scale).toBe(0.1);
  });
});

describe('the full-size source', () => {
  const src = (path: string) => `asset:${path}`;
  it.each<[string, unknown, object | null]>([
    ['the original itself', { kind: 'original', path: '/p/a.jpg' }, { src: 'asset:/p/a.jpg', original: true }],
    ['a cached preview in its place', { kind: 'derived_preview', path: '/c/p.jpg' }, { src: 'asset:/c/p.jpg', original: false }],
    ['an embedded raw preview', { kind: 'embedded_preview', dataUrl: 'data:image/jpeg;base64,AA' }, { src: 'data:image/jpeg;base64,AA', original: false }],
    ['a data URL that is no image', { kind: 'embedded_preview', dataUrl: 'data:text/html,x' }, null],
    ['an unknown kind', { kind: 'other', path: '/p' }, null],
    ['no path', { kind: 'original', path: '' }, null],
  ])('%s', (_name, reply, full) => {
    expect(fullSizeOf(reply, src)).toEqual(full);
  });
});
