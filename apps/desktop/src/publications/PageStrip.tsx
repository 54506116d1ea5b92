import { memo, useEffect, useRef, useState } from 'react';
import type { LayoutFrame, LayoutPage } from './records';
import { pageScale } from './scale';
import { PageDrawing } from './PublicationPage';
import { useElementSize } from '../components/useElementSize';

const ITEM = 156;
const OVERSCAN = 3;

const Thumb = memo(function Thumb(props: {
  page: LayoutPage;
  label: string;
  chosen: boolean;
  top: number;
  width: number;
  previewOf: (f: LayoutFrame) => string | null;
  onChoose: (id: string) => void;
}) {
  const { page } = props;
  const scale = pageScale(page, props.width - 16, ITEM - 34);
  return (
    <button
      className={props.chosen ? 'pub-thumb on' : 'pub-thumb'}
      style={{ transform: `translateY(${props.top}px)`, height: ITEM - 6 }}
      data-page-id={page.id}
      data-page-number={page.pageNumber}
      aria-pressed={props.chosen}
      onClick={() => props.onChoose(page.id)}
    >
      <PageDrawing page={page} scale={scale} previewOf={props.previewOf} showTexts={false} />
      <span className="pub-thumb-label">{props.label}</span>
    </button>
  );
});

/** The pages as thumbnails in a column; only those in view (and a few around them) are mounted. */
export function PageStrip(props: {
  pages: LayoutPage[];
  chosenId: string | null;
  labelOf: (page: LayoutPage) => string;
  previewOf: (f: LayoutFrame) => string | null;
  onChoose: (id: string) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const { width, height } = useElementSize(ref, { width: 180, height: 600 });
  const [scrollTop, setScrollTop] = useState(0);
  const first = Math.max(0, Math.floor(scrollTop / ITEM) - OVERSCAN);
  const last = Math.min(props.pages.length - 1, Math.ceil((scrollTop + height) / ITEM) + OVERSCAN);

  // the chosen page stays in view
  const chosenIndex = props.pages.findIndex((p) => p.id === props.chosenId);
  useEffect(() => {
    const el = ref.current;
    if (!el || chosenIndex < 0) return;
    const top = chosenIndex * ITEM;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ITEM > el.scrollTop + el.clientHeight) el.scrollTop = top + ITEM - el.clientHeight;
  }, [chosenIndex]);

  const items = [];
  for (let i = first; i <= last; i++) {
    const page = props.pages[i];
    items.push(
      <Thumb
        key={page.id}
        page={page}
        label={props.labelOf(page)}
        chosen={page.id === props.chosenId}
        top={i * ITEM}
        width={width}
        previewOf={props.previewOf}
        onChoose={props.onChoose}
      />,
    );
  }
  return (
    <div className="pub-strip" ref={ref} data-testid="page-strip" onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <div style={{ height: props.pages.length * ITEM, position: 'relative' }}>{items}</div>
    </div>
  );
}
