import { useCallback, useLayoutEffect, useRef, useState } from 'react';

export interface BarItem {
  id: string;
  label: string;
  /** A sign before the label; in a narrow window the bar shows only the sign (the label stays its name and is in the menu). */
  icon?: string;
  /** The key hint, already in the platform's notation. */
  keys?: string;
  disabled?: boolean;
  pressed?: boolean;
  /** One of the main actions at the start of the bar: the bar keeps room for them before any other part of the header. */
  keep?: boolean;
  /** The first of a group of related buttons: a little more room before it on the bar. */
  group?: boolean;
  testId?: string;
  onClick: () => void;
}

/**
 * How many of a wrapping row's children, from the first that went past its first line or past its
 * right edge, do not fit; `boxes` are the children's places and `right` the row's right edge.
 */
export function overflowCount(boxes: { top: number; right: number }[], right: number): number {
  if (boxes.length === 0) return 0;
  const first = boxes.findIndex((b) => b.top > boxes[0].top + 0.5 || b.right > right + 0.5);
  return first < 0 ? 0 : boxes.length - first;
}

/** What sets the widths of a bar's buttons: their ids, labels and groups, as one text. */
const widthsOf = (items: BarItem[]) => items.map((i) => `${i.id}\u0001${i.icon ?? ''}${i.label}\u0001${i.group ? 1 : 0}`).join('\u0002');

/** The width the kept buttons at the start of a row need side by side, with the row's gap between them. */
export function keptWidth(widths: number[], kept: boolean[], gap: number): number {
  let n = 0;
  while (n < widths.length && kept[n]) n++;
  return n === 0 ? 0 : widths.slice(0, n).reduce((a, b) => a + b, 0) + gap * (n - 1);
}

/** Up to this window width the header is in its narrow layout (the 1100px media query of styles.css). */
export const NARROW_WINDOW = 1100;

/**
 * About how many em a line of `text` takes in the page's fonts, a little more rather than less: a
 * CJK character, kana, full-width sign or Hangul syllable 1, a blank or ASCII punctuation 0.3, any
 * other character 0.6 (a Latin sans-serif's letters); for sizing a field to its placeholder.
 */
export function textRoom(text: string): number {
  let em = 0;
  for (const ch of text) {
    if (/[\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/u.test(ch)) em += 1;
    else if (/[\s!-/:-@[-`{-~]/u.test(ch)) em += 0.3;
    else em += 0.6;
  }
  return em;
}

/** Whether the window is in the header's narrow layout, followed as it is resized. */
export function useNarrowWindow(): boolean {
  const query = `(max-width: ${NARROW_WINDOW}px)`;
  const [narrow, setNarrow] = useState(() => typeof window !== 'undefined' && !!window.matchMedia?.(query).matches);
  useLayoutEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const follow = () => setNarrow(list.matches);
    follow();
    list.addEventListener('change', follow);
    return () => list.removeEventListener('change', follow);
  }, [query]);
  return narrow;
}

/**
 * Buttons on one line, most used first: the ones the line has no room for are hidden and listed,
 * with their keys, in the menu of the button after it (their test ids go with them). Each button
 * keeps one line of text. A pressed button in the menu marks the menu's button as holding it.
 */
export function OverflowBar(props: { items: BarItem[]; moreLabel: string; testId?: string }) {
  const row = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState(0);
  const [minWidth, setMinWidth] = useState(0);
  const items = useRef(props.items);
  items.current = props.items;
  const [open, setOpen] = useState(false);

  // the row wraps onto lines it clips: what lies below its first line or past its end does not fit;
  // measured again when the row is resized and after a render that changed its buttons' widths
  // (other items or labels): a measure lays the page out at once, so a render that only enables
  // or presses a button (each edit does) does not measure
  const measure = useCallback(() => {
    const el = row.current;
    if (!el) return;
    const boxes = [...el.children].map((c) => c.getBoundingClientRect());
    setHidden(overflowCount(boxes, el.getBoundingClientRect().right));
    const kept = keptWidth(boxes.map((b) => b.width), items.current.map((i) => i.keep === true), parseFloat(getComputedStyle(el).columnGap) || 0);
    setMinWidth((w) => (Math.abs(w - kept) < 0.5 ? w : kept));
  }, []);
  useLayoutEffect(measure, [measure, widthsOf(props.items)]);
  useLayoutEffect(() => {
    if (!row.current) return;
    const ro = new ResizeObserver(measure);
    ro.observe(row.current);
    return () => ro.disconnect();
  }, [measure]);

  useLayoutEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) setOpen(false);
    };
    // Escape closes the menu wherever the keyboard is (its button keeps it after a click), and
    // nothing else: the page's own Escape (clearing the selection) waits for the next press
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      menu.current?.querySelector<HTMLButtonElement>(':scope > button')?.focus();
    };
    window.addEventListener('mousedown', away);
    window.addEventListener('keydown', escape, true);
    return () => {
      window.removeEventListener('mousedown', away);
      window.removeEventListener('keydown', escape, true);
    };
  }, [open]);

  const first = props.items.length - hidden;
  const overflow = props.items.slice(first);
  return (
    <>
      <div ref={row} className="bar-row" style={minWidth > 0 ? { minWidth: Math.ceil(minWidth) } : undefined}>
        {props.items.map((item, i) => (
          <button
            key={item.id}
            data-off={i >= first ? '' : undefined}
            data-group={item.group && i > 0 ? '' : undefined}
            disabled={item.disabled}
            aria-pressed={item.pressed}
            title={item.keys}
            data-testid={i >= first ? undefined : item.testId}
            aria-label={item.icon ? item.label : undefined}
            onClick={item.onClick}
          >
            {item.icon ? <span className="bar-icon">{item.icon} </span> : null}
            <span className="bar-word">{item.label}</span>
          </button>
        ))}
      </div>
      <div ref={menu} className="bar-more" data-off={overflow.length === 0 && !open ? '' : undefined}>
        <button
          aria-haspopup="menu"
          aria-expanded={open}
          data-holds-pressed={overflow.some((item) => item.pressed) ? '' : undefined}
          onClick={() => setOpen((o) => !o)}
          data-testid={props.testId ?? 'bar-more'}
        >
          {props.moreLabel} ▾
        </button>
        {open ? (
          <div
            className="bar-menu"
            role="menu"
          >
            {overflow.map((item) => (
              <button
                key={item.id}
                role="menuitem"
                disabled={item.disabled}
                aria-keyshortcuts={item.keys}
                data-testid={item.testId}
                data-pressed={item.pressed ? '' : undefined}
                onClick={() => {
                  setOpen(false);
                  item.onClick();
                }}
              >
                <span>{item.icon ? `${item.icon} ` : ''}{item.label}</span>
                {item.keys ? <kbd aria-hidden="true">{item.keys}</kbd> : null}
              </button>
            ))}
          </div>
        ) : null}
      </div>
    </>
  );
}
