import { describe, expect, it } from 'vitest';
import { fill, makeTranslate } from '../i18n/dictionaries';
import {
  type AiSettings, type SendState, type StoppedTask, defaultBudget, explainStop, scopeUnusable, costLines, mayRetry, readQualitySetting, imagesUsed, keyUse, KEY_AFTER_RESTART, KEY_IN_USE, KEY_UNUSED_HOSTED, hasLetterOrDigit, imagesAllowed, spent, maySend, readChatJob,
  readCount, readiness, resumeBudget, suggestions, type Mend, configurationDetail, keyTarget, mend,
  SCOPE_FIRST, MEND_WORDS, MODEL_WAIT_REASON, modelWaiting, stoppedWaitingForModel, estimateWords, readEstimate, scopeWords,
} from './agent';

describe('the count read from a goal', () => {
  it.each([
    ['选出 30 张冬天的照片', 20, 30],
    ['keep 600', 20, 500],
    ['这次要 0 张', 20, 1],
    ['写真を12枚えらぶ', 20, 12],
    ['사진 7장만', 20, 7],
    ['Pick 15 Photos from the trip', 20, 15],
    ['1 photo', 20, 1],
    ['40 IMAGES of rain', 20, 40],
    ['3 frames', 20, 3],
    ['Select 42 for the book', 20, 42],
    ['choose 9', 20, 9],
    // the first number with a unit, not the first number
    ['2024 年的 18 张', 20, 18],
    ['第 3 天，选 12 张', 20, 12],
    // no unit and no verb: the count stays
    ['2024 年的冬天', 35, 35],
    ['selection 8', 35, 35],
    ['', 35, 35],
  ])('%j with %i reads %i', (goal, current, expected) => {
    expect(readCount(goal, current)).toBe(expected);
  });
});

describe('when a task may be sent', () => {
  const base: SendState = { sending: false, ready: true, taskStates: ['completed'], goal: '选片', targetCount: 20, limitToSelection: false, selectedCount: 0 };
  it.each<[string, Partial<SendState>, boolean]>([
    ['an idle, ready drawer', {}, true],
    ['while sending', { sending: true }, false],
    ['not ready', { ready: false }, false],
    ['a task queued', { taskStates: ['completed', 'queued'] }, false],
    ['a task planning', { taskStates: ['planning'] }, false],
    ['a task running', { taskStates: ['running'] }, false],
    ['a task waiting for an answer', { taskStates: ['needs_input'] }, true],
    ['a paused task', { taskStates: ['paused'] }, true],
    ['an empty goal', { goal: '   ' }, false],
    ['a goal of question marks (refused later, with a sentence)', { goal: '？？？' }, true],
    ['count 0', { targetCount: 0 }, false],
    ['count 500', { targetCount: 500 }, true],
    ['count 501', { targetCount: 501 }, false],
    ['count 2.5', { targetCount: 2.5 }, false],
    ['limited without a selection', { limitToSelection: true, selectedCount: 0 }, false],
    ['limited to one photo', { limitToSelection: true, selectedCount: 1 }, true],
    ['limited to 501 photos', { limitToSelection: true, selectedCount: 501 }, false],
  ])('%s: %j', (_name, change, expected) => {
    expect(maySend({ ...base, ...change })).toBe(expected);
  });

  it.each([
    ['？？？', false],
    ['?!… ——', false],
    ['', false],
    ['选', true],
    ['a', true],
    ['7', true],
    ['사진', true],
    ['٣', true],
  ])('%j has a letter or digit: %s', (text, expected) => {
    expect(hasLetterOrDigit(text)).toBe(expected);
  });
});

describe('the resume budget', () => {
  const budget = defaultBudget(8, 100);
  const stopped = (change: Partial<StoppedTask>): StoppedTask => ({
    reason: '这次分析需要更多步骤。已保留进度，可以继续分析。',
    budget,
    usage: { modelTurns: 16, toolCalls: 3 },
    elapsedMs: 200000,
    budgetIssue: { kind: 'rounds', used: 16, requested: 1, limit: 16, stage: 'model', requestNotSent: true },
    ...change,
  });
  const issue = (kind: string, stage = 'model', requestNotSent = true) => ({ kind, used: 1, requested: 1, limit: 1, stage, requestNotSent });

  it.each<[string, Partial<StoppedTask>, number, [number, number, number] | null]>([
    // the round limit before a request was sent, after 16 turns and 200 s, with 5 minutes chosen
    ['rounds reached', {}, 300, [32, 40, 500]],
    ['steps reached', { usage: { modelTurns: 4, toolCalls: 40 }, budgetIssue: issue('steps', 'tool') }, 300, [16, 80, 500]],
    ['time reached', { usage: { modelTurns: 4, toolCalls: 3 }, elapsedMs: 480000, budgetIssue: issue('time') }, 120, [16, 40, 600]],
    ['elapsed seconds round up', { usage: { modelTurns: 4, toolCalls: 3 }, elapsedMs: 480001, budgetIssue: issue('time') }, 120, [16, 40, 601]],
    ['the time limit never shrinks', { elapsedMs: 1000 }, 120, [32, 40, 480]],
    ['at most 200 turns', { usage: { modelTurns: 190, toolCalls: 3 }, budget: { ...budget, maxModelTurns: 190 } }, 300, [200, 40, 500]],
    ['at most 1000 tool calls', { usage: { modelTurns: 1, toolCalls: 990 }, budget: { ...budget, maxToolCalls: 990 }, budgetIssue: issue('steps') }, 300, [16, 1000, 500]],
    ['at most 7200 seconds', { elapsedMs: 7200000, budget: { ...budget, maxDurationSeconds: 7200 }, budgetIssue: issue('time') }, 600, null],
    ['still no turn left at 200', { usage: { modelTurns: 200, toolCalls: 3 }, budget: { ...budget, maxModelTurns: 200 } }, 300, null],
    ['a stop after the model answered', { budgetIssue: issue('rounds', 'model_response', false) }, 300, [32, 40, 500]],
    ['a sent request at another stage', { budgetIssue: issue('rounds', 'model', false) }, 300, null],
    ['a cost stop', { budgetIssue: issue('cost') }, 300, null],
    ['an image stop', { budgetIssue: issue('images') }, 300, null],
    ['a context stop', { budgetIssue: issue('context') }, 300, null],
    ['an unknown result', { reason: 'AI_RESULT_UNKNOWN：分析意外中断，已保留进度；请先查看用量，避免重复提交', budgetIssue: null }, 300, null],
    ['a paused task without a stop', { reason: '用户暂停；已完成操作保留', budgetIssue: null, usage: { modelTurns: 3, toolCalls: 3 } }, 300, [16, 40, 500]],
    // the model kept silent past the round's time-out: tried again with more time
    ['the model wait ran out', { reason: '模型等待达到时间上限；未执行未确认工具', budgetIssue: null }, 300, [32, 40, 500]],
    ['an unconfirmed transfer', { reason: '视觉请求的传输结果尚未确认；预算预留保留，请重新委托，恢复不会重复上传', budgetIssue: null }, 300, null],
    ['a failed vision request', { reason: '此前视觉请求失败；已保留预算记录，不自动重传，请重新委托', budgetIssue: null }, 300, null],
  ])('%s', (_name, change, seconds, expected) => {
    const b = resumeBudget(stopped(change), seconds);
    expect(b === null ? null : [b.maxModelTurns, b.maxToolCalls, b.maxDurationSeconds]).toEqual(expected);
    if (b) expect({ ...b, maxModelTurns: 0, maxToolCalls: 0, maxDurationSeconds: 0 }).toEqual({ ...(change.budget ?? budget), maxModelTurns: 0, maxToolCalls: 0, maxDurationSeconds: 0 });
  });
});

describe('readiness and images', () => {
  const hosted = (account: unknown, extra: Partial<AiSettings> = {}): AiSettings => ({ ready: true, keySource: 'halvesta', hostedAccount: account, ...extra });
  const good = { enabled: true, verified: true, available: 10 };
  it.each<[string, AiSettings, string | null]>([
    ['a direct key', { ready: true, keySource: 'env' }, null],
    ['not ready', { ready: false }, 'AI 暂不可用'],
    ['a configuration error', { ready: true, configurationError: 'x' }, 'AI 暂不可用'],
    ['an observation configuration error', { ready: true, observation: { configurationError: 'x' } }, 'AI 暂不可用'],
    ['the hosted account ready', hosted(good), null],
    ['a hosted error', hosted(undefined, { hostedError: '请先登录' }), '无法连接 AI 服务，请重试。'],
    ['not enabled', hosted({ ...good, enabled: false }), 'AI 服务暂不可用'],
    ['not verified', hosted({ ...good, verified: false }), '请先验证邮箱'],
    ['no credits', hosted({ ...good, available: 0 }), 'AI 额度已用完'],
    ['a fraction of a credit', hosted({ ...good, available: 2.5 }), 'AI 额度已用完'],
  ])('%s', (_name, settings, expected) => {
    expect(readiness(settings)).toBe(expected);
  });

  // The reason with the step that mends it, as "get_ai_config" answers in each case.
  it.each<[string, AiSettings, string | null, Mend | null, string | null]>([
    ['signed out on the hosted engine', hosted(undefined, { hostedError: '请先登录 Halvesta' }), '请先登录 Halvesta', 'sign-in', null],
    ['the hosted service unreachable', hosted(undefined, { hostedError: '云服务连接失败' }), '无法连接 AI 服务，请重试。', null, null],
    ['the local engine without a key', { providerId: 'mock', ready: false, keySource: null }, 'AI 暂不可用：还没有模型服务的 API 密钥', 'api-key', null],
    ['an own key at an address that would expose it',
      { providerId: 'openai', ready: true, keySource: 'env', configurationError: '模型服务地址须为 HTTPS（本机开发允许 HTTP）' },
      'AI 暂不可用', null, '模型服务地址须为 HTTPS（本机开发允许 HTTP）'],
    ['an own key ready', { providerId: 'openai', ready: true, keySource: 'keychain' }, null, null, null],
  ])('%s', (_name, settings, why, fix, detail) => {
    expect(readiness(settings)).toBe(why);
    expect(mend(settings)).toBe(fix);
    expect(configurationDetail(settings)).toBe(detail);
  });

  it.each(['zh', 'en', 'ja', 'ko'] as const)('%s: without a model the drawer names both roads, the running engine\'s first', (locale) => {
    const say = makeTranslate(locale).sentence;
    const signIn = MEND_WORDS['sign-in'].map(say).join(' ');
    const ownKey = MEND_WORDS['api-key'].map(say).join(' ');
    const [key, account] = ({ zh: ['API 密钥', '登录'], en: ['API key', 'sign in'], ja: ['API キー', 'サインイン'], ko: ['API 키', '로그인'] } as const)[locale];
    for (const words of [signIn, ownKey]) {
      expect(words).toContain(key);
      expect(words.toLowerCase()).toContain(account.toLowerCase());
    }
    expect(signIn.toLowerCase().indexOf(account.toLowerCase())).toBeLessThan(signIn.indexOf(key));
    expect(ownKey.indexOf(key)).toBeLessThan(ownKey.toLowerCase().indexOf(account.toLowerCase()));
  });

  it('names where a stored key goes: the address in use with an own key, else the default', () => {
    expect(keyTarget({ providerId: 'openai', keySource: 'env', baseUrl: 'https://models.example.com/v1' }))
      .toEqual({ provider: 'openai', baseUrl: 'https://models.example.com/v1', configured: true });
    for (const s of [null, { providerId: 'mock', baseUrl: '' }, { providerId: 'openai', keySource: 'halvesta', baseUrl: 'https://cloud.example.com/api' }])
      expect(keyTarget(s), JSON.stringify(s)).toEqual({ provider: 'openai', baseUrl: 'https://api.openai.com/v1', configured: false });
  });

  it('says what a saved key does under the running engine', () => {
    expect(keyUse({ keySource: 'halvesta', providerId: 'openai' })).toBe(KEY_UNUSED_HOSTED);
    expect(keyUse({ providerId: 'mock', ready: false })).toBe(KEY_AFTER_RESTART);
    expect(keyUse({ providerId: 'openai', keySource: 'keychain' })).toBe(KEY_IN_USE);
    expect(keyUse(null)).toBeNull();
  });

  it('sends images only to an observation model with the three capabilities, and with photos', () => {
    const all = ['vision', 'structured_output', 'instruction_following', 'tool_calling'];
    expect(imagesAllowed({ capabilities: all, observation: { capabilities: all } }, 3)).toBe(true);
    expect(imagesAllowed({ capabilities: all, observation: { capabilities: all } }, 0)).toBe(false);
    // a key of one's own: the model sees images, but nothing observes them for the task
    expect(imagesAllowed({ capabilities: all, observation: null }, 3)).toBe(false);
    expect(imagesAllowed({ capabilities: all }, 3)).toBe(false);
    expect(imagesAllowed({ capabilities: all, observation: { capabilities: ['vision'] } }, 3)).toBe(false);
    expect(imagesAllowed({ capabilities: ['tool_calling'], observation: { capabilities: all } }, 3)).toBe(true);
  });
});

describe('why a task stopped and what it spent', () => {
  const issue = (kind: string) => ({ kind, used: 1, requested: 1, limit: 1, stage: 'model_request', requestNotSent: true });
  it.each([
    [{ state: 'failed', reason: 'MODEL_UNAVAILABLE：模型服务返回 500 Internal Server Error', budgetIssue: null }, false,
      '模型服务出错（HTTP {status}），没有给出回答。这不是你的额度问题。', { status: '500' }],
    [{ state: 'failed', reason: 'MODEL_UNAVAILABLE：模型响应不是合法 JSON', budgetIssue: null }, false,
      '模型服务没有给出可用的回答。这不是你的额度问题。', undefined],
    [{ state: 'failed', reason: 'DRAFT_MISSING：模型称已完成草案，但没有保存任何草案', budgetIssue: null }, false,
      '模型说做好了草案，但没有保存任何草案。', undefined],
    [{ state: 'failed', reason: 'PERMISSION_DENIED：项目 scope 不匹配', budgetIssue: null }, false,
      '模型的请求超出了这个任务的范围，任务已停下。', undefined],
    [{ state: 'paused', reason: '用户暂停；已完成操作保留', budgetIssue: null }, true, '你暂停了这个任务。', undefined],
    [{ state: 'paused', reason: '这次分析的可用额度不足。', budgetIssue: issue('cost') }, false, '这次任务的费用额度用完了。', undefined],
    [{ state: 'cancelled', reason: '用户取消；已有草案保留供审核', budgetIssue: null, hasDrafts: true }, false, '你取消了这个任务；已有草案保留供审核。', undefined],
    [{ state: 'cancelled', reason: '用户取消；已有草案保留供审核', budgetIssue: null, hasDrafts: false }, false, '你取消了这个任务，它没有留下草案。', undefined],
    [{ state: 'paused', reason: '记忆已调整，请基于当前记忆重新委托；旧草案保留', budgetIssue: null }, false,
      '记忆在任务进行中调整过：这个任务基于旧的记忆，不能接着做；它已有的草案保留。', undefined],
  ])('%j says why it stopped', (task, resumable, why, vars) => {
    const words = explainStop(task, resumable)!;
    expect(words.why).toBe(why);
    expect(words.vars).toEqual(vars);
    expect(words.next).not.toBe('');
  });

  it('offers the next step the drawer has a button for', () => {
    expect(explainStop({ state: 'paused', reason: '用户暂停；已完成操作保留', budgetIssue: null }, true)!.next).toContain('继续');
    expect(explainStop({ state: 'paused', reason: 'x', budgetIssue: issue('time') }, true)!.next).toContain('延长时间并继续');
    expect(explainStop({ state: 'paused', reason: 'x', budgetIssue: issue('cost') }, false)!.next).toContain('缩小照片范围');
    expect(explainStop({ state: 'running', reason: '', budgetIssue: null }, false)).toBeNull();
  });

  it('a task whose drafts were all acted on says what the photographer did, not that the project changed', () => {
    // adopting raises the project revision, so the task under review turns stale by the adoption itself
    const stale = { state: 'stale', reason: '正式项目已更新，草案需重新比较基线', budgetIssue: null };
    expect(explainStop({ ...stale, drafts: 'adopted' }, false)!.why).toBe('草案已采纳，项目随之更新。');
    expect(explainStop({ ...stale, drafts: 'undone' }, false)!.next).toContain('修改这个方案');
    expect(explainStop({ ...stale, state: 'review_ready', drafts: 'discarded' }, false)!.why).toBe('草案已丢弃。');
    // a draft still pending on a project changed by other edits: compare first
    expect(explainStop({ ...stale, drafts: null }, false)!.next).toContain('重新比较基线');
    // a task that is no longer under review is not told by its drafts
    expect(explainStop({ state: 'paused', reason: '用户暂停', budgetIssue: null, drafts: 'adopted' }, true)!.why).toBe('你暂停了这个任务。');
  });

  it.each([
    [false, 0, false],
    [true, 0, true],
    [true, 1, false],
    [true, 500, false],
    [true, 501, true],
  ])('limited to the selection %s with %i selected: unusable %s', (limit, count, wrong) => {
    expect(scopeUnusable(limit, count)).toBe(wrong);
  });

  const cost = (over: Record<string, unknown> = {}) => ({
    ceilingMinorUsd: 50, limitMinorUsd: 50, billedMinorUsd: 48, reservedMinorUsd: 0, remainingMinorUsd: 2, nextRoundEstimateMinorUsd: 6,
    canContinue: false, continueBlockedBy: 'cost', ...over,
  });
  const costStop = { kind: 'cost', used: 48, requested: 6, limit: 50, stage: 'model_request', requestNotSent: true };

  it('tells a cost stop by the limit that stopped it, the next step against what was left then, and what lets a new task fit', () => {
    const words = explainStop({ state: 'paused', reason: 'x', budgetIssue: costStop, cost: cost() }, false)!;
    expect(fill(words.why, words.vars)).toBe('费用到了上限 $0.50：已用 $0.48，下一轮约需 $0.06，只剩 $0.02。');
    expect(words.next).toContain('质量优先');
    expect(words.next).not.toContain('继续');
    // the image stage's ceiling, whatever quality first says: the stop's own figures, never the raised limit's
    const vision = { ...costStop, used: 23, requested: 30, stage: 'vision' };
    const seen = explainStop({ state: 'paused', reason: 'x', budgetIssue: vision, cost: cost({ ceilingMinorUsd: 100, limitMinorUsd: 100, remainingMinorUsd: 77, canContinue: true, continueBlockedBy: null }) }, false)!;
    expect(fill(seen.why, seen.vars)).toBe('查看照片画面的费用到了上限 $0.50：已用 $0.23，这次查看约需 $0.30，只剩 $0.27。查看照片的上限固定为 $0.50，“质量优先”不会提高它。');
    expect(seen.next).toContain('调低图像额度');
    // a round settled past the limit needed nothing more
    const settled = explainStop({ state: 'paused', reason: 'x', budgetIssue: { ...costStop, used: 53, requested: 0, stage: 'model_response' }, cost: cost() }, false)!;
    expect(fill(settled.why, settled.vars)).toBe('费用到了上限 $0.50：这一轮结算后已用 $0.53。');
    // at the raised ceiling nothing more can be raised
    expect(explainStop({ state: 'paused', reason: 'x', budgetIssue: { ...costStop, limit: 100 }, cost: cost({ ceilingMinorUsd: 100, limitMinorUsd: 100 }) }, false)!.next)
      .toBe('这个任务不能接着做：点“调整照片范围”把目标放回输入框，缩小照片范围或调整目标后重新委托。');
    // paused by hand with too little left for the next round: no "继续", and it says why
    const short = explainStop({ state: 'paused', reason: '用户暂停；已完成操作保留', budgetIssue: null, cost: cost() }, false)!;
    expect(fill(short.next, short.vars)).toMatch(/^剩下的 \$0\.02 放不下下一轮（约需 \$0\.06）/);
  });

  it('offers "继续" only where the core says another round fits', () => {
    const task = { reason: '用户暂停', budget: defaultBudget(8, 0), usage: { modelTurns: 2, toolCalls: 2 }, elapsedMs: 1000, budgetIssue: null };
    expect(resumeBudget(task, 480)).not.toBeNull();
    expect(resumeBudget({ ...task, cost: cost() }, 480)).toBeNull();
    expect(resumeBudget({ ...task, cost: cost({ continueBlockedBy: 'tokens' }) }, 480)).toBeNull();
    // a block by rounds or time is lifted by the larger budget the resume carries
    expect(resumeBudget({ ...task, usage: { modelTurns: 16, toolCalls: 2 }, cost: cost({ continueBlockedBy: 'rounds' }) }, 480)?.maxModelTurns).toBe(32);
    expect(resumeBudget({ ...task, cost: cost({ continueBlockedBy: 'time' }) }, 480)).not.toBeNull();
    // a cost stop never resumes, also once the limit in force was raised (the image stage keeps its own ceiling)
    for (const stage of ['model_request', 'vision'])
      expect(resumeBudget({ ...task, budgetIssue: { ...costStop, stage }, cost: cost({ canContinue: true, continueBlockedBy: null, ceilingMinorUsd: 100, limitMinorUsd: 100 }) }, 480), stage).toBeNull();
    expect(resumeBudget({ ...task, budgetIssue: costStop }, 480)).toBeNull();
    // nor a task whose memory changed: the core refuses to resume it
    expect(resumeBudget({ ...task, reason: '记忆已调整，请基于当前记忆重新委托；旧草案保留' }, 480)).toBeNull();
  });

  it('names a 429 under one\'s own key as the provider\'s limit, and offers trying a failed round again', () => {
    const failed = { state: 'failed', reason: 'MODEL_UNAVAILABLE：模型服务返回 429 Too Many Requests', budgetIssue: null };
    expect(explainStop({ ...failed, ownKey: true }, false)!.why).toContain('你自己的密钥在服务商那里的速率限制或额度');
    expect(explainStop({ ...failed, ownKey: false }, false)!.why).toBe('模型服务出错（HTTP {status}），没有给出回答。这不是你的额度问题。');
    expect(explainStop({ ...failed, reason: 'MODEL_UNAVAILABLE：模型服务返回 500' }, false)!.next).toContain('再试一次');
    // the engine's retries of a 500: every round failed, said as such
    const thrice = explainStop({ ...failed, reason: 'MODEL_UNAVAILABLE：模型服务返回 500 Internal Server Error', modelFailure: { round: 3, code: 'MODEL_UNAVAILABLE', message: '模型服务返回 500 Internal Server Error', failedRounds: 3 } }, false)!;
    expect(fill(thrice.why, thrice.vars)).toBe('模型服务连续 3 轮出错（HTTP 500），都没有给出回答。这不是你的额度问题。');
    expect([mayRetry(failed), mayRetry({ ...failed, reason: 'DRAFT_MISSING：x' }), mayRetry({ ...failed, state: 'paused' })]).toEqual([true, false, false]);
  });

  // own key, the provider answering 500: two failed rounds hold $0.34, the third would need $0.26 of the $0.16 left
  describe('a budget stop right after the model service failed', () => {
    const failure = { round: 2, code: 'MODEL_UNAVAILABLE', message: '模型服务返回 500 Internal Server Error', failedRounds: 2 };
    const held = { kind: 'cost', used: 34, requested: 26, limit: 50, stage: 'model', requestNotSent: true };
    const stopped = { state: 'paused', reason: '费用到了上限', budgetIssue: held, cost: cost({ billedMinorUsd: 0, reservedMinorUsd: 34, remainingMinorUsd: 16, nextRoundEstimateMinorUsd: 26 }), modelFailure: failure, ownKey: true, budget: defaultBudget(5, 0) };
    const said = (w: ReturnType<typeof explainStop>) => [w!.why, w!.money ?? '', w!.next].map((x) => fill(x, w!.vars));

    it.each([
      ['two rounds of 500 under the lower ceiling', stopped, [
        '模型服务连续 2 轮出错（HTTP 500），都没有给出回答。',
        '没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 $0.50 已用 $0.34，下一轮约需 $0.26，只剩 $0.16，任务因此停下。',
        '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起（要给每一轮更多余地，先在 AI 设置里打开“质量优先”，上限提高到 $1.00）；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。',
      ]],
      ['one round, quality first already on', { ...stopped, modelFailure: { ...failure, failedRounds: 1 }, budgetIssue: { ...held, limit: 100 }, cost: cost({ ceilingMinorUsd: 100, limitMinorUsd: 100 }) }, [
        '模型服务出错（HTTP 500），这一轮没有给出回答。',
        '没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 $1.00 已用 $0.34，下一轮约需 $0.26，只剩 $0.66，任务因此停下。',
        '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。',
      ]],
      ['a budget of $0.50 that quality first cannot raise', { ...stopped, budget: { ...defaultBudget(5, 0), maxCostMinorUsd: 50 } }, [
        '模型服务连续 2 轮出错（HTTP 500），都没有给出回答。',
        '没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 $0.50 已用 $0.34，下一轮约需 $0.26，只剩 $0.16，任务因此停下。',
        '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。',
      ]],
      ['the key\'s own rate limit, then the round budget', { ...stopped, modelFailure: { ...failure, message: '模型服务返回 429 Too Many Requests' }, budgetIssue: { ...held, kind: 'rounds' } }, [
        '模型服务拒绝了请求（HTTP 429）：这是你自己的密钥在服务商那里的速率限制或额度。',
        '模型回合数到了上限。',
        '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。',
      ]],
      ['a call that failed without a status', { ...stopped, modelFailure: { ...failure, message: '模型服务不可用' } }, [
        '模型服务连续 2 轮没有给出可用的回答。',
        '没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 $0.50 已用 $0.34，下一轮约需 $0.26，只剩 $0.16，任务因此停下。',
        '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起（要给每一轮更多余地，先在 AI 设置里打开“质量优先”，上限提高到 $1.00）；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。',
      ]],
    ])('%s: the failure first, then the money, then the ways on', (_, t, lines) => {
      expect(said(explainStop(t, false))).toEqual(lines);
      expect(mayRetry(t)).toBe(true);
    });

    it('a stop that may go on offers going on beside trying again; without a failure or a stop it is the plain budget', () => {
      expect(said(explainStop({ ...stopped, budgetIssue: { ...held, kind: 'time' } }, true))[2]).toBe('点“延长时间并继续”，或点“再试一次”用同一个目标重新委托。一再出错时请检查模型服务。');
      expect(said(explainStop({ ...stopped, budgetIssue: { ...held, kind: 'steps' } }, true))[2]).toMatch(/^点“继续”从停下的地方接着做/);
      const plain = explainStop({ ...stopped, modelFailure: null }, false)!;
      expect([plain.money, fill(plain.why, plain.vars)]).toEqual([undefined, '费用到了上限 $0.50：已用 $0.34，下一轮约需 $0.26，只剩 $0.16。']);
      expect([mayRetry({ ...stopped, modelFailure: null }), mayRetry({ ...stopped, budgetIssue: null }), mayRetry({ ...stopped, modelFailure: { ...failure, failedRounds: 0 } })]).toEqual([false, false, false]);
    });
  });

  it('names a model that kept silent as the model\'s time-out, never as the photo range, and offers trying again', () => {
    const paused = { state: 'paused', reason: MODEL_WAIT_REASON, budgetIssue: null, modelWait: { round: 2, startedAt: 'x', waitedMs: 120400, timeoutMs: 120400, timedOut: true } };
    const words = explainStop(paused, true)!;
    expect(fill(words.why, words.vars)).toBe('模型在 120 秒内没有回应，这一轮已放弃，没有执行任何工具。这不是照片范围的问题。');
    expect(words.next).toContain('再试一次');
    expect(stoppedWaitingForModel(paused)).toBe(true);
    // the provider's own request time-out after the retries: a failed task, tried again by the core
    const failed = { state: 'failed', reason: 'MODEL_UNAVAILABLE：网络请求失败：等待模型回应超时，模型没有在请求的时限内回答', budgetIssue: null };
    expect(explainStop(failed, false)!.why).toContain('等待超时');
    expect(mayRetry(failed)).toBe(true);
    for (const w of [words, explainStop(failed, false)!]) expect(`${w.why}${w.next}`).not.toMatch(/缩小照片范围/);
  });

  it.each([
    ['waiting', { state: 'running', modelWait: { round: 1, waitedMs: 4500, timeoutMs: 120000, timedOut: false } }, { waited: 4, timeout: 120 }],
    ['a short time-out', { state: 'running', modelWait: { round: 1, waitedMs: 0, timeoutMs: 1500, timedOut: false } }, { waited: 0, timeout: 2 }],
    ['no round in flight', { state: 'running', modelWait: null }, null],
    ['timed out', { state: 'paused', modelWait: { round: 1, waitedMs: 2000, timeoutMs: 2000, timedOut: true } }, null],
    ['malformed', { state: 'running', modelWait: { round: 1, waitedMs: -1, timeoutMs: 1, timedOut: false } }, null],
  ])('the waiting line: %s', (_, task, expected) => {
    expect(modelWaiting(task)).toEqual(expected);
  });

  it.each([
    ['nothing reserved, the limit is the budget', cost({ billedMinorUsd: 12, limitMinorUsd: 100, ceilingMinorUsd: 100 }), [['已花费 {billed}/{limit}', { billed: '$0.12', limit: '$1.00' }]]],
    ['a round in flight, under the lower ceiling', cost({ billedMinorUsd: 12, reservedMinorUsd: 35 }), [
      ['已花费 {billed}/{limit}', { billed: '$0.12', limit: '$0.50' }],
      ['另有 {reserved} 预留给进行中或没有确认回答的请求，尚未花费', { reserved: '$0.35' }],
      ['生效上限 {limit}：预算 {budget}，每个任务的费用上限 {ceiling}', { limit: '$0.50', budget: '$1.00', ceiling: '$0.50' }],
    ]],
    ['a paused task holding the round its pause dropped', cost({ billedMinorUsd: 16, reservedMinorUsd: 30 }), [
      ['已花费 {billed}/{limit}', { billed: '$0.16', limit: '$0.50' }],
      ['另有 {reserved} 预留给没有确认回答的请求（等待超时或调用出错的回合，或暂停、取消、应用中断时丢下的回合）：计入这次任务的额度，但没有结算为花费', { reserved: '$0.30' }],
      ['生效上限 {limit}：预算 {budget}，每个任务的费用上限 {ceiling}', { limit: '$0.50', budget: '$1.00', ceiling: '$0.50' }],
    ], 'paused'],
    ['a failed task holding the rounds its failed calls reserved', cost({ billedMinorUsd: 0, reservedMinorUsd: 27, limitMinorUsd: 100, ceilingMinorUsd: 100 }), [
      ['已花费 {billed}/{limit}', { billed: '$0.00', limit: '$1.00' }],
      ['另有 {reserved} 预留给没有确认回答的请求（等待超时或调用出错的回合，或暂停、取消、应用中断时丢下的回合）：计入这次任务的额度，但没有结算为花费', { reserved: '$0.27' }],
    ], 'failed'],
    ['no cost told', undefined, []],
    ['a malformed cost', { billedMinorUsd: -1 }, []],
  ])('the cost with %s', (_, c, lines, state = 'running') => {
    expect(costLines({ state, budget: defaultBudget(8, 0), cost: c }).map((l) => [l.text, l.vars])).toEqual(lines);
  });

  const named = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `IMG_${String(i + 1).padStart(4, '0')}.jpg` }));
  it.each([
    ['a project a task takes whole', false, 501, null],
    ['more photos than a task takes', false, 1000, { total: '1000', scope: '501', first: 'IMG_0001.jpg', last: 'IMG_0501.jpg', most: '500' }],
    ['the same, limited to the selection', true, 1000, null],
  ])('the scope before a start: %s', (_, limit, total, words) => {
    expect(scopeWords(limit, named(total), total)).toEqual(words);
  });

  it.each(['zh', 'en', 'ja', 'ko'] as const)('%s names the first 501 a task sees unlimited and 1–500 for a selection, never one for the other', (locale) => {
    const text = fill(makeTranslate(locale).sentence(SCOPE_FIRST), scopeWords(false, named(1000), 1000)!);
    expect(text).toContain('501');
    expect(text).toContain('1–500');
    expect(text.match(/501/g)).toHaveLength(2); // the count and the last photo's name
  });

  it('tells the images sent against the quota, only for a task that has one', () => {
    expect(imagesUsed({ budget: defaultBudget(8, 12), usage: { cloudImages: 3 } })).toEqual({ images: 3, maxImages: 12 });
    expect(imagesUsed({ budget: defaultBudget(8, 12), usage: {} })).toEqual({ images: 0, maxImages: 12 });
    expect(imagesUsed({ budget: defaultBudget(8, 0), usage: { cloudImages: 0 } })).toBeNull();
  });

  it('reads the quality-first setting strictly', () => {
    expect(readQualitySetting({ qualityFirst: true, costCeilingMinorUsd: 100 })).toEqual({ qualityFirst: true, costCeilingMinorUsd: 100 });
    expect(readQualitySetting({ qualityFirst: 'yes', costCeilingMinorUsd: 100 })).toBeNull();
    expect(readQualitySetting(null)).toBeNull();
  });

  it('sets what was spent against the budget', () => {
    expect(spent({ budget: defaultBudget(8, 0), usage: { modelTurns: 2, toolCalls: 3, inputEstimate: 1200, outputEstimate: 34, costMinorUsd: 7 } }))
      .toEqual({ rounds: 2, maxRounds: 16, tools: 3, maxTools: 40, tokens: 1234, maxTokens: 500000, cost: '$0.07', maxCost: '$1.00' });
  });
});

describe('suggestions and chat look-ups', () => {
  it('offers the brief as the first goal, else a default sentence', () => {
    expect(suggestions('冬天的北海道').map((s) => s.goal)[0]).toBe('冬天的北海道');
    expect(suggestions('  ').map((s) => s.label)).toEqual(['帮我选一组', '比较相近照片', '整理作品顺序']);
    expect(suggestions('')[0].goal).toBe('帮我选一组有连贯表达、避免重复的照片。');
  });

  it.each([
    [{ state: 'completed', text: '  答案  ' }, { kind: 'answer', text: '  答案  ' }],
    [{ state: 'pending', text: null }, { kind: 'pending' }],
    [{ state: 'unknown', text: null }, { kind: 'unknown' }],
    [{ state: 'expired', text: null }, { kind: 'refused' }],
    [{ state: 'rejected', text: null }, { kind: 'refused' }],
  ])('%j reads as %j', (job, expected) => {
    expect(readChatJob(job)).toEqual(expected);
  });
});

describe('the estimate before a task starts', () => {
  const estimate = (over: Record<string, unknown>) => readEstimate({
    photos: 500, rounds: [{ round: 1, inputTokens: 9000, reservedMinorUsd: 18 }, { round: 2, inputTokens: 61000, reservedMinorUsd: 0 }],
    maxContextTokens: 48000, ceilingMinorUsd: 50, limitMinorUsd: 50, fits: false, blockedBy: 'context', blockedRound: 2,
    fitsAsEstimated: false, stopsBy: 'context', stopsRound: 2, fitsWithQualityFirst: false, fittingPhotos: 300, ...over,
  });
  const said = (over: Record<string, unknown>) => estimateWords(estimate(over))?.map((l) => fill(l.text, l.vars)) ?? null;

  it.each([
    ['fits', { fits: true, blockedBy: null, blockedRound: null, fitsAsEstimated: true, stopsBy: null, stopsRound: null }, null],
    ['each round fits, billed as estimated the second does not', { fits: true, blockedBy: null, blockedRound: null, stopsBy: 'cost', fitsWithQualityFirst: true }, [
      '按估算（每个请求字节算一个 token），这次任务读完 500 张照片，到第 2 轮时已花费的加上这一轮的预留会超过生效上限 $0.50，任务可能在那里停下；服务商实际计的 token 往往更少。',
      '要在上限内完成，请把照片范围缩小到 300 张以内。',
      '也可以在 AI 设置里打开“质量优先”，上限提高到 $1.00。',
    ]],
    ['billed as estimated, at any size: the warning alone', { fits: true, blockedBy: null, blockedRound: null, stopsBy: 'cost', stopsRound: 3, fittingPhotos: 0 }, [
      '按估算（每个请求字节算一个 token），这次任务读完 500 张照片，到第 3 轮时已花费的加上这一轮的预留会超过生效上限 $0.50，任务可能在那里停下；服务商实际计的 token 往往更少。',
    ]],
    ['past the context: fewer photos', {}, [
      '按估算，这次任务读完 500 张照片后，第 2 轮的请求约 61000 token，超过上下文上限 48000：任务开始后会在那里停下。',
      '要在上限内完成，请把照片范围缩小到 300 张以内。',
    ]],
    ['past the cost: fewer photos or quality first', { blockedBy: 'cost', fitsWithQualityFirst: true }, [
      '按估算，这次任务读完 500 张照片，到第 2 轮时费用会超过生效上限 $0.50：任务开始后会在那里停下。',
      '要在上限内完成，请把照片范围缩小到 300 张以内。',
      '也可以在 AI 设置里打开“质量优先”，上限提高到 $1.00。',
    ]],
    ['only quality first lets it fit', { blockedBy: 'cost', fitsWithQualityFirst: true, fittingPhotos: 0 }, [
      '按估算，这次任务读完 500 张照片，到第 2 轮时费用会超过生效上限 $0.50：任务开始后会在那里停下。',
      '在 AI 设置里打开“质量优先”，上限提高到 $1.00 后就能完成。',
    ]],
    ['quality first already on', { blockedBy: 'cost', ceilingMinorUsd: 100, limitMinorUsd: 100, fitsWithQualityFirst: true, fittingPhotos: 0 }, [
      '按估算，这次任务读完 500 张照片，到第 2 轮时费用会超过生效上限 $1.00：任务开始后会在那里停下。',
      '缩小照片范围或改写目标后再发送。',
    ]],
  ])('%s', (_, over, expected) => {
    expect(said(over)).toEqual(expected);
  });

  it('reads only a well-formed estimate', () => {
    expect(readEstimate({ photos: -1 })).toBeNull();
    expect(readEstimate(null)).toBeNull();
    expect(estimateWords(null)).toBeNull();
  });
});
