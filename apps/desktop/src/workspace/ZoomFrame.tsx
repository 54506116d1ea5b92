import { useRef } from 'react';
import { type Zoom, pan } from './zoom';

/** An image fitted to its frame, or at an actual scale of its own pixels and panned by dragging it. */
export function ZoomFrame(props: {
  className: string;
  src: string;
  alt: string;
  zoom: Zoom;
  onZoom: (f: (z: Zoom) => Zoom) => void;
  onError?: () => void;
  testId?: string;
}) {
  const drag = useRef<{ x: number; y: number } | null>(null);
  const { zoom } = props;
  return (
    <div
      className={zoom.mode === 'fit' ? props.className : `${props.className} actual`}
      onMouseDown={(e) => (drag.current = { x: e.clientX, y: e.clientY })}
      onMouseMove={(e) => {
        if (!drag.current) return;
        const dx = e.clientX - drag.current.x;
        const dy = e.clientY - drag.current.y;
        drag.current = { x: e.clientX, y: e.clientY };
        props.onZoom((z) => pan(z, dx, dy));
      }}
      onMouseUp={() => (drag.current = null)}
      onMouseLeave={() => (drag.current = null)}
    >
      <img
        src={props.src}
        alt={props.alt}
        draggable={false}
        data-testid={props.testId}
        onError={props.onError}
        style={zoom.mode === 'fit' ? undefined : { transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})` }}
      />
    </div>
  );
}
