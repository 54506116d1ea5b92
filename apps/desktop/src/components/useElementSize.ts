import { type RefObject, useLayoutEffect, useState } from 'react';

/** The client size of an element, measured before paint and again whenever it is resized. */
export function useElementSize(ref: RefObject<HTMLElement | null>, initial = { width: 800, height: 600 }) {
  const [size, setSize] = useState(initial);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () =>
      setSize((s) => (s.width === el.clientWidth && s.height === el.clientHeight ? s : { width: el.clientWidth, height: el.clientHeight }));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}
