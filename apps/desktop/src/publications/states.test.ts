import { describe, expect, it } from 'vitest';
import { editable, nextStates } from './states';

describe('state bar', () => {
  it.each([
    ['draft', [['in_review', '送审']], true],
    ['in_review', [['draft', '退回草稿'], ['finalized', '定稿']], false],
    ['finalized', [['in_review', '送审'], ['delivered', '交付']], false],
    ['delivered', [], false],
  ] as const)('%s offers only the allowed next states', (state, next, canEdit) => {
    expect(nextStates(state).map((n) => [n.state, n.label])).toEqual(next);
    expect(editable(state)).toBe(canEdit);
  });
});
