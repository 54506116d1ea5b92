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
