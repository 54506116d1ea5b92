import { describe, expect, it } from 'vitest';
import { askExport, keysHeld, type ExportPlace } from './exportPlace';

describe('the export beside the bar’s other dialogs', () => {
  it('opens a fresh dialog at once, also over the line of an export that ended; keeps a writing one’s line', () => {
    const cases: [ExportPlace, 'open' | 'keep'][] = [
      ['none', 'open'],
      ['ended', 'open'],
      ['dialog', 'keep'],
      ['writing', 'keep'],
    ];
    for (const [place, does] of cases) expect([place, askExport(place)]).toEqual([place, does]);
  });

  it('gives the keys to the workspace beside the export’s line, never beside a dialog', () => {
    const cases: [boolean, ExportPlace, boolean][] = [
      [false, 'none', false],
      [false, 'writing', false],
      [false, 'ended', false],
      [false, 'dialog', true],
      [true, 'writing', true],
      [true, 'ended', true],
      [true, 'none', true],
    ];
    for (const [dialogOpen, place, held] of cases) expect([dialogOpen, place, keysHeld(dialogOpen, place)]).toEqual([dialogOpen, place, held]);
  });
});
