import { useEffect, useRef, useState } from 'react';

/** A change this soon after the one before is part of a burst (keys typed or held faster than the page draws). */
export const BURST_MS = 120;

/**
 * When a change of what `useFrameAfter` follows is shown: in the frame after the one that shows the
 * rest of it, or, within a burst, once the burst has been still for BURST_MS (drawn once for the burst).
 */
export function showAfter(previousChangeAt: number, now: number): 'frame' | 'stillness' {
  return now - previousChangeAt < BURST_MS ? 'stillness' : 'frame';
}

/**
 * `value`, changed a frame after it changes: the part drawn from it shows in the frame after the one
 * that shows the rest of the change. WebKit drawing without compositing paints one rectangle around
 * everything a frame changed, so a key that changes two grid tiles and the inspector beside them
 * paints all that lies between; drawn in two frames, each paints its own part, and the tiles show first.
 * Within a burst of changes it is drawn once, when the burst is over: the keys of a burst are then
 * drawn tile by tile, at the pace of the tiles alone.
 */
export function useFrameAfter<T>(value: T, now: () => number = () => performance.now()): T {
  const [shown, setShown] = useState(value);
  const changedAt = useRef(-Infinity);
  useEffect(() => {
    if (Object.is(shown, value)) return;
    const at = now();
    const when = showAfter(changedAt.current, at);
    changedAt.current = at;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    if (when === 'stillness') {
      timer = setTimeout(() => setShown(() => value), BURST_MS);
    } else {
      // the frame's callbacks run before it is drawn, a task after them once it was
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => setShown(() => value), 0);
      });
    }
    return () => {
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [value, shown]); // eslint-disable-line react-hooks/exhaustive-deps
  return shown;
}
