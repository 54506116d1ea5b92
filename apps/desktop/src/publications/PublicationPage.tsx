import { type ReactNode, memo } from 'react';
import { useApp } from '../app/context';
import { readCaption, readStyle } from './edits';
import type { LayoutFrame, LayoutPage } from './records';
import { type PageScale, boxRect, pageRects, pointsToPx } from './scale';

export type Picked = { kind: 'frame' | 'text'; id: string } | null;

const FIT: Record<string, 'cover' | 'contain' | 'fill'> = { fill: 'cover', fit: 'contain', stretch: 'fill' };

/** One frame: its checked preview placed by fit mode and crop, or a plain placeholder. */
function FrameBox(props: { frame: LayoutFrame; src: string | null; scale: PageScale; picked: boolean; onPick?: (p: Picked) => void }) {
  const { frame, src } = props;
  const r = boxRect(props.scale, frame);
  const zoom = Math.max(1, frame.cropZoom);
  return (
    <div
      className={props.picked ? 'pub-frame picked' : 'pub-frame'}
      data-frame-id={frame.id}
      style={{ left: r.left, top: r.top, width: r.width, height: r.height }}
      onClick={props.onPick ? (e) => (e.stopPropagation(), props.onPick!({ kind: 'frame', id: frame.id })) : undefined}
    >
      {src ? (
        <img
          src={src}
          alt=""
          draggable={false}
          style={{
            objectFit: FIT[frame.fitMode] ?? 'cover',
            objectPosition: `${frame.cropX * 100}% ${frame.cropY * 100}%`,
            transform: zoom > 1 ? `scale(${zoom})` : undefined,
            transformOrigin: `${frame.cropX * 100}% ${frame.cropY * 100}%`,
          }}
        />
      ) : (
        <div className="pub-placeholder" />
      )}
    </div>
  );
}

/**
 * A page drawn to scale: the bleed around it, the trimmed page, the margin's safe area, the frames
 * with their previews and the text boxes, their captions as plain text.
 */
export const PageDrawing = memo(function PageDrawing(props: {
  page: LayoutPage;
  scale: PageScale;
  previewOf: (frame: LayoutFrame) => string | null;
  picked?: Picked;
  onPick?: (p: Picked) => void;
  /** Thumbnails leave the text out below this size. */
  showTexts?: boolean;
}) {
  const { page, scale } = props;
  const { trim, safe } = pageRects(scale, page);
  return (
    <div className="pub-sheet" style={{ width: scale.width, height: scale.height }} onClick={props.onPick ? () => props.onPick!(null) : undefined}>
      <div className="pub-trim" style={{ left: trim.left, top: trim.top, width: trim.width, height: trim.height }} />
      <div className="pub-safe" style={{ left: safe.left, top: safe.top, width: safe.width, height: safe.height }} />
      {page.frames.map((f) => (
        <FrameBox
          key={f.id}
          frame={f}
          src={props.previewOf(f)}
          scale={scale}
          picked={props.picked?.kind === 'frame' && props.picked.id === f.id}
          onPick={props.onPick}
        />
      ))}
      {page.texts.map((t) => {
        const r = boxRect(scale, t);
        const style = readStyle(t.styleJson);
        const picked = props.picked?.kind === 'text' && props.picked.id === t.id;
        return (
          <div
            key={t.id}
            className={picked ? 'pub-text picked' : 'pub-text'}
            data-text-id={t.id}
            style={{ left: r.left, top: r.top, width: r.width, height: r.height, fontSize: pointsToPx(scale, style.sizePt), textAlign: style.align }}
            onClick={props.onPick ? (e) => (e.stopPropagation(), props.onPick!({ kind: 'text', id: t.id })) : undefined}
          >
            {props.showTexts === false ? null : readCaption(t.contentJson)}
          </div>
        );
      })}
    </div>
  );
});

/** A panel beside the page view (versions, preflight), not a modal dialog. */
export function SidePanel(props: { title: string; testId: string; onClose: () => void; children: ReactNode }) {
  const { t } = useApp();
  return (
    <aside className="pub-side" data-testid={props.testId}>
      <header className="pub-side-head">
        <h3>{props.title}</h3>
        <button className="icon" onClick={props.onClose} aria-label={t.sentence('关闭')}>×</button>
      </header>
      {props.children}
    </aside>
  );
}
