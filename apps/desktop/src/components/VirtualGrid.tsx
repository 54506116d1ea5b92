import { type ReactNode, memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useElementSize } from './useElementSize';
import { type GridPlace, followScroll, keptScroll, placeAt, scrollFor } from './gridPlace';
import { type IdList, itemIds } from './idList';

/**
 * A grid that renders only the rows in view (plus a few around them), so a project of thousands of
 * photos scrolls as smoothly as one of ten. Tiles keep their aspect; columns follow the width.
 */
/** How long a scroll must rest before the tiles mounted during it load their images. */
export const REST_MS = 150;

/** The rows to render: those in view and `overscan` rows either side. */
function rowRange(scrollTop: number, viewHeight: number, rowHeight: number, rows: number, overscan: number) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(rows - 1, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscan);
  return { first, last };
}

/**
 * Draws an item's tile; `mark` is the item's value in the grid's `marks`, `active` and `selected`
 * whether it is the item in focus and among those selected.
 */
export type RenderTile<T, M> = (item: T, index: number, still: boolean, mark: M | undefined, active: boolean, selected: boolean) => ReactNode;

type CellProps<T, M> = {
  item: T;
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
  still: boolean;
  mark: M | undefined;
  active: boolean;
  selected: boolean;
  renderTile: RenderTile<T, M>;
};

/** One positioned cell; it renders again only when its photo, its mark, its focus or selection, its place or the tile renderer changes. */
const Cell = memo(function Cell<T, M>(props: CellProps<T, M>) {
  return (
    <div className="vcell" style={{ transform: `translate(${props.x}px, ${props.y}px)`, width: props.width, height: props.height }}>
      {props.renderTile(props.item, props.index, props.still, props.mark, props.active, props.selected)}
    </div>
  );
}) as <T, M>(props: CellProps<T, M>) => ReactNode;

export function VirtualGrid<T extends { id: string }, M = never>(props: {
  items: readonly T[];
  /** Where an item stands in `items`, -1 when it is not there (by search when not given). */
  indexOf?: (id: string) => number;
  minTileWidth: number;
  /** Extra height below the square image area (captions). */
  captionHeight: number;
  gap: number;
  activeId: string | null;
  /**
   * The ids of the items selected: a move of the focus or the selection renders again only the cells
   * whose focus or selection changed.
   */
  selected?: ReadonlySet<string>;
  /** `still` is false while the grid scrolls and until it has rested a moment (see `REST_MS`). */
  renderTile: RenderTile<T, M>;
  /**
   * Values some items' tiles show beside the item itself (the edits not yet answered), by item id:
   * a new map renders again only the cells whose own value changed, not every cell in view.
   */
  marks?: ReadonlyMap<string, M>;
  testId?: string;
  /** The columns of the grid as laid out now (for moves by a row). */
  onColumns?: (columns: number) => void;
  /**
   * Names the photos the items are (the filter and search they come from): the grid keeps where it
   * stood in each, and goes back there when the same photos come again.
   */
  scope?: string;
  /** A new value shows the photo in focus again, wherever the grid was scrolled to. */
  reveal?: number;
  /** A place to return to once its photo is among the items (after a reload); taken once. */
  startPlace?: GridPlace | null;
  /** The place once a scroll has rested. */
  onPlace?: (place: GridPlace) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const size = useElementSize(ref);
  // Scrolling changes this state only when a row enters or leaves the rendered band, so a scroll
  // frame within the band renders nothing; the cells already there keep their elements.
  const [range, setRange] = useState({ first: 0, last: -1 });
  // Rows that only pass through while the grid scrolls fast would each start loading and decoding
  // their thumbnails, which costs the page's thread more than a frame has; tiles mounted during a
  // scroll get their images once the scroll has rested.
  const [still, setStill] = useState(true);
  const rest = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (rest.current && clearTimeout(rest.current)), []);

  const { gap } = props;
  const inner = Math.max(1, size.width - gap * 2);
  const columns = Math.max(1, Math.floor((inner + gap) / (props.minTileWidth + gap)));
  const tileWidth = (inner - gap * (columns - 1)) / columns;
  const rowHeight = tileWidth * 0.75 + props.captionHeight + gap;
  const rows = Math.ceil(props.items.length / columns);
  const overscan = 2;

  const { onColumns } = props;
  useEffect(() => onColumns?.(columns), [onColumns, columns]);

  // The place is kept by photo ids: a new list of items (another filter, a new project view, photos
  // that arrived) keeps the photo in focus where it was in the view, else the top photo at the top.
  const metrics = { columns, rowHeight, viewHeight: size.height };
  const ids = itemIds(props.items, props.indexOf);
  const seen = useRef<{ ids: IdList; scrollTop: number; start: GridPlace | null | undefined; scope?: string }>({
    ids: itemIds([]), scrollTop: 0, start: props.startPlace, scope: props.scope,
  });
  // where the grid stood in each scope it left
  const left = useRef(new Map<string, GridPlace>());
  // the offset this grid set itself: its scroll event is no scroll of the user's
  const own = useRef<number | null>(null);
  const scrollTo = (el: HTMLElement, top: number) => {
    own.current = top;
    el.scrollTop = top;
    seen.current.scrollTop = top;
  };
  useLayoutEffect(() => {
    const el = ref.current;
    const was = seen.current;
    if (!el || size.height <= 0 || rowHeight <= 0) return;
    const scope = props.scope;
    let back: GridPlace | null = null;
    if (scope !== was.scope) {
      if (was.scope !== undefined && was.ids.length > 0) left.current.set(was.scope, placeAt(was.ids, was.scrollTop, metrics));
      back = scope === undefined ? null : (left.current.get(scope) ?? null);
    }
    const top = was.start ? scrollFor(ids, was.start, metrics) : was.ids.length > 0 ? keptScroll(was.ids, ids, props.activeId, was.scrollTop, metrics, back) : null;
    // a list changed in place (an edit) keeps the offset the grid last saw: the offset is read, which
    // lays the page out at once, only when the place may have moved
    if (top !== null && top === was.scrollTop && !was.start) {
      seen.current = { ids, scrollTop: was.scrollTop, start: was.start, scope };
      return;
    }
    if (top !== null && Math.abs(el.scrollTop - top) >= 1) scrollTo(el, top);
    seen.current = { ids, scrollTop: el.scrollTop, start: was.start, scope };
  }, [props.items, size.height, rowHeight, columns]);
  // the place to return to holds until the user does something: a layout still settling or a list
  // that comes again (a reload's first view, then the core's) puts it back each time
  useEffect(() => {
    const done = () => void (seen.current.start = null);
    const events = ['keydown', 'pointerdown', 'wheel'] as const;
    for (const e of events) window.addEventListener(e, done, { capture: true, once: true });
    return () => {
      for (const e of events) window.removeEventListener(e, done, { capture: true });
    };
  }, []);

  const update = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const next = rowRange(el.scrollTop, size.height, rowHeight, rows, overscan);
    setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
  }, [size.height, rowHeight, rows, overscan]);
  useLayoutEffect(update, [update]);
  const onScroll = () => {
    update();
    setStill(false);
    if (rest.current) clearTimeout(rest.current);
    const el = ref.current;
    if (el) {
      seen.current.scrollTop = el.scrollTop;
      if (own.current === null || Math.abs(el.scrollTop - own.current) >= 1) seen.current.start = null;
      own.current = null;
    }
    rest.current = setTimeout(() => {
      setStill(true);
      if (ref.current) props.onPlace?.(placeAt(seen.current.ids, ref.current.scrollTop, metrics));
    }, REST_MS);
  };

  // keep the photo in focus in view when it moves by keyboard, and show it when asked to; from the
  // offset the grid last saw and the sizes it drew, not read from the page: a read right after a
  // key's render (a decision's) would lay the page out at once, before its frame
  const activeIndex = props.activeId === null ? -1 : ids.indexOf(props.activeId);
  useEffect(() => {
    const el = ref.current;
    if (!el || activeIndex < 0) return;
    const scrollTop = seen.current.scrollTop;
    const maxScroll = Math.max(0, rows * rowHeight + gap - size.height);
    const top = followScroll(activeIndex, scrollTop, { ...metrics, gap, maxScroll });
    if (top !== null && Math.abs(scrollTop - top) >= 1) scrollTo(el, top);
  }, [activeIndex, columns, rowHeight, gap, props.reveal]); // eslint-disable-line react-hooks/exhaustive-deps

  const tiles: ReactNode[] = [];
  const last = Math.min(range.last, rows - 1);
  for (let row = range.first; row <= last; row++) {
    for (let col = 0; col < columns; col++) {
      const index = row * columns + col;
      if (index >= props.items.length) break;
      const item = props.items[index];
      tiles.push(
        <Cell
          key={item.id}
          item={item}
          index={index}
          x={gap + col * (tileWidth + gap)}
          y={gap + row * rowHeight}
          width={tileWidth}
          height={rowHeight - gap}
          still={still}
          mark={props.marks?.get(item.id)}
          active={item.id === props.activeId}
          selected={props.selected?.has(item.id) ?? false}
          renderTile={props.renderTile}
        />,
      );
    }
  }

  return (
    <div className="vgrid" ref={ref} onScroll={onScroll} data-testid={props.testId}>
      <div className="vgrid-space" style={{ height: rows * rowHeight + gap }}>
        {tiles}
      </div>
    </div>
  );
}

type RenderItem<T, M> = (item: T, index: number, mark: M | undefined, active: boolean, selected: boolean) => ReactNode;
type StripCellProps<T, M> = { item: T; index: number; width: number; mark: M | undefined; active: boolean; selected: boolean; renderItem: RenderItem<T, M> };

/** One cell of the strip; like the grid's, it renders again only when its own props change. */
const StripCell = memo(function StripCell<T, M>(props: StripCellProps<T, M>) {
  return (
    <div className="scell" style={{ transform: `translateX(${props.index * props.width}px)`, width: props.width }}>
      {props.renderItem(props.item, props.index, props.mark, props.active, props.selected)}
    </div>
  );
}) as <T, M>(props: StripCellProps<T, M>) => ReactNode;

/** A horizontal strip that renders only the items in view. */
export function VirtualStrip<T extends { id: string }, M = never>(props: {
  items: readonly T[];
  /** Where an item stands in `items`, -1 when it is not there (by search when not given). */
  indexOf?: (id: string) => number;
  itemWidth: number;
  activeId: string | null;
  /** As the grid's `selected`. */
  selected?: ReadonlySet<string>;
  renderItem: RenderItem<T, M>;
  /** As the grid's `marks`. */
  marks?: ReadonlyMap<string, M>;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const { width } = useElementSize(ref);
  const [scrollLeft, setScrollLeft] = useState(0);
  // the offset the strip last saw or set: read from the page right after a key's render, it would
  // lay the page out at once, before the key's frame
  const seenLeft = useRef(0);
  const w = props.itemWidth;
  const activeIndex = props.activeId === null ? -1 : itemIds(props.items, props.indexOf).indexOf(props.activeId);
  useEffect(() => {
    const el = ref.current;
    if (!el || activeIndex < 0) return;
    const left = activeIndex * w;
    const at = seenLeft.current;
    if (left < at || left + w > at + width) {
      el.scrollLeft = left - width / 2 + w / 2;
      seenLeft.current = Math.max(0, Math.min(props.items.length * w - width, left - width / 2 + w / 2));
    }
  }, [activeIndex, w]); // eslint-disable-line react-hooks/exhaustive-deps
  const first = Math.max(0, Math.floor(scrollLeft / w) - 4);
  const last = Math.min(props.items.length - 1, Math.ceil((scrollLeft + width) / w) + 4);
  const cells: ReactNode[] = [];
  for (let i = first; i <= last; i++) {
    const item = props.items[i];
    cells.push(
      <StripCell
        key={item.id}
        item={item}
        index={i}
        width={w}
        mark={props.marks?.get(item.id)}
        active={item.id === props.activeId}
        selected={props.selected?.has(item.id) ?? false}
        renderItem={props.renderItem}
      />,
    );
  }
  return (
    <div
      className="vstrip"
      ref={ref}
      onScroll={(e) => {
        seenLeft.current = e.currentTarget.scrollLeft;
        setScrollLeft(seenLeft.current);
      }}
    >
      <div className="vstrip-space" style={{ width: props.items.length * w }}>
        {cells}
      </div>
    </div>
  );
}
