import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from './dictionaries';
import {
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  MEND_API_KEY, MEND_SIGN_IN, NO_PROVIDER_KEY, REFUSE_EMPTY, SETTINGS_FAILED, SIGN_IN_FIRST, STATE_LABELS, readiness, suggestions,
  IMAGES_NEED, SPENT, explainStop, KEY_AFTER_RESTART, KEY_IN_USE, KEY_UNUSED_HOSTED,
} from '../assistant/agent';
import { ACTION_LABELS, DRAFT_STATE_LABELS } from '../assistant/drafts';

// Every sentence the stop explanation can give.
const issue = (kind: string) => ({ kind, used: 1, requested: 1, limit: 1, stage: 'model_request', requestNotSent: true });
const stops = ['review_ready', 'stale', 'needs_input', 'cancelled', 'interrupted', 'paused', 'failed'].flatMap((state) =>
  [
    'MODEL_UNAVAILABLE：模型服务返回 500', 'MODEL_UNAVAILABLE：x', 'DRAFT_MISSING：x', 'AI_RESULT_UNKNOWN：x', 'PERMISSION_DENIED：x', 'RECOVERY_ERROR：x',
    '用户暂停', '模型等待达到时间上限', 'other',
  ].flatMap((reason) => [true, false].flatMap((resumable) =>
    [null, ...['time', 'steps', 'rounds', 'cost', 'tokens', 'images', 'context', 'unknown'].map(issue)].flatMap((budgetIssue) => {
      const w = explainStop({ state, reason, budgetIssue }, resumable);
      return w ? [w.why, w.next] : [];
    }))));

// Every fixed sentence the drawer shows through a constant rather than a literal.
const fixed = [
  ...Object.values(STATE_LABELS),
  ...suggestions('').flatMap((s) => [s.label, s.goal]),
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  REFUSE_EMPTY, SETTINGS_FAILED, MEND_API_KEY, MEND_SIGN_IN, NO_PROVIDER_KEY, SIGN_IN_FIRST, IMAGES_NEED, SPENT, KEY_AFTER_RESTART, KEY_IN_USE, KEY_UNUSED_HOSTED,
  ...stops, ...Object.values(ACTION_LABELS), ...Object.values(DRAFT_STATE_LABELS),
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
