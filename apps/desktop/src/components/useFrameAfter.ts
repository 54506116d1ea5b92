import { useEffect, useState } from 'react';

/** A key this soon after the one before is part of a burst (keys typed, held or queued faster than the page draws). */
export const BURST_MS = 120;

/** When the page's last two key presses came (ms, the page's clock). */
export interface KeyTimes {
  before: number;
  last: number;
}

const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock']);
const keyTimes: KeyTimes = { before: -Infinity, last: -Infinity };
// What waits for a burst to be over is shown at once when the pointer goes down: a click acts on
// what the page shows, and what it shows is then up to date.
const waiting = new Set<() => void>();
if (typeof window !== 'undefined') {
  window.addEventListener(
    'keydown',
    (e) => {
      // a modifier held for a shortcut is not a key of its own
      if (MODIFIERS.has(e.key)) return;
      keyTimes.before = keyTimes.last;
      keyTimes.last = performance.now();
    },
    { capture: true },
  );
  window.addEventListener('pointerdown', () => [...waiting].forEach((show) => show()), { capture: true });
}

/**
 * When a change of what `useFrameAfter` follows is shown: in the frame after the one that shows the
 * rest of it, or, while keys come in a burst, once no key has come for BURST_MS (drawn once for the
 * burst). A key at a photographer's pace, and what its answer changes, are drawn a frame after.
 */
export function showAfter(keys: KeyTimes, now: number): 'frame' | 'stillness' {
  return keys.last - keys.before < BURST_MS && now - keys.last < BURST_MS ? 'stillness' : 'frame';
}

/**
 * `value`, changed a frame after it changes: the part drawn from it shows in the frame after the one
 * that shows the rest of the change. WebKit drawing without compositing paints one rectangle around
 * everything a frame changed, so a key that changes two grid tiles and the inspector beside them
 * paints all that lies between; drawn in two frames, each paints its own part, and the tiles show first.
 * Within a burst of keys it is drawn once, when the burst is over: the keys of a burst are then
 * drawn tile by tile, at the pace of the tiles alone.
 */
export function useFrameAfter<T>(value: T): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    if (Object.is(shown, value)) return;
    const when = showAfter(keyTimes, performance.now());
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    if (when === 'stillness') {
      const show = () => {
        waiting.delete(show);
        clearTimeout(timer);
        setShown(() => value);
      };
      waiting.add(show);
      timer = setTimeout(show, BURST_MS);
      return () => {
        waiting.delete(show);
        clearTimeout(timer);
      };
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
  }, [value, shown]);
  return shown;
}
