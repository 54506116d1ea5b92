/**
 * What the sharing window and the subscription page read from the core's answers: the sharing
 * status of a project, the request of "share_project", and the plans and figures of the cloud's
 * pass-through answers, whose content the cloud defines (read defensively, shown as text).
 */

export type Authority = 'local' | 'local-promoting' | 'shared';

export interface SharingStatus {
  authority: Authority;
  projectId: string;
  promotionId: string | null;
  state: string | null;
  /** The stored review link, once the cloud registered the promotion. */
  reviewLink: string | null;
  /** The service and review origins the promotion is bound to. */
  serviceUrl: string | null;
  reviewUrl: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const member = (v: unknown, key: string): unknown =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>)[key] : undefined;

/** The sharing status reply; an answer of another shape is refused. */
export function readSharingStatus(v: unknown): SharingStatus {
  const authority = member(v, 'authority');
  const projectId = text(member(v, 'project_id'));
  if ((authority !== 'local' && authority !== 'local-promoting' && authority !== 'shared') || projectId === null)
    throw new Error('not a sharing status');
  const remote = member(v, 'remote');
  const binding = member(remote, 'binding');
  return {
    authority,
    projectId,
    promotionId: text(member(v, 'promotionId')),
    state: text(member(v, 'state')),
    reviewLink: text(member(remote, 'webUrl')),
    serviceUrl: text(member(binding, 'baseUrl')),
    reviewUrl: text(member(binding, 'webUrl')),
  };
}

const STATUS = {
  shared: '已共享：云端持有写入权威',
  local: '本地项目，尚未共享',
  pending: '迁移已开始，项目已冻结',
  uploading: '正在上传预览，项目已冻结',
  verifying: '等待云端确认，项目已冻结',
};
/** Every sentence `statusSentence` gives (the dictionaries translate each). */
export const STATUS_SENTENCES = Object.values(STATUS);

/** The sentence naming where a promotion stands. */
export function statusSentence(s: SharingStatus): string {
  if (s.authority === 'shared') return STATUS.shared;
  if (s.authority === 'local') return STATUS.local;
  if (s.state === 'pending') return STATUS.pending;
  if (s.state === 'uploading') return STATUS.uploading;
  return STATUS.verifying;
}

export type ShareAction = 'resume' | 'abort';

/** The request of "share_project"; the service address is sent exactly as typed. */
export function shareRequest(
  projectId: string,
  expectedRevision: number,
  baseUrl: string,
  webUrl: string,
  action: ShareAction,
  previewUploadAuthorized: boolean,
): Record<string, unknown> {
  return { projectId, expectedRevision, baseUrl, webUrl, action, previewUploadAuthorized };
}

/** Which actions the window offers: "resume" until shared, "abort" only while frozen. */
export function actionsFor(s: SharingStatus): { resume: boolean; abort: boolean; review: boolean } {
  return { resume: s.authority !== 'shared', abort: s.authority === 'local-promoting', review: s.authority === 'shared' };
}

export interface Plan {
  id: string;
  name: string;
  price: string;
}

/** The plans of the catalog: entries of `plans` (or the answer itself as a list) with a text id. */
export function catalogPlans(catalog: unknown): Plan[] {
  const list = Array.isArray(catalog) ? catalog : member(catalog, 'plans');
  if (!Array.isArray(list)) return [];
  const plans: Plan[] = [];
  for (const p of list) {
    const id = text(member(p, 'priceId')) ?? text(member(p, 'id'));
    if (id === null) continue;
    plans.push({ id, name: text(member(p, 'name')) ?? id, price: scalar(member(p, 'price')) ?? '' });
  }
  return plans;
}

function scalar(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return null;
}

/** Name and value of each plain member of an overview or statistics answer, in its order. */
export function figureRows(answer: unknown): [string, string][] {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return [];
  const rows: [string, string][] = [];
  for (const [k, v] of Object.entries(answer as Record<string, unknown>)) {
    const s = scalar(v);
    if (s !== null) rows.push([k, s]);
  }
  return rows;
}

/** The texts of the author memories (elements as the review service sends them). */
export function memoryTexts(memories: unknown): string[] {
  if (!Array.isArray(memories)) return [];
  return memories.map((m) => text(member(m, 'text')) ?? text(m) ?? JSON.stringify(m));
}
