import { useEffect, useRef } from 'react';
import { useApp } from '../app/context';

/**
 * Reads a board or publication again when another tab of the page made a newer revision of it (at
 * once), and when the page comes back into view (another window, which shares no storage with this
 * one, may have changed it meanwhile).
 */
export function useFollow(targetId: string, shown: number | null, readAgain: () => void): void {
  const { client } = useApp();
  const revision = useRef(shown);
  revision.current = shown;
  const read = useRef(readAgain);
  read.current = readAgain;
  useEffect(() => {
    const stop = client.tabs.follow((id, made) => {
      if (id === targetId && (revision.current === null || made > revision.current)) read.current();
    });
    const back = () => {
      if (document.visibilityState === 'visible') read.current();
    };
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', back);
    return () => {
      stop();
      window.removeEventListener('focus', back);
      document.removeEventListener('visibilitychange', back);
    };
  }, [client, targetId]);
}
