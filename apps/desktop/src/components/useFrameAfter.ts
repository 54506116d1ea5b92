import { useEffect, useState } from 'react';

/**
 * `value`, changed a frame after it changes: the part drawn from it shows in the frame after the one
 * that shows the rest of the change. WebKit drawing without compositing paints one rectangle around
 * everything a frame changed, so a key that changes two grid tiles and the inspector beside them
 * paints all that lies between; drawn in two frames, each paints its own part, and the tiles show first.
 */
export function useFrameAfter<T>(value: T): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    if (Object.is(shown, value)) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // the frame's callbacks run before it is drawn, a task after them once it was
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setShown(() => value), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [value, shown]);
  return shown;
}
