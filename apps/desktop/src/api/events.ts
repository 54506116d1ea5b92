// How the screens react to the core's events.

/** Whether "project:changed" or "photos:imported" means the cached project lists are out of date. */
export function listIsStale(payload: unknown, lists: { id: string; revision: number }[][]): boolean {
  const p = (typeof payload === 'object' && payload !== null ? payload : {}) as { projectId?: unknown; revision?: unknown };
  if (typeof p.revision !== 'number') return true;
  const cached = lists.flat().find((v) => v.id === p.projectId);
  return !cached || p.revision > cached.revision;
}

/**
 * Listens to `event` until the answer is called (an effect's clean-up), also when that comes before
 * the listening has started.
 */
export function listening(
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>,
  event: string,
  handler: (payload: unknown) => void,
): () => void {
  let unlisten: (() => void) | null = null;
  let gone = false;
  listen(event, handler)
    .then((f) => (gone ? f() : (unlisten = f)))
    .catch(() => {});
  return () => {
    gone = true;
    unlisten?.();
  };
}

/** Whether an event payload concerns the given project. */
export function concerns(payload: unknown, projectId: string): boolean {
  return typeof payload === 'object' && payload !== null && (payload as { projectId?: unknown }).projectId === projectId;
}
