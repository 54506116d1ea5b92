import { describe, expect, it } from 'vitest';
import { goesOnInPlace } from './overRestart';

describe('the workspace over a new start of the core', () => {
  it.each([
    ['the grid', 'grid', false, false, true],
    ['the sequence', 'sequence', false, false, true],
    ['the board', 'canvas', false, false, false],
    ['the grid with the assistant’s drawer open', 'grid', true, false, false],
    ['the grid under a dialog', 'grid', false, true, false],
  ] as const)('%s', (_what, view, aiOpen, dialogOpen, inPlace) => {
    expect(goesOnInPlace({ view, aiOpen }, dialogOpen)).toBe(inPlace);
  });
});
