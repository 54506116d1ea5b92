// Which boards a person may edit: an agent's draft and a frozen board open read-only, with the
// sentence the canvas pipeline gives for them; only a draft of an agent task can be adopted.
import type { Board } from '../api/check';

export const READ_ONLY = '此画布暂不可编辑，请先采纳草案或打开可编辑版本';

export interface BoardAccess {
  editable: boolean;
  /** Why the board is read-only, or null. */
  reason: string | null;
  canAdopt: boolean;
  isAgentDraft: boolean;
}

export function boardAccess(board: Pick<Board, 'state' | 'owning_task_id'>): BoardAccess {
  const isAgentDraft = board.owning_task_id !== null;
  const frozen = board.state === 'frozen';
  const editable = !isAgentDraft && !frozen;
  return { editable, reason: editable ? null : READ_ONLY, canAdopt: isAgentDraft && board.state === 'draft', isAgentDraft };
}

/** Why a draft board cannot be adopted yet: its task is not finished under review, as the merge preview also refuses it. */
export const TASK_NOT_ADOPTABLE = '请等待方案生成完成，或重新生成已过期的方案';
const ADOPTABLE_TASK_STATES: ReadonlySet<string> = new Set(['review_ready', 'completed']);

/** The task of a draft board as the agent projection shows it; null while it is unknown. */
export function adoptionHeld(taskState: string | null): string | null {
  if (taskState === null) return null;
  return ADOPTABLE_TASK_STATES.has(taskState) ? null : TASK_NOT_ADOPTABLE;
}
