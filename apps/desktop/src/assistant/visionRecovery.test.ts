import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from '../i18n/dictionaries';
import { VISION_SENTENCES, cancellationText, mayQuery, readRecovery, recoveryText, showsRecovery } from './visionRecovery';

describe('vision recovery in the drawer', () => {
  it.each([
    ['paused', { state: 'unknown', images: 3 }, true],
    ['interrupted', { state: 'pending', images: 1 }, true],
    ['running', { state: 'unknown', images: 3 }, false],
    ['paused', null, false],
    ['paused', { state: 'unknown', images: -1 }, false],
    ['paused', { state: 'unknown' }, false],
  ])('%s with %j shows the query: %s', (state, view, shown) => {
    expect(showsRecovery(state, view)).toBe(shown);
  });

  it('words each state and stops offering the query once the result is found', () => {
    expect(recoveryText({ state: 'pending', images: 3 })).toBe('服务仍在处理这次照片分析');
    expect(recoveryText({ state: 'later', images: 3 })).toBe(recoveryText({ state: 'unknown', images: 3 }));
    expect(mayQuery(readRecovery({ state: 'completed', images: 3 })!)).toBe(false);
    expect(mayQuery(readRecovery({ state: 'expired', images: 3 })!)).toBe(true);
  });

  it('shows the withdrawal only for a cancelled task', () => {
    expect(cancellationText('cancelled', 'cancelled')).toBe('已从服务的排队中撤回照片分析');
    expect(cancellationText('cancelled', 'already_sent')).toBe('照片分析已交给服务处理，未能撤回');
    expect(cancellationText('cancelled', 'odd')).toBe('未能确认照片分析是否已撤回');
    expect(cancellationText('paused', 'cancelled')).toBeNull();
    expect(cancellationText('cancelled', null)).toBeNull();
  });

  it.each(['en', 'ja', 'ko'] as const)('%s translates every sentence', (locale) => {
    for (const s of VISION_SENTENCES) expect(DICTIONARIES[locale].sentences[s], s).toBeTruthy();
  });
});
