import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from './dictionaries';
import {
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  MEND_API_KEY, MEND_SIGN_IN, NO_PROVIDER_KEY, REFUSE_EMPTY, SETTINGS_FAILED, SIGN_IN_FIRST, STATE_LABELS, readiness, suggestions,
} from '../assistant/agent';

// Every fixed sentence the drawer shows through a constant rather than a literal.
const fixed = [
  ...Object.values(STATE_LABELS),
  ...suggestions('').flatMap((s) => [s.label, s.goal]),
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  REFUSE_EMPTY, SETTINGS_FAILED, MEND_API_KEY, MEND_SIGN_IN, NO_PROVIDER_KEY, SIGN_IN_FIRST,
  readiness({ ready: false }),
  readiness({ ready: true, keySource: 'halvesta', hostedAccount: {} }),
  readiness({ ready: true, keySource: 'halvesta', hostedAccount: { enabled: true } }),
  readiness({ ready: true, keySource: 'halvesta', hostedAccount: { enabled: true, verified: true } }),
] as string[];

describe('agent drawer texts', () => {
  it.each(['en', 'ja', 'ko'] as const)('%s has every fixed sentence of the drawer', (locale) => {
    for (const s of fixed) expect(DICTIONARIES[locale].sentences[s], s).toBeTruthy();
  });
});
