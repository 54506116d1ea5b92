// Failures as the interface sees them, and the sentence shown to the photographer for each.

/** The error value of the core as the client reads it; further members are ignored. */
export interface CoreError {
  code: string;
  message: string;
  retriable: boolean;
  currentRevision?: number;
}

export function isCoreError(value: unknown): value is CoreError {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string' && typeof v.retriable === 'boolean';
}

export const DEFAULT_FALLBACK = '操作未完成，请重试。';

/** Shown when the page can no longer reach the core (it stopped); the page retries by itself. */
export const CORE_GONE = 'Halvesta 已停止运行，页面会在它恢复后自动重新连接。';

/**
 * Shown in the browser mode by a page that never got its page key (its start stopped as it loaded):
 * it can find no later start, and keeps what was typed while it stays open.
 */
export const PAGE_KEYLESS =
  '此页没有拿到 Halvesta 的页面密钥，找不到它的下一次启动：请打开 Halvesta 启动时打印的地址。此页已输入的内容在它打开期间保留。';

/**
 * Shown in the browser mode when a program other than Halvesta took the page over (a service worker
 * of its origin): the page sends nothing through it from then on, and carries what was typed to the
 * next start's own address once that start answers.
 */
export const PAGE_TAKEN =
  '此页已被 Halvesta 以外的程序接管，此后不经它发送任何内容。要带上此页已输入的内容，请保持此页打开并启动 Halvesta：它应答后，此页会带着这些内容（已加密，只有 Halvesta 的页面能读取）转到它这次打印的地址。在新标签页中打开那个地址则带不过去。';

/** Shown while the core is there but does not answer; what was typed is kept and saved once it does. */
export const CORE_SILENT = 'Halvesta 没有响应，正在等待它恢复；已输入的选片会保留，恢复后保存。';

/** What the core says when the machine has no keyring: shown as it came, although its code has a fixed sentence. */
export const NO_KEYRING = '本机没有系统钥匙串（Secret Service），需要一个钥匙串才能保存登录信息和 API 密钥。';
const PASSED_MESSAGES: ReadonlySet<string> = new Set([NO_KEYRING]);

/** Fixed sentences by error code; the UI translates them through the dictionary key of the same text. */
export const CODE_SENTENCES: Readonly<Record<string, string>> = {
  DATABASE: '无法保存更改，请重试。',
  INTERNAL: '服务暂时不可用，请稍后重试。',
  CLOUD_PROTOCOL: '暂时无法连接，请稍后重试。',
  CLOUD_CONFIG: '服务暂时不可用，请稍后重试。',
  CONFIG_INVALID: '服务暂时不可用，请稍后重试。',
  AUTH_REQUIRED: '请先登录。',
  UNAUTHORIZED: '请先登录。',
  KEYCHAIN_ERROR: '无法读取登录信息，请重新登录。',
  NOT_IMPLEMENTED: '此功能暂不可用。',
  CORE_GONE,
};

const TECHNICAL_WORDS =
  /\b(?:sqlite|postgresql|schema|json|stack|panic|fixture|mock|provider|api key|base url|sqlx|http\s*\d{3})\b/i;
const TECHNICAL_TEXTS = ['check constraint', 'foreign key', '原生验收', '测试素材', '验证离线导入', '幂等', '契约', '反序列化', '事务回滚'];

/** True when a message talks about the machinery rather than the photographer's work. */
export function isTechnical(message: string): boolean {
  if (TECHNICAL_WORDS.test(message)) return true;
  const lower = message.toLowerCase();
  return TECHNICAL_TEXTS.some((t) => lower.includes(t));
}

/** What is known of a failure before it is put into words. */
export interface FailureFacts {
  code?: string;
  message: string;
  /** The reply came back but did not have the expected shape. */
  fromCheck?: boolean;
}

export function userSentence(f: FailureFacts, fallback: string = DEFAULT_FALLBACK): string {
  if (PASSED_MESSAGES.has(f.message)) return f.message;
  if (f.code !== undefined && Object.prototype.hasOwnProperty.call(CODE_SENTENCES, f.code)) return CODE_SENTENCES[f.code];
  if (f.fromCheck || f.message.trim() === '' || isTechnical(f.message)) return fallback;
  return f.message;
}

/** A failed operation: `message` is already the sentence for the user. */
export class ClientFailure extends Error {
  readonly code?: string;
  readonly currentRevision?: number;
  readonly fromCheck: boolean;

  constructor(message: string, opts: { code?: string; currentRevision?: number; fromCheck?: boolean } = {}) {
    super(message);
    this.name = 'ClientFailure';
    this.code = opts.code;
    this.currentRevision = opts.currentRevision;
    this.fromCheck = opts.fromCheck ?? false;
  }
}

/** A reply that did not match the record it should be. */
export class ReplyMismatch extends Error {
  constructor(readonly path: string, readonly expected: string) {
    super(`reply mismatch at ${path}: expected ${expected}`);
    this.name = 'ReplyMismatch';
  }
}

/** The facts of a rejection or thrown value. */
export function factsOf(reason: unknown): FailureFacts {
  if (reason instanceof ClientFailure) return { code: reason.code, message: reason.message, fromCheck: reason.fromCheck };
  if (reason instanceof ReplyMismatch) return { message: reason.message, fromCheck: true };
  if (isCoreError(reason)) return { code: reason.code, message: reason.message };
  if (typeof reason === 'string') return { message: reason };
  if (reason instanceof Error) return { message: reason.message };
  return { message: '' };
}

/** Turns any rejection into a `ClientFailure` with the user sentence. */
export function toFailure(reason: unknown, fallback: string = DEFAULT_FALLBACK): ClientFailure {
  if (reason instanceof ClientFailure) return reason;
  const facts = factsOf(reason);
  const currentRevision =
    isCoreError(reason) && typeof reason.currentRevision === 'number' ? reason.currentRevision : undefined;
  return new ClientFailure(userSentence(facts, fallback), { code: facts.code, currentRevision, fromCheck: facts.fromCheck });
}
