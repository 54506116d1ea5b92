// Whether the workspace goes on in the same page when the core answers again after it had gone (a
// new start in the browser mode): the grid and the sequence keep what they show and the keys typed
// meanwhile; the board, a dialog and the assistant's drawer read what they show as they open (the
// drawer's run streams were the earlier start's), so with one of them open the page starts afresh.
import type { WorkspaceState } from './state';

export function goesOnInPlace(state: Pick<WorkspaceState, 'view' | 'aiOpen'>, dialogOpen: boolean): boolean {
  return state.view !== 'canvas' && !state.aiOpen && !dialogOpen;
}
