import { useCallback, useState } from 'react';
import type { Translate } from '../i18n/dictionaries';
import { describeFailure } from '../app/failure';

/** One action at a time: `busy` while it runs, and the failure's text when it failed. */
export function useRun(t: Translate) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = useCallback(
    async (work: () => Promise<unknown>) => {
      setBusy(true);
      setFailure(null);
      try {
        await work();
      } catch (e) {
        setFailure(describeFailure(e, t));
      } finally {
        setBusy(false);
      }
    },
    [t],
  );
  return { busy, failure, setFailure, run };
}
