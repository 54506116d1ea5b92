import { type ReactNode, useRef, useState } from 'react';
import { listWindow } from '../memory/panel';
import { useElementSize } from './useElementSize';

/** A scrolling list of fixed-height rows that draws only the rows in view (and a few more). */
export function VirtualRows<T>(props: {
  items: readonly T[];
  rowHeight: number;
  className?: string;
  testId?: string;
  keyOf: (item: T) => string | number;
  render: (item: T) => ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const size = useElementSize(ref, { width: 400, height: 400 });
  const [top, setTop] = useState(0);
  const w = listWindow(props.items.length, props.rowHeight, top, size.height);
  return (
    <div ref={ref} className={props.className ? `virtual-rows ${props.className}` : 'virtual-rows'} data-testid={props.testId}
      onScroll={(e) => setTop((e.target as HTMLDivElement).scrollTop)}>
      <div style={{ height: w.before }} />
      {props.items.slice(w.first, w.end).map((item) => (
        <div key={props.keyOf(item)} className="virtual-row" style={{ height: props.rowHeight }}>{props.render(item)}</div>
      ))}
      <div style={{ height: w.after }} />
    </div>
  );
}
