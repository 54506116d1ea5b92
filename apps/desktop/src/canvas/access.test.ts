import { describe, expect, it } from 'vitest';
import { TASK_NOT_ADOPTABLE, adoptionHeld, boardAccess } from './access';

describe('adopting a draft board', () => {
  it.each([
    ['review_ready', null],
    ['completed', null],
    // a task stopped at its budget, or still at work, or overtaken by the project: as the merge preview refuses it
    ['paused', TASK_NOT_ADOPTABLE],
    ['running', TASK_NOT_ADOPTABLE],
    ['stale', TASK_NOT_ADOPTABLE],
    [null, null],
  ])('its task %s holds the adoption back: %s', (state, held) => {
    expect(adoptionHeld(state)).toBe(held);
  });

  it('offers adoption only on an agent draft', () => {
    expect(boardAccess({ state: 'draft', owning_task_id: 't' }).canAdopt).toBe(true);
    expect(boardAccess({ state: 'official', owning_task_id: null }).canAdopt).toBe(false);
  });
});
