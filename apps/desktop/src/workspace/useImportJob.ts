import { useEffect, useRef } from 'react';
import type { ImportJob } from '../api/check';
import { useApp } from '../app/context';

export const IMPORTED_EVERY_MS = 1000;

/**
 * Follows an import job: reads it at once, then every `interval` ms while it runs. `onRead` gets each
 * answer, `onFailure` a read that failed (which ends the following), `onImported` that photos were
 * imported since it was last called (at most once a second while the job runs). Nothing is reported once the job
 * id changes or the screen goes.
 */
export function useImportJob(
  jobId: string | null,
  interval: number,
  onRead: (job: ImportJob) => void,
  onFailure: (reason: unknown) => void,
  onImported?: () => void,
): void {
  const { client } = useApp();
  const handlers = useRef({ onRead, onFailure, onImported });
  handlers.current = { onRead, onFailure, onImported };

  useEffect(() => {
    if (jobId === null) return;
    let live = true;
    let timer = 0;
    // while the job runs, the photos it brought in so far are shown: at most once a second
    let shown = 0;
    let shownAt = 0;
    const read = async () => {
      let next: ImportJob;
      try {
        next = await client.projects.importJob(jobId);
      } catch (e) {
        if (live) handlers.current.onFailure(e);
        return;
      }
      if (!live) return;
      handlers.current.onRead(next);
      if (next.status === 'running' && next.imported > shown && Date.now() - shownAt >= IMPORTED_EVERY_MS) {
        shown = next.imported;
        shownAt = Date.now();
        handlers.current.onImported?.();
      }
      if (next.status === 'running') timer = window.setTimeout(read, interval);
    };
    void read();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [client, jobId, interval]);
}
