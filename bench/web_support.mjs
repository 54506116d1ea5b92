// Shared pieces of the web benchmarks: generated originals and a project imported through the
// commands (shared with the browser tests), and the figures' statistics.
export { importedProject, makeCopies as makeOriginals } from '../apps/desktop/e2e/core.mjs';

const sorted = (xs) => [...xs].sort((a, b) => a - b);
export const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
export const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
export const ms = (x) => x.toFixed(1);

