import { describe, expect, it } from 'vitest';
import { FROZEN, MARKS, frozenSentence, isFrozen, markOf } from './authority';
import { readSharingStatus } from './sharing';

const status = (authority: string, state?: string) =>
  readSharingStatus({ authority, project_id: 'p', ...(state ? { promotionId: 'x', state, remote: null } : {}) });

describe('who writes a project', () => {
  it.each([
    ['local', undefined, false, null, null],
    ['local-promoting', 'pending', true, FROZEN.promoting, MARKS.promoting],
    ['local-promoting', 'verifying', true, FROZEN.promoting, MARKS.promoting],
    ['shared', 'completed', true, FROZEN.shared, MARKS.shared],
  ] as const)('%s (%s): frozen %s, said as the promotion stands', (authority, state, frozen, sentence, mark) => {
    const s = status(authority, state);
    expect(isFrozen(s)).toBe(frozen);
    if (isFrozen(s)) expect(frozenSentence(s)).toBe(sentence);
    expect(markOf(s)).toBe(mark);
  });

  it('takes an unknown status as local, and never says a finished share is under way', () => {
    expect(isFrozen(null)).toBe(false);
    expect(markOf(null)).toBeNull();
    expect(FROZEN.shared).not.toContain('迁移');
    expect(MARKS.shared).not.toContain('迁移');
  });
});
