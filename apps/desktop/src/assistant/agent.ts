// The agent drawer's rules: the task form and its default budget, the state labels, readiness from
// the AI settings, the count read from a goal, when a task may be sent, the resume budget of a
// stopped task and the suggestions shown before the first task.

import type { DraftReference } from './consulted';
import type { DraftsOutcome } from './drafts';

export const STATE_LABELS: Readonly<Record<string, string>> = {
  queued: '排队中',
  planning: '准备中',
  running: '执行中',
  needs_input: '等待答复',
  review_ready: '待审核',
  completed: '已完成',
  paused: '已暂停',
  stale: '项目已更新',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
};

/** A task in one of these states is still under way: nothing new may be sent to the project. */
export const LIVE_STATES: ReadonlySet<string> = new Set(['queued', 'planning', 'running']);

export const TIME_LIMITS = [2, 5, 8, 10] as const;
export const MIN_COUNT = 1;
export const MAX_COUNT = 500;

export interface TaskForm {
  goal: string;
  targetCount: number;
  limitToSelection: boolean;
  /** Minutes, one of TIME_LIMITS. */
  timeLimit: number;
  imageQuota: number;
  queuedRecovery: boolean;
  detailInspection: boolean;
  /** The earlier draft the next task continues, or null. */
  continuation: DraftReference | null;
}

export function initialForm(quickStart?: { goal: string; count: number } | null): TaskForm {
  return {
    goal: quickStart?.goal ?? '',
    targetCount: quickStart?.count ?? 20,
    limitToSelection: false,
    timeLimit: 8,
    imageQuota: 100,
    queuedRecovery: false,
    detailInspection: false,
    continuation: null,
  };
}

/** With an earlier draft being continued, the task starts from it and not from the board it was opened from. */
export function startSource(form: TaskForm, sourceBoard: unknown): { sourceBoard: unknown; continuation: DraftReference | null } {
  return { sourceBoard: form.continuation ? null : sourceBoard, continuation: form.continuation ?? null };
}

/** Sending answers the newest task's question, unless an earlier draft is being continued. */
export const answersNewest = (newestState: string | undefined, form: TaskForm) =>
  newestState === 'needs_input' && !form.continuation;

export interface Budget {
  maxModelTurns: number;
  maxToolCalls: number;
  maxDurationSeconds: number;
  maxCloudImages: number;
  maxCostMinorUsd: number;
  maxContextTokens: number;
  maxTotalTokens: number;
  maxOutputTokens: number;
}

export function defaultBudget(timeLimitMinutes: number, imageQuota: number): Budget {
  return {
    maxModelTurns: 16,
    maxToolCalls: 40,
    maxDurationSeconds: timeLimitMinutes * 60,
    maxCloudImages: imageQuota,
    maxCostMinorUsd: 100,
    maxContextTokens: 48000,
    maxTotalTokens: 500000,
    maxOutputTokens: 8192,
  };
}

/** At least one letter or digit of any script. */
export function hasLetterOrDigit(text: string): boolean {
  return /[\p{L}\p{N}]/u.test(text);
}

const clampCount = (n: number) => Math.min(MAX_COUNT, Math.max(MIN_COUNT, n));

/**
 * The count named in a goal: the first number followed by 张, 枚, 장, photo(s), image(s) or
 * frame(s), else the first number after select, keep or choose; `current` when neither is there.
 */
export function readCount(goal: string, current: number): number {
  const m = /(\d+)\s*(?:张|枚|장|photos?\b|images?\b|frames?\b)/iu.exec(goal) ?? /\b(?:select|keep|choose)\s+(\d+)/iu.exec(goal);
  return m ? clampCount(Number(m[1])) : current;
}

/** The AI settings as "get_ai_config" replies them; only the members the drawer reads. */
export interface AiSettings {
  providerId?: string;
  baseUrl?: string;
  ready?: boolean;
  configurationError?: string | null;
  keySource?: string | null;
  capabilities?: string[];
  observation?: { capabilities?: string[]; configurationError?: string | null } | null;
  consentProvider?: string | null;
  hostedAccount?: unknown;
  hostedError?: string;
}

const member = (value: unknown, key: string): unknown =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>)[key] : undefined;

export const isHosted = (s: AiSettings) => s.keySource === 'halvesta';

export const SIGN_IN_FIRST = '请先登录 Halvesta';
export const NO_PROVIDER_KEY = 'AI 暂不可用：还没有模型服务的 API 密钥';

/** Only the local stand-in model: no key of the user's own and no hosted account. */
const withoutKey = (s: AiSettings) => s.ready !== true && s.providerId === 'mock' && !s.keySource;

/** Null when the drawer is ready, else the sentence that says why not. */
export function readiness(s: AiSettings): string | null {
  if (withoutKey(s)) return NO_PROVIDER_KEY;
  if (s.ready !== true || s.configurationError || s.observation?.configurationError) return 'AI 暂不可用';
  if (!isHosted(s)) return null;
  // signed out is the one hosted error the user mends here; others are the service's
  if (s.hostedError === SIGN_IN_FIRST) return SIGN_IN_FIRST;
  if (typeof s.hostedError === 'string') return '无法连接 AI 服务，请重试。';
  const account = s.hostedAccount;
  if (member(account, 'enabled') !== true) return 'AI 服务暂不可用';
  if (member(account, 'verified') !== true) return '请先验证邮箱';
  const available = member(account, 'available');
  if (typeof available !== 'number' || !Number.isInteger(available) || available <= 0) return 'AI 额度已用完';
  return null;
}

/** What mends an unready drawer: signing in, or the provider key field on the project list. */
export type Mend = 'sign-in' | 'api-key';
export const MEND_SIGN_IN = '登录后即可委托任务和聊天。';
export const MEND_API_KEY = '请在项目列表的“API 密钥”栏保存模型服务的密钥，然后重新启动 Halvesta。';

/** The other road, said after the one the running engine offers: a model needs one of the two. */
export const MEND_OWN_KEY_TOO = '也可以用你自己的模型服务密钥：保存在项目列表的“API 密钥”栏，再以本地引擎启动 Halvesta。';
export const MEND_SIGN_IN_TOO = '也可以以默认引擎启动 Halvesta，登录账户后用账户的 AI 服务。';
/** What the drawer says for a mend: the step of the running engine first, then the other road. */
export const MEND_WORDS: Readonly<Record<Mend, readonly [string, string]>> = {
  'sign-in': [MEND_SIGN_IN, MEND_OWN_KEY_TOO],
  'api-key': [MEND_API_KEY, MEND_SIGN_IN_TOO],
};

export function mend(s: AiSettings): Mend | null {
  const why = readiness(s);
  if (why === SIGN_IN_FIRST) return 'sign-in';
  if (why === NO_PROVIDER_KEY) return 'api-key';
  return null;
}

/** The configuration error behind "AI 暂不可用", shown as the core wrote it; null when there is none. */
export function configurationDetail(s: AiSettings): string | null {
  if (readiness(s) !== 'AI 暂不可用') return null;
  return s.configurationError || s.observation?.configurationError || null;
}

/** The provider endpoint a stored key goes to: the configured one while a key of the user's own is
 * in use, else the default of OpenAI-style providers. */
export const DEFAULT_BASE_URL = 'https://api.openai.com/v1';
export function keyTarget(s: AiSettings | null): { provider: string; baseUrl: string; configured: boolean } {
  const own = s !== null && (s.keySource === 'env' || s.keySource === 'keychain') && typeof s.baseUrl === 'string' && s.baseUrl !== '';
  return own
    ? { provider: s.providerId ?? 'openai', baseUrl: s.baseUrl as string, configured: true }
    : { provider: 'openai', baseUrl: DEFAULT_BASE_URL, configured: false };
}

/** What a key saved on the project list does under the running engine; null while that is unknown. */
export const KEY_UNUSED_HOSTED =
  '当前运行的是默认引擎，任务和聊天使用登录的 Halvesta 账户；保存的密钥只在以本地引擎启动的 Halvesta 里使用。';
export const KEY_AFTER_RESTART = '当前运行的是本地引擎：保存密钥后重新启动 Halvesta，任务和聊天就用它连接模型服务。';
export const KEY_IN_USE = '当前运行的是本地引擎，任务和聊天正在使用这个密钥。';
export function keyUse(s: AiSettings | null): string | null {
  if (!s) return null;
  if (isHosted(s)) return KEY_UNUSED_HOSTED;
  return s.keySource === 'env' || s.keySource === 'keychain' ? KEY_IN_USE : KEY_AFTER_RESTART;
}

const IMAGE_CAPABILITIES = ['vision', 'structured_output', 'instruction_following'];

/**
 * Images may be sent when an observation model can look at them and there are photos: the hosted
 * account's, or with a key of one's own a model whose capabilities include looking at images (its
 * previews then go to one's own provider under the image quota). Settings without one offer none.
 */
export function imagesAllowed(s: AiSettings, photoCount: number): boolean {
  if (!s.observation) return false;
  const caps = s.observation.capabilities ?? s.capabilities ?? [];
  return photoCount > 0 && IMAGE_CAPABILITIES.every((c) => caps.includes(c));
}

export const recoveryOffered = (s: AiSettings) => {
  const recovery = member(s.hostedAccount, 'recovery');
  return isHosted(s) && member(recovery, 'enabled') === true;
};

export function detailPolicyOffered(s: AiSettings): boolean {
  if (!isHosted(s)) return true;
  const detail = member(s.hostedAccount, 'detail');
  return member(detail, 'policy') === 'preview1400-high-v1' || member(s.hostedAccount, 'detailPolicy') === 'preview1400-high-v1';
}

export interface SendState {
  sending: boolean;
  ready: boolean;
  /** States of the project's tasks. */
  taskStates: string[];
  goal: string;
  targetCount: number;
  limitToSelection: boolean;
  selectedCount: number;
}

/** Whether the send button does anything at all. */
export function maySend(s: SendState): boolean {
  return (
    !s.sending &&
    s.ready &&
    !s.taskStates.some((st) => LIVE_STATES.has(st)) &&
    s.goal.trim() !== '' &&
    Number.isInteger(s.targetCount) &&
    s.targetCount >= MIN_COUNT &&
    s.targetCount <= MAX_COUNT &&
    (!s.limitToSelection || (s.selectedCount >= 1 && s.selectedCount <= MAX_COUNT))
  );
}

/** "只用选中的照片" is ticked but the selection cannot be the task's scope (none, or over the limit). */
export const scopeUnusable = (limitToSelection: boolean, selectedCount: number) =>
  limitToSelection && (selectedCount < 1 || selectedCount > MAX_COUNT);
export const SCOPE_EMPTY = '已勾选“只用选中的照片”，但现在选中的照片不能作为范围：请先选择 1–500 张照片，或取消勾选。';
export const SCOPE_HINT = '调整范围：选好要用的照片（现在选中 {count} 张）后勾选“只用选中的照片”，或改写目标，再发送。';

/**
 * The photos a task sees without "只用选中的照片": the first of the project in import order, one
 * more than a selection may hold (`MAX_COUNT`); the words name each limit where it applies.
 */
export const WHOLE_PROJECT_SCOPE = 501;
export const SCOPE_FIRST =
  '这个项目有 {total} 张照片：不限定选择时，任务只看按导入顺序的前 {scope} 张（从 {first} 到 {last}）。要让它看别的照片，请在网格里选好 1–{most} 张，再勾选“只用选中的照片”。';

/** Which photos a task about to start will see, when the project holds more than it takes; null otherwise. */
export function scopeWords(limitToSelection: boolean, photos: readonly { name: string }[], total: number): Record<string, string> | null {
  if (limitToSelection || total <= WHOLE_PROJECT_SCOPE || photos.length < WHOLE_PROJECT_SCOPE) return null;
  return { total: String(total), scope: String(WHOLE_PROJECT_SCOPE), first: photos[0].name, last: photos[WHOLE_PROJECT_SCOPE - 1].name, most: String(MAX_COUNT) };
}

export const REFUSE_EMPTY = '请写下你想怎么选片，或想了解的问题。';
export const RECOVERY_UNAVAILABLE = '连接恢复暂不可用，请关闭该选项后发送。';
export const DETAIL_UNAVAILABLE = '当前选择或服务不支持精查，请选择1–4张照片并核对图像额度。';
export const AI_CHANGED = 'AI 已更新，请重新发送选片要求。';
export const SETTINGS_FAILED = '无法连接 AI 服务，请重试。';

/** A budget stop as the projection shows it. */
export interface BudgetIssue {
  kind: string;
  used: number;
  requested: number;
  limit: number;
  stage: string;
  requestNotSent: boolean;
}

/** What a task's cost stands at, as the projection tells it (minor units of US dollars). */
export interface TaskCost {
  /** The ceiling of the current setting: 50, or 100 with "quality first". */
  ceilingMinorUsd: number;
  /** The limit in force: the lower of the ceiling and the task's budget. */
  limitMinorUsd: number;
  /** Settled rounds and image requests: what was spent. */
  billedMinorUsd: number;
  /** Held for a request still in flight: not spent. */
  reservedMinorUsd: number;
  remainingMinorUsd: number;
  nextRoundEstimateMinorUsd: number;
  /** False when the budget cannot admit another round. */
  canContinue: boolean;
  continueBlockedBy: string | null;
}

const whole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

/** A task's `cost` member; null when the core tells none or tells it malformed. */
export function readCost(v: unknown): TaskCost | null {
  const keys = ['ceilingMinorUsd', 'limitMinorUsd', 'billedMinorUsd', 'reservedMinorUsd', 'remainingMinorUsd', 'nextRoundEstimateMinorUsd'] as const;
  if (typeof v !== 'object' || v === null) return null;
  const c = v as Record<string, unknown>;
  if (!keys.every((k) => whole(c[k])) || typeof c.canContinue !== 'boolean') return null;
  return { ...(c as unknown as TaskCost), continueBlockedBy: typeof c.continueBlockedBy === 'string' ? c.continueBlockedBy : null };
}

/** The members of a task view the resume budget reads. */
export interface StoppedTask {
  reason: string;
  budget: Budget;
  usage: { modelTurns: number; toolCalls: number };
  elapsedMs: number;
  budgetIssue: BudgetIssue | null;
  cost?: unknown;
}

/** Fragments of the engine's budget and transfer sentences: a task stopped by one does not resume as it is. */
const NO_RESUME_TEXTS = [
  '预留', // the reservation
  '照片次数', // the cloud image budget
  '图像额度',
  '后端预算',
  '工具预算',
  '预计费用',
  '估算费用',
  '输出上限',
  '费用或时间',
  '传输结果尚未确认', // an unconfirmed transfer
  '视觉请求失败',
];

const RESUMABLE_KINDS = new Set(['time', 'steps', 'rounds']);

/** The reason of a task paused because the memory it was delegated on changed: the core refuses to resume it. */
export const MEMORY_PAUSE_REASON = '记忆已调整，请基于当前记忆重新委托；旧草案保留';

/** The budget to resume a stopped task with, T the chosen time limit in seconds; null when it cannot resume. */
export function resumeBudget(task: StoppedTask, timeLimitSeconds: number): Budget | null {
  if (task.reason.includes('AI_RESULT_UNKNOWN')) return null;
  // the core refuses to resume a task whose memory changed: no "继续" that fails at once
  if (task.reason === MEMORY_PAUSE_REASON) return null;
  const cost = readCost(task.cost);
  // the core's word on whether another round fits: never a "继续" that fails at once; a block by
  // time, steps or rounds is lifted by the larger budget a resume carries
  if (cost && !cost.canContinue && !RESUMABLE_KINDS.has(cost.continueBlockedBy ?? '')) return null;
  const issue = task.budgetIssue;
  if (issue) {
    if (!RESUMABLE_KINDS.has(issue.kind)) return null;
    if (!issue.requestNotSent && issue.stage !== 'model_response') return null;
  } else if (NO_RESUME_TEXTS.some((t) => task.reason.includes(t))) {
    return null;
  }
  const b = task.budget;
  const u = task.usage;
  const elapsedSeconds = Math.ceil(task.elapsedMs / 1000);
  const turns = Math.min(200, Math.max(b.maxModelTurns, u.modelTurns >= b.maxModelTurns ? u.modelTurns + 16 : 0));
  const tools = Math.min(1000, Math.max(b.maxToolCalls, u.toolCalls >= b.maxToolCalls ? u.toolCalls + 40 : 0));
  const duration = Math.min(7200, Math.max(b.maxDurationSeconds, elapsedSeconds + timeLimitSeconds));
  if (turns <= u.modelTurns || tools <= u.toolCalls || duration * 1000 <= task.elapsedMs) return null;
  return { ...b, maxModelTurns: turns, maxToolCalls: tools, maxDurationSeconds: duration };
}

/** The stop was the time limit: the resume button offers more time. */
export const stoppedOnTime = (task: StoppedTask) => task.budgetIssue?.kind === 'time';

/** The engine's reason of a task paused because its round's time-out passed before the model answered. */
export const MODEL_WAIT_REASON = '模型等待达到时间上限；未执行未确认工具';
/** The stop was the model's silence: resuming tries the round again, with more time. */
export const stoppedWaitingForModel = (task: { state: string; reason: string }) => task.state === 'paused' && task.reason === MODEL_WAIT_REASON;

/** The wait for the model of a task's latest round, as the projection tells it. */
export interface ModelWait {
  round: number;
  waitedMs: number;
  timeoutMs: number;
  timedOut: boolean;
}
export function readModelWait(v: unknown): ModelWait | null {
  const w = v as Record<string, unknown> | null;
  if (typeof w !== 'object' || w === null) return null;
  if (!whole(w.round) || !whole(w.waitedMs) || !whole(w.timeoutMs) || typeof w.timedOut !== 'boolean') return null;
  return { round: w.round, waitedMs: w.waitedMs, timeoutMs: w.timeoutMs, timedOut: w.timedOut };
}
const seconds = (ms: number) => Math.max(1, Math.round(ms / 1000));
export const MODEL_WAITING = '等待模型回应 · 已等 {waited} 秒（这一轮最长 {timeout} 秒）';
/** The waiting line of a running task whose round waits for the model; null otherwise. */
export function modelWaiting(task: { state: string; modelWait?: unknown }): Record<string, number> | null {
  const w = readModelWait(task.modelWait);
  if (task.state !== 'running' || !w || w.timedOut) return null;
  return { waited: Math.floor(w.waitedMs / 1000), timeout: seconds(w.timeoutMs) };
}

export interface Suggestion {
  label: string;
  goal: string;
}

export function suggestions(brief: string): Suggestion[] {
  return [
    { label: '帮我选一组', goal: brief.trim() !== '' ? brief : '帮我选一组有连贯表达、避免重复的照片。' },
    { label: '比较相近照片', goal: '比较相近照片，保留表达更明确的画面，并说明取舍理由。' },
    { label: '整理作品顺序', goal: '从这组照片中选出作品序列，关注开场、节奏和收尾。' },
  ];
}

// ---- chat mode ----

export const CHAT_UNCONFIRMED = '这条回复因连接中断未能确认，服务可能已经记下这次请求。请先核对结果，不要重复发送。';
export const CHAT_PENDING = '服务端仍在处理这条回复，请稍后再核对。';
export const CHAT_REFUSED = '服务端确认这条请求没有受理，文字已退回输入框。';
export const CHAT_TASK_RUNNING = '任务模式里有正在进行的任务，切回任务模式查看进度。';

export type ChatCheck = { kind: 'answer'; text: string } | { kind: 'pending' } | { kind: 'unknown' } | { kind: 'refused' };

/** What a looked-up chat job means for the unconfirmed reply. */
export function readChatJob(job: unknown): ChatCheck {
  const state = member(job, 'state');
  const text = member(job, 'text');
  if (state === 'completed' && typeof text === 'string') return { kind: 'answer', text };
  if (state === 'pending') return { kind: 'pending' };
  if (state === 'unknown') return { kind: 'unknown' };
  return { kind: 'refused' };
}

/** A key of one's own whose model cannot look at images: the drawer says what images need. */
export const IMAGES_NEED = '这个模型的能力配置里没有查看图像（vision、structured_output、instruction_following），Tamsel AI 只读照片的信息和已有记录。能力配置含这三项时，委托任务会按图像额度把照片预览发给你自己的模型服务，发送即是你对这次任务的授权。';

/** The provider's failure text of a request whose time-out passed before the model answered. */
export const MODEL_TIMED_OUT = '等待模型回应超时';
const MODEL_SILENT = '模型在请求的时限内没有回应（等待超时），没有给出回答。这不是照片范围或额度的问题。';

/** Why a task stopped and what to do next, in the photographer's words; `vars` fill placeholders. */
export interface StopWords {
  why: string;
  /** What the stop left of the budget, told after a failure of the model service that caused it. */
  money?: string;
  next: string;
  vars?: Record<string, string | number>;
}

/** The failed model call of a stopped task's latest round, as the projection tells it. */
export interface ModelFailure {
  round: number;
  code: string;
  message: string;
  /** The rounds in a row, ending with this one, whose calls failed. */
  failedRounds: number;
}
export function readModelFailure(v: unknown): ModelFailure | null {
  const f = v as Record<string, unknown> | null;
  if (typeof f !== 'object' || f === null) return null;
  if (!whole(f.round) || typeof f.code !== 'string' || typeof f.message !== 'string' || !whole(f.failedRounds) || f.failedRounds < 1) return null;
  return { round: f.round, code: f.code, message: f.message, failedRounds: f.failedRounds };
}

/** A task paused on its budget right after its latest round's model call failed: the model, not the request, stopped it. */
export const stoppedAfterModelFailure = (task: { state: string; budgetIssue?: BudgetIssue | null; modelFailure?: unknown }) =>
  task.state === 'paused' && !!task.budgetIssue && readModelFailure(task.modelFailure) !== null;

/** The members of a task view the stop explanation reads. */
export interface ExplainedTask {
  state: string;
  reason: string;
  budgetIssue: BudgetIssue | null;
  cost?: unknown;
  /** The task ran on a key of the photographer's own: the provider's limits are theirs. */
  ownKey?: boolean;
  /** How the task's selection drafts ended, once none is left to act on. */
  drafts?: DraftsOutcome | null;
  modelWait?: unknown;
  /** The task left drafts (selection or board drafts) for review. */
  hasDrafts?: boolean;
  modelFailure?: unknown;
  /** The task's own budget: "quality first" helps only where the ceiling, not the budget, is the limit. */
  budget?: Budget;
}

/** A task under review whose drafts were all acted on: the change to the project was the photographer's own. */
const SETTLED_WORDS: Readonly<Record<DraftsOutcome, StopWords>> = {
  adopted: { why: '草案已采纳，项目随之更新。', next: '需要时可以撤销这次采纳；点“结束本轮”结束这个任务。' },
  undone: { why: '草案的采纳已撤销。', next: '采纳过的草案不能再次采纳；在草案里重做这次采纳（紧接着撤销时可以），或点“修改这个方案”让 Tamsel AI 续接。' },
  discarded: { why: '草案已丢弃。', next: '需要时重新委托。' },
};

const BUDGET_WORDS: Readonly<Record<string, string>> = {
  time: '到了这次任务的时间上限。',
  steps: '工具调用次数到了上限。',
  rounds: '模型回合数到了上限。',
  cost: '这次任务的费用额度用完了。',
  tokens: '这次任务的 token 额度用完了。',
  images: '图像额度用完了。',
  context: '这次任务要读的内容超出了上下文上限。',
};

/** The code before "：" of a reason the core wrote as "CODE：message", else null. */
export function reasonCode(reason: string): string | null {
  const m = /^([A-Z][A-Z_]+)：/.exec(reason);
  return m ? m[1] : null;
}

/**
 * Why the task stopped and the next step; null while it works or once it ended quietly. `resumable`
 * says whether the drawer offers "继续" for it.
 */
export function explainStop(task: ExplainedTask, resumable: boolean): StopWords | null {
  const words = explainStopOnly(task, resumable);
  if (!words || resumable || !(words.next === NOT_RESUMABLE)) return words;
  // no "继续": when the cost left cannot hold the next round, say so and what would let a new task fit
  const cost = readCost(task.cost);
  if (cost && !cost.canContinue && cost.continueBlockedBy === 'cost')
    return { why: words.why, next: COST_LEFT_SHORT, vars: { ...words.vars, remaining: dollars(cost.remainingMinorUsd), estimate: dollars(cost.nextRoundEstimateMinorUsd) } };
  return words;
}

const NOT_RESUMABLE = '缩小照片范围，或调整目标后重新委托。';
export const COST_LEFT_SHORT = '剩下的 {remaining} 放不下下一轮（约需 {estimate}），这个任务不能接着做：点“调整照片范围”把目标放回输入框，缩小照片范围后重新委托，新任务从 $0.00 算起。';

function explainStopOnly(task: ExplainedTask, resumable: boolean): StopWords | null {
  const resume = resumable ? '点“继续”，从停下的地方接着做。' : NOT_RESUMABLE;
  if ((task.state === 'review_ready' || task.state === 'stale') && task.drafts) return SETTLED_WORDS[task.drafts];
  switch (task.state) {
    case 'review_ready':
      return { why: '草案已准备好。', next: '在下面审核草案，采纳你认可的部分，或丢弃它。' };
    case 'stale':
      return { why: '草案完成后项目又改过了。', next: '先重新比较基线，再决定采纳哪些照片。' };
    case 'needs_input':
      return { why: 'Tamsel AI 在等你的答复。', next: '在下面的输入框写下答复并发送。' };
    case 'cancelled':
      return task.hasDrafts
        ? { why: '你取消了这个任务；已有草案保留供审核。', next: '在下面审核草案，或需要时重新委托。' }
        : { why: '你取消了这个任务，它没有留下草案。', next: '需要时重新委托。' };
    case 'interrupted':
      return { why: '应用关闭时任务被中断了。', next: resume };
    case 'paused':
    case 'failed':
      break;
    default:
      return null;
  }
  const code = reasonCode(task.reason);
  if (code === 'MODEL_UNAVAILABLE') {
    const status = /\b(\d{3})\b/.exec(task.reason);
    if (status?.[1] === '429' && task.ownKey)
      return { why: MODEL_RATE_LIMITED, next: '稍等片刻后点“再试一次”；一再出现时请在服务商那里查看额度和速率限制。' };
    const next = task.state === 'failed' ? '点“再试一次”重新委托同一个目标；一再出错时请检查模型服务。' : '稍后重新委托；一再出错时请检查模型服务。';
    if (task.reason.includes(MODEL_TIMED_OUT)) return { why: MODEL_SILENT, next };
    // the engine tried a failing round again: said when more than one round failed
    const rounds = readModelFailure(task.modelFailure)?.failedRounds ?? 1;
    if (status && rounds > 1) return { why: MODEL_FAILED_ROUNDS_NOT_BUDGET, next, vars: { status: status[1], rounds } };
    return status
      ? { why: '模型服务出错（HTTP {status}），没有给出回答。这不是你的额度问题。', next, vars: { status: status[1] } }
      : { why: '模型服务没有给出可用的回答。这不是你的额度问题。', next };
  }
  if (code === 'DRAFT_MISSING') return { why: '模型说做好了草案，但没有保存任何草案。', next: '重新委托；可以在目标里给草案起一个新标题。' };
  if (code === 'AI_RESULT_UNKNOWN') return { why: '服务的回答未能确认。', next: '稍后核对结果，不要重复委托。' };
  if (code === 'PERMISSION_DENIED' || code === 'VALIDATION_ERROR')
    return { why: '模型的请求超出了这个任务的范围，任务已停下。', next: '重新委托；一再出现时请换一个模型。' };
  if (code === 'RECOVERY_ERROR' || code === 'MEMORY_SCOPE_CHANGED' || code === 'MEMORY_SCOPE_LIMIT')
    return { why: '账户、服务或记忆已改变，任务不能接着做。', next: '重新委托。' };
  if (task.reason === MEMORY_PAUSE_REASON)
    return { why: '记忆在任务进行中调整过：这个任务基于旧的记忆，不能接着做；它已有的草案保留。', next: '点“调整照片范围”把目标放回输入框，基于当前记忆重新委托。' };
  const issue = task.budgetIssue;
  const cost = readCost(task.cost);
  const failure = readModelFailure(task.modelFailure);
  if (task.state === 'paused' && issue && failure) return failureThenBudget(task, failure, issue, cost, resumable);
  if (issue?.kind === 'cost' && cost) return costStopWords(issue, cost);
  if (issue) {
    const why = BUDGET_WORDS[issue.kind] ?? '这次任务的额度用完了。';
    if (issue.kind === 'time') return { why, next: resumable ? '点“延长时间并继续”。' : resume };
    return { why, next: resume };
  }
  if (task.reason.startsWith('用户暂停')) return { why: '你暂停了这个任务。', next: resume };
  if (stoppedWaitingForModel(task)) {
    const w = readModelWait(task.modelWait);
    const next = resumable ? '点“再试一次”，这一轮重新请求模型；一再出现时请检查模型服务。' : '稍后重新委托；一再出错时请检查模型服务。';
    return w?.timedOut
      ? { why: '模型在 {seconds} 秒内没有回应，这一轮已放弃，没有执行任何工具。这不是照片范围的问题。', next, vars: { seconds: seconds(w.waitedMs) } }
      : { why: '模型在这一轮的时限内没有回应，这一轮已放弃，没有执行任何工具。这不是照片范围的问题。', next };
  }
  if (task.state === 'paused') return { why: '任务已暂停。', next: resume };
  return { why: '任务出错停下了。', next: '重新委托；一再出错时请检查模型服务。' };
}

export const MODEL_FAILED_ROUND = '模型服务出错（HTTP {status}），这一轮没有给出回答。';
export const MODEL_FAILED_ROUNDS = '模型服务连续 {rounds} 轮出错（HTTP {status}），都没有给出回答。';
export const MODEL_FAILED_ROUNDS_NOT_BUDGET = '模型服务连续 {rounds} 轮出错（HTTP {status}），都没有给出回答。这不是你的额度问题。';
export const MODEL_UNUSABLE_ROUND = '模型服务这一轮没有给出可用的回答。';
export const MODEL_UNUSABLE_ROUNDS = '模型服务连续 {rounds} 轮没有给出可用的回答。';
export const MODEL_RATE_LIMITED = '模型服务拒绝了请求（HTTP 429）：这是你自己的密钥在服务商那里的速率限制或额度。';
export const FAILED_ROUNDS_HELD = '没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 {limit} 已用 {used}，下一轮约需 {estimate}，只剩 {remaining}，任务因此停下。';
export const FAILED_NEXT_QUALITY = '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起（要给每一轮更多余地，先在 AI 设置里打开“质量优先”，上限提高到 $1.00）；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。';
export const FAILED_NEXT = '点“再试一次”用同一个目标和照片范围重新委托，新任务从 $0.00 算起；或点“调整照片范围”缩小范围后重新委托。一再出错时请检查模型服务。';
export const FAILED_NEXT_RESUME = '点“继续”从停下的地方接着做，或点“再试一次”用同一个目标重新委托。一再出错时请检查模型服务。';
export const FAILED_NEXT_MORE_TIME = '点“延长时间并继续”，或点“再试一次”用同一个目标重新委托。一再出错时请检查模型服务。';

/**
 * A budget stop met right after the model service failed: the failure first (it is why the rounds
 * went unanswered and their reservations are held), then what that left of the budget, then every
 * way on: trying again as a new task, "quality first" where the ceiling is the limit, a narrower
 * scope, or going on where the stop allows it.
 */
function failureThenBudget(task: ExplainedTask, failure: ModelFailure, issue: BudgetIssue, cost: TaskCost | null, resumable: boolean): StopWords {
  const status = /\b(\d{3})\b/.exec(failure.message)?.[1];
  const several = failure.failedRounds > 1;
  const why = status === '429' && task.ownKey
    ? MODEL_RATE_LIMITED
    : status ? (several ? MODEL_FAILED_ROUNDS : MODEL_FAILED_ROUND) : (several ? MODEL_UNUSABLE_ROUNDS : MODEL_UNUSABLE_ROUND);
  const vars = { ...costStopVars(issue), rounds: failure.failedRounds, status: status ?? '' };
  const money = issue.kind === 'cost' && issue.stage !== 'vision' ? FAILED_ROUNDS_HELD : (BUDGET_WORDS[issue.kind] ?? '这次任务的额度用完了。');
  if (resumable) return { why, money, next: issue.kind === 'time' ? FAILED_NEXT_MORE_TIME : FAILED_NEXT_RESUME, vars };
  const ceiling = cost?.ceilingMinorUsd ?? 100;
  const quality = issue.kind === 'cost' && ceiling < 100 && (task.budget?.maxCostMinorUsd ?? 100) > ceiling;
  return { why, money, next: quality ? FAILED_NEXT_QUALITY : FAILED_NEXT, vars };
}

/** The stop's own figures: the limit that stopped it, what was spent then, what the next step needed and what was left. */
const costStopVars = (issue: BudgetIssue) => ({
  limit: dollars(issue.limit), used: dollars(issue.used), estimate: dollars(issue.requested),
  remaining: dollars(Math.max(0, issue.limit - issue.used)),
});
export const COST_STOP_VISION = '查看照片画面的费用到了上限 {limit}：已用 {used}，这次查看约需 {estimate}，只剩 {remaining}。查看照片的上限固定为 $0.50，“质量优先”不会提高它。';
export const COST_STOP_MODEL = '费用到了上限 {limit}：已用 {used}，下一轮约需 {estimate}，只剩 {remaining}。';
export const COST_STOP_SPENT = '费用到了上限 {limit}：这一轮结算后已用 {used}。';

/**
 * A cost stop: it never resumes (the task's usage stays what it was), so the next step is what lets
 * a new task fit: fewer photos or images, or, for the model's rounds, "quality first".
 */
function costStopWords(issue: BudgetIssue, cost: TaskCost): StopWords {
  const vars = costStopVars(issue);
  const why = issue.requested === 0 ? COST_STOP_SPENT : COST_STOP_MODEL;
  if (issue.stage === 'vision') return { why: COST_STOP_VISION, next: COST_NEXT_VISION, vars };
  if (cost.ceilingMinorUsd < 100 && issue.limit < 100) return { why, next: COST_NEXT_QUALITY, vars };
  return { why, next: COST_NEXT_FEWER, vars };
}
export const COST_NEXT_VISION = '这个任务不能接着做：点“调整照片范围”把目标放回输入框，缩小照片范围或调低图像额度后重新委托，新任务从 $0.00 算起。';
export const COST_NEXT_QUALITY = '这个任务不能接着做：点“调整照片范围”把目标放回输入框，在 AI 设置里打开“质量优先”（上限提高到 $1.00），或缩小照片范围后重新委托。';
export const COST_NEXT_FEWER = '这个任务不能接着做：点“调整照片范围”把目标放回输入框，缩小照片范围或调整目标后重新委托。';

/** What a task spent against its budget, as the drawer's line shows it. */
export interface Spent {
  rounds: number;
  maxRounds: number;
  tools: number;
  maxTools: number;
  tokens: number;
  maxTokens: number;
  cost: string;
  maxCost: string;
}

export const dollars = (minor: number) => `$${(minor / 100).toFixed(2)}`;

export function spent(task: { budget: Budget; usage: { modelTurns: number; toolCalls: number; inputEstimate?: number; outputEstimate?: number; costMinorUsd?: number } }): Spent {
  const u = task.usage;
  return {
    rounds: u.modelTurns,
    maxRounds: task.budget.maxModelTurns,
    tools: u.toolCalls,
    maxTools: task.budget.maxToolCalls,
    tokens: (u.inputEstimate ?? 0) + (u.outputEstimate ?? 0),
    maxTokens: task.budget.maxTotalTokens,
    cost: dollars(u.costMinorUsd ?? 0),
    maxCost: dollars(task.budget.maxCostMinorUsd),
  };
}
export const SPENT = '已用 {rounds}/{maxRounds} 回合 · {tools}/{maxTools} 次工具 · {tokens}/{maxTokens} token · 费用 {cost}/{maxCost}';

/** The cost as the drawer tells it: what was spent against the limit in force, and what is only reserved. */
export interface CostLine {
  text: string;
  vars: Record<string, string>;
}

export const BILLED = '已花费 {billed}/{limit}';
export const RESERVED = '另有 {reserved} 预留给进行中或没有确认回答的请求，尚未花费';
/** A stopped task's reservation of a request whose answer never came or was dropped: counted against its budget, never settled. */
export const RESERVED_UNSETTLED = '另有 {reserved} 预留给没有确认回答的请求（等待超时或调用出错的回合，或暂停、取消、应用中断时丢下的回合）：计入这次任务的额度，但没有结算为花费';
export const LIMIT_IN_FORCE = '生效上限 {limit}：预算 {budget}，每个任务的费用上限 {ceiling}';

/** The lines of a task's cost: spent against the limit, the reservation apart, and where the limit comes from. */
export function costLines(task: { state?: string; budget: Budget; cost?: unknown }): CostLine[] {
  const cost = readCost(task.cost);
  if (!cost) return [];
  const limit = dollars(cost.limitMinorUsd);
  const out: CostLine[] = [{ text: BILLED, vars: { billed: dollars(cost.billedMinorUsd), limit } }];
  const live = task.state === undefined || LIVE_STATES.has(task.state);
  if (cost.reservedMinorUsd > 0) out.push({ text: live ? RESERVED : RESERVED_UNSETTLED, vars: { reserved: dollars(cost.reservedMinorUsd) } });
  if (cost.limitMinorUsd < task.budget.maxCostMinorUsd)
    out.push({ text: LIMIT_IN_FORCE, vars: { limit, budget: dollars(task.budget.maxCostMinorUsd), ceiling: dollars(cost.ceilingMinorUsd) } });
  return out;
}

/** The images a task sent to a model against its image quota; null for a task without a quota. */
export const IMAGES_USED = '已用图像 {images}/{maxImages} 张';
export function imagesUsed(task: { budget: Budget; usage: { cloudImages?: number } }): Record<string, number> | null {
  return task.budget.maxCloudImages > 0 ? { images: task.usage.cloudImages ?? 0, maxImages: task.budget.maxCloudImages } : null;
}

/** The rounds, tools and tokens of a task whose cost is told apart. */
export const SPENT_WORK = '已用 {rounds}/{maxRounds} 回合 · {tools}/{maxTools} 次工具 · {tokens}/{maxTokens} token';

/** The "quality first" setting as the core answers it. */
export interface QualitySetting {
  qualityFirst: boolean;
  costCeilingMinorUsd: number;
}
export function readQualitySetting(v: unknown): QualitySetting | null {
  const s = v as { qualityFirst?: unknown; costCeilingMinorUsd?: unknown } | null;
  return s && typeof s.qualityFirst === 'boolean' && whole(s.costCeilingMinorUsd) ? { qualityFirst: s.qualityFirst, costCeilingMinorUsd: s.costCeilingMinorUsd } : null;
}
export const QUALITY_FIRST_EFFECT =
  '打开后，每个任务的费用上限从 $0.50 提高到 $1.00（不超过任务自己的预算），之后的每一轮都按它计算，正在进行的任务也一样。现在的上限：{ceiling}。';

/**
 * A task the model failed is tried again, as a new task over the same goal and scope: failed by the
 * model service, or paused on its budget right after its latest round's call failed.
 */
export const mayRetry = (task: { state: string; reason: string; budgetIssue?: BudgetIssue | null; modelFailure?: unknown }) =>
  (task.state === 'failed' && reasonCode(task.reason) === 'MODEL_UNAVAILABLE') || stoppedAfterModelFailure(task);

// ---- the estimate before a task starts ----

/** The core's estimate of whether a task about to start can finish within its limits. */
export interface StartEstimate {
  photos: number;
  rounds: { round: number; inputTokens: number; reservedMinorUsd: number }[];
  maxContextTokens: number;
  ceilingMinorUsd: number;
  limitMinorUsd: number;
  /** Every round passes by its own request: false, the task cannot finish whatever the service bills. */
  fits: boolean;
  blockedBy: string | null;
  blockedRound: number | null;
  /** It also fits with every round billed as estimated (one token per request byte). */
  fitsAsEstimated: boolean;
  stopsRound: number | null;
  fitsWithQualityFirst: boolean;
  fittingPhotos: number;
}

export function readEstimate(v: unknown): StartEstimate | null {
  const e = v as Record<string, unknown> | null;
  if (typeof e !== 'object' || e === null || !Array.isArray(e.rounds)) return null;
  const counts = ['photos', 'maxContextTokens', 'ceilingMinorUsd', 'limitMinorUsd', 'fittingPhotos'] as const;
  if (!counts.every((k) => whole(e[k])) || ![e.fits, e.fitsAsEstimated, e.fitsWithQualityFirst].every((b) => typeof b === 'boolean')) return null;
  const rounds = e.rounds.filter((r): r is StartEstimate['rounds'][number] => whole(r?.round) && whole(r?.inputTokens) && whole(r?.reservedMinorUsd));
  return {
    ...(e as unknown as StartEstimate),
    rounds,
    blockedBy: typeof e.blockedBy === 'string' ? e.blockedBy : null,
    blockedRound: whole(e.blockedRound) ? e.blockedRound : null,
    stopsRound: whole(e.stopsRound) ? e.stopsRound : null,
  };
}

export const ESTIMATE_CONTEXT = '按估算，这次任务读完 {photos} 张照片后，第 {round} 轮的请求约 {tokens} token，超过上下文上限 {max}：任务开始后会在那里停下。';
export const ESTIMATE_COST = '按估算，这次任务读完 {photos} 张照片，到第 {round} 轮时费用会超过生效上限 {limit}：任务开始后会在那里停下。';
export const ESTIMATE_OTHER = '按估算，这次任务读完 {photos} 张照片，会在第 {round} 轮用完这次任务的额度：任务开始后会在那里停下。';
export const ESTIMATE_BILLED = '按估算（每个请求字节算一个 token），这次任务读完 {photos} 张照片，到第 {round} 轮时已花费的加上这一轮的预留会超过生效上限 {limit}，任务可能在那里停下；服务商实际计的 token 往往更少。';
export const FIT_FEWER = '要在上限内完成，请把照片范围缩小到 {fit} 张以内。';
export const FIT_QUALITY = '也可以在 AI 设置里打开“质量优先”，上限提高到 $1.00。';
export const FIT_QUALITY_ONLY = '在 AI 设置里打开“质量优先”，上限提高到 $1.00 后就能完成。';
export const FIT_NONE = '缩小照片范围或改写目标后再发送。';

/** What the drawer says before the start of a task that cannot finish within its limits; null when it fits. */
export function estimateWords(e: StartEstimate | null): CostLine[] | null {
  if (!e || (e.fits && e.fitsAsEstimated)) return null;
  const round = (e.fits ? e.stopsRound : e.blockedRound) ?? e.rounds.length;
  const blocked = e.rounds.find((r) => r.round === round);
  const vars = {
    photos: String(e.photos), round: String(round), tokens: String(blocked?.inputTokens ?? 0),
    max: String(e.maxContextTokens), limit: dollars(e.limitMinorUsd),
  };
  const why = e.fits ? ESTIMATE_BILLED : e.blockedBy === 'context' ? ESTIMATE_CONTEXT : e.blockedBy === 'cost' ? ESTIMATE_COST : ESTIMATE_OTHER;
  const lines: CostLine[] = [{ text: why, vars }];
  const quality = e.fitsWithQualityFirst && e.ceilingMinorUsd < 100;
  if (e.fittingPhotos > 0 && e.fittingPhotos < e.photos) {
    lines.push({ text: FIT_FEWER, vars: { fit: String(e.fittingPhotos) } });
    if (quality) lines.push({ text: FIT_QUALITY, vars: {} });
  } else if (quality) {
    lines.push({ text: FIT_QUALITY_ONLY, vars: {} });
  } else if (!e.fits) {
    lines.push({ text: FIT_NONE, vars: {} });
  }
  return lines;
}
