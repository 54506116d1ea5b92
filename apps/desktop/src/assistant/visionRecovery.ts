// What the agent drawer shows of a task's unanswered image analysis: the last known state of the
// request first sent (the task's `visionRecovery`), which may only be queried, never sent again,
// and the outcome of withdrawing a cancelled task's queued request (its `queueCancellation`).

export interface VisionRecoveryView {
  state: string;
  images: number;
}

export const QUERY_LABEL = '查询处理结果';

const RECOVERY_TEXTS: Readonly<Record<string, string>> = {
  unknown: '照片分析结果尚未确认，可查询处理结果，不会重复发送照片',
  pending: '服务仍在处理这次照片分析',
  rejected: '服务没有接受这次照片分析',
  expired: '这次照片分析的结果已过期',
  completed: '照片分析结果已找回，可继续本次任务',
};

const CANCELLATION_TEXTS: Readonly<Record<string, string>> = {
  cancelled: '已从服务的排队中撤回照片分析',
  already_sent: '照片分析已交给服务处理，未能撤回',
  unconfirmed: '未能确认照片分析是否已撤回',
};

/** The view of a projection member, or null when it is not one. */
export function readRecovery(value: unknown): VisionRecoveryView | null {
  if (typeof value !== 'object' || value === null) return null;
  const { state, images } = value as { state?: unknown; images?: unknown };
  if (typeof state !== 'string' || typeof images !== 'number' || !Number.isInteger(images) || images < 0) return null;
  return { state, images };
}

/** Shown for a paused or interrupted task with an open request; never for a running one. */
export function showsRecovery(taskState: string, value: unknown): boolean {
  return (taskState === 'paused' || taskState === 'interrupted') && readRecovery(value) !== null;
}

/** The sentence of a request's state ("unknown" for a state this build does not know). */
export function recoveryText(view: VisionRecoveryView): string {
  return RECOVERY_TEXTS[view.state] ?? RECOVERY_TEXTS.unknown;
}

/** Whether the query may be asked again: not once the result was found. */
export function mayQuery(view: VisionRecoveryView): boolean {
  return view.state !== 'completed';
}

/** The withdrawal's sentence for a cancelled task, or null. */
export function cancellationText(taskState: string, value: unknown): string | null {
  if (taskState !== 'cancelled' || typeof value !== 'string') return null;
  return CANCELLATION_TEXTS[value] ?? CANCELLATION_TEXTS.unconfirmed;
}

/** Every fixed sentence, for the dictionaries' check. */
export const VISION_SENTENCES: readonly string[] = [
  QUERY_LABEL,
  '{count} 张照片',
  ...Object.values(RECOVERY_TEXTS),
  ...Object.values(CANCELLATION_TEXTS),
];
