import { useEffect, useRef } from 'react';
import type { ImportJob } from '../api/check';
import { useApp } from '../app/context';

/**
 * Follows an import job: reads it at once, then every `interval` ms while it runs. `onRead` gets each
 * answer, `onFailure` a read that failed (which ends the following). Nothing is reported once the job
 * id changes or the screen goes.
 */
export function useImportJob(
  jobId: string | null,
  interval: number,
  onRead: (job: ImportJob) => void,
  onFailure: (reason: unknown) => void,
): void {
  const { client } = useApp();
  const handlers = useRef({ onRead, onFailure });
  handlers.current = { onRead, onFailure };

  useEffect(() => {
    if (jobId === null) return;
    let live = true;
    let timer = 0;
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
      if (next.status === 'running') timer = window.setTimeout(read, interval);
    };
    void read();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [client, jobId, interval]);
}
