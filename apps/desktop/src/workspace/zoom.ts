// The zoom state of one image in the comparison: fitted to its frame, or at an actual scale with a pan.

export interface Zoom {
  mode: 'fit' | 'actual';
  scale: number;
  x: number;
  y: number;
}

export const FIT: Zoom = { mode: 'fit', scale: 1, x: 0, y: 0 };
const STEP = 1.5;
const clamp = (s: number) => Math.min(8, Math.max(0.1, s));

/** Every change of the actual scale clamps it to 0.1 … 8 and resets the pan. */
export function actual(scale: number): Zoom {
  return { mode: 'actual', scale: clamp(scale), x: 0, y: 0 };
}

export const zoomIn = (z: Zoom): Zoom => actual(z.scale * STEP);
export const zoomOut = (z: Zoom): Zoom => actual(z.scale / STEP);

export function pan(z: Zoom, dx: number, dy: number): Zoom {
  return z.mode === 'actual' ? { ...z, x: z.x + dx, y: z.y + dy } : z;
}

/** The label of the state: the whole composition when fitted, else the scale as a whole percentage. */
export function zoomLabel(z: Zoom, fitLabel: string): string {
  return z.mode === 'fit' ? fitLabel : `${Math.round(z.scale * 100)}%`;
}

/**
 * "+" and "−" of the large view, where the fitted state shows the image at `fitted` of its own
 * size: from the fit they start at that scale rather than at 100 %.
 */
export const zoomInFrom = (z: Zoom, fitted: number): Zoom => (z.mode === 'fit' ? actual(fitted * STEP) : zoomIn(z));
export const zoomOutFrom = (z: Zoom, fitted: number): Zoom => (z.mode === 'fit' ? actual(fitted / STEP) : zoomOut(z));
