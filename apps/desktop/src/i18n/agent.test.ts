import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from './dictionaries';
import {
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  MEND_API_KEY, MEND_OWN_KEY_TOO, MEND_SIGN_IN, MEND_SIGN_IN_TOO, NO_PROVIDER_KEY, REFUSE_EMPTY, SETTINGS_FAILED, SIGN_IN_FIRST, STATE_LABELS, readiness, suggestions,
  IMAGES_NEED, SPENT, explainStop, KEY_AFTER_RESTART, KEY_IN_USE, KEY_UNUSED_HOSTED, SCOPE_EMPTY, SCOPE_HINT, BILLED, RESERVED, LIMIT_IN_FORCE, SPENT_WORK, QUALITY_FIRST_EFFECT, IMAGES_USED,
  MODEL_WAIT_REASON, MODEL_WAITING, ESTIMATE_CONTEXT, ESTIMATE_COST, ESTIMATE_OTHER, ESTIMATE_BILLED, FIT_FEWER, FIT_QUALITY, FIT_QUALITY_ONLY, FIT_NONE,
  RESERVED_UNSETTLED, SCOPE_FIRST, MEMORY_PAUSE_REASON,
} from '../assistant/agent';
import { ACTION_LABELS, ADOPTION_UNDONE, DISCARD_CONFIRM, DRAFT_STATE_LABELS, PARTIAL_NOTE, UNDONE_NOTE, UNDONE_REDO_NOTE } from '../assistant/drafts';
import { TOOLS_CALLED, TOOL_LABELS } from '../assistant/tools';

// Every sentence the stop explanation can give.
const issue = (kind: string) => ({ kind, used: 1, requested: 1, limit: 1, stage: 'model_request', requestNotSent: true });
const stops = ['review_ready', 'stale', 'needs_input', 'cancelled', 'interrupted', 'paused', 'failed'].flatMap((state) =>
  [
    'MODEL_UNAVAILABLE：模型服务返回 500', 'MODEL_UNAVAILABLE：x', 'DRAFT_MISSING：x', 'AI_RESULT_UNKNOWN：x', 'PERMISSION_DENIED：x', 'RECOVERY_ERROR：x',
    '用户暂停', MODEL_WAIT_REASON, 'MODEL_UNAVAILABLE：网络请求失败：等待模型回应超时', MEMORY_PAUSE_REASON, 'other',
  ].flatMap((reason) => [true, false].flatMap((resumable) => [true, false].flatMap((hasDrafts) =>
    [null, ...['time', 'steps', 'rounds', 'cost', 'tokens', 'images', 'context', 'unknown'].map(issue),
      { ...issue('cost'), stage: 'vision' }, { ...issue('cost'), requested: 0, stage: 'model_response' }].flatMap((budgetIssue) => {
      // and each again right after a failed model call, with or without a status, once or in a row
      const failures = [null, ...['模型服务返回 500 Internal Server Error', '模型服务返回 429 Too Many Requests', '网络请求失败'].flatMap((message) =>
        [1, 2].map((failedRounds) => ({ round: 2, code: 'MODEL_UNAVAILABLE', message, failedRounds })))];
      return failures.flatMap((modelFailure) => [true, false].flatMap((ownKey) => {
        const w = explainStop({ state, reason, budgetIssue, hasDrafts, modelFailure, ownKey, budget: { maxCostMinorUsd: 100 } as never, cost: modelFailure ? { ceilingMinorUsd: 50, limitMinorUsd: 50, billedMinorUsd: 0, reservedMinorUsd: 40, remainingMinorUsd: 10, nextRoundEstimateMinorUsd: 20, canContinue: false } : undefined }, resumable);
        return w ? [w.why, w.next, ...(w.money ? [w.money] : [])] : [];
      }));
    })))));

// Every fixed sentence the drawer shows through a constant rather than a literal.
const fixed = [
  ...Object.values(STATE_LABELS),
  ...suggestions('').flatMap((s) => [s.label, s.goal]),
  AI_CHANGED, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED, DETAIL_UNAVAILABLE, RECOVERY_UNAVAILABLE,
  REFUSE_EMPTY, SETTINGS_FAILED, MEND_API_KEY, MEND_SIGN_IN, MEND_OWN_KEY_TOO, MEND_SIGN_IN_TOO, NO_PROVIDER_KEY, SIGN_IN_FIRST, IMAGES_NEED, SPENT, KEY_AFTER_RESTART, KEY_IN_USE, KEY_UNUSED_HOSTED,
  ...stops, ...Object.values(ACTION_LABELS), ...Object.values(DRAFT_STATE_LABELS),
  ...(['adopted', 'undone', 'discarded'] as const).flatMap((drafts) => {
    const w = explainStop({ state: 'stale', reason: '', budgetIssue: null, drafts }, false)!;
    return [w.why, w.next];
  }),
  ...[50, 100].flatMap((ceiling) => [true, false].flatMap((resumable) => {
    const cost = { ceilingMinorUsd: ceiling, limitMinorUsd: ceiling, billedMinorUsd: 1, reservedMinorUsd: 0, remainingMinorUsd: 1, nextRoundEstimateMinorUsd: 2, canContinue: resumable };
    const w = explainStop({ state: 'paused', reason: '', budgetIssue: issue('cost'), cost }, resumable)!;
    const short = explainStop({ state: 'paused', reason: '用户暂停', budgetIssue: null, cost: { ...cost, canContinue: false, continueBlockedBy: 'cost' } }, false)!;
    return [w.why, w.next, short.why, short.next];
  })),
  ...[true, false].flatMap((ownKey) => (['failed', 'paused'] as const).flatMap((state) => {
    const w = explainStop({ state, reason: 'MODEL_UNAVAILABLE：模型服务返回 429', budgetIssue: null, ownKey }, false)!;
    return [w.why, w.next];
  })),
  ...[true, false].flatMap((resumable) => {
    const w = explainStop({ state: 'paused', reason: MODEL_WAIT_REASON, budgetIssue: null, modelWait: { round: 1, waitedMs: 2000, timeoutMs: 2000, timedOut: true } }, resumable)!;
    return [w.why, w.next];
  }),
  BILLED, RESERVED, LIMIT_IN_FORCE, SPENT_WORK, QUALITY_FIRST_EFFECT, IMAGES_USED, MODEL_WAITING, '再试一次', '质量优先',
  ESTIMATE_CONTEXT, ESTIMATE_COST, ESTIMATE_OTHER, ESTIMATE_BILLED, FIT_FEWER, FIT_QUALITY, FIT_QUALITY_ONLY, FIT_NONE,
  ADOPTION_UNDONE, DISCARD_CONFIRM, PARTIAL_NOTE, UNDONE_NOTE, UNDONE_REDO_NOTE, RESERVED_UNSETTLED, SCOPE_FIRST, SCOPE_EMPTY, SCOPE_HINT, TOOLS_CALLED, ...Object.values(TOOL_LABELS), '确认丢弃',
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
