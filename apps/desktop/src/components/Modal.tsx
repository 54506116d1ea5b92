import { type ReactNode, useEffect, useRef } from 'react';

/** A dialog over the page; Escape and the backdrop close it. */
export function Modal(props: { title: string; onClose: () => void; children: ReactNode; wide?: boolean; full?: boolean; testId?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  // the dialog takes the keyboard when it opens (unless a field of it already has it) and gives it
  // back to what had it when it closes
  useEffect(() => {
    const node = ref.current;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (node && !node.contains(document.activeElement)) node.focus();
    return () => {
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected || (node?.contains(now) ?? false);
      if (before?.isConnected && lost) before.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // a field that records key presses takes Escape as a key
      const recording = e.target instanceof Element && e.target.closest('[data-key-recorder][aria-pressed="true"]') !== null;
      if (e.key === 'Escape' && !recording) {
        e.preventDefault();
        props.onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [props]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={ref} tabIndex={-1} className={props.full ? 'modal full' : props.wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-label={props.title} data-testid={props.testId}>
        <header className="modal-head">
          <h2>{props.title}</h2>
          <button className="icon" onClick={props.onClose} aria-label="×">
            ×
          </button>
        </header>
        {props.children}
      </div>
    </div>
  );
}
