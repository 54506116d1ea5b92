// Where the project's export stands in the workspace, apart from the bar's other dialogs: once its
// place is chosen it steps aside for a line at the bottom right, which stays, beside any dialog
// opened meanwhile, until it is read (its 完成).

/** Not shown, its dialog, its line while it writes (with 停止导出), or its line saying how it ended. */
export type ExportPlace = 'none' | 'dialog' | 'writing' | 'ended';

/**
 * What 导出项目 does from each place: a fresh dialog opens when none shows and over the line of an
 * export that ended; a dialog already open stays, and a writing export keeps its line.
 */
export function askExport(place: ExportPlace): 'open' | 'keep' {
  return place === 'none' || place === 'ended' ? 'open' : 'keep';
}

/** Whether the workspace's keys are held: by any dialog of the bar, and by the export's dialog, never by its line. */
export function keysHeld(dialogOpen: boolean, place: ExportPlace): boolean {
  return dialogOpen || place === 'dialog';
}
