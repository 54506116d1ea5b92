import { useEffect, useRef, useState } from 'react';
import type { PhotoView } from '../api/client';
import { frameLabel } from './photos';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';
import { Stars } from './PhotoTile';
import { useFullSize } from './original';
import { FIT, type Zoom, actual, zoomInFrom, zoomLabel, zoomOutFrom } from './zoom';
import { ZoomFrame } from './ZoomFrame';

/**
 * The photo in focus at the size of the window, or at the original's own pixels (100 %, + and −,
 * panned by dragging); the workspace steps and decides with its keys meanwhile. The zoom stays as
 * it is from one photo to the next, so a series is checked at the same place.
 */
export function LargeView(props: { projectId: string; photo: PhotoView; onClose: () => void; onStep: (step: -1 | 1) => void }) {
  const { t } = useApp();
  const p = props.photo;
  const [zoom, setZoom] = useState<Zoom>(FIT);
  const { full, failed } = useFullSize(props.projectId, p);
  const pixels = full?.original === true;
  const frame = useRef<HTMLDivElement>(null);
  // the scale of the original at which the fitted image is shown, where "+" and "−" start from
  const fitted = () => {
    const img = frame.current?.querySelector('img');
    const width = p.width > 0 ? p.width : (img?.naturalWidth ?? 0);
    return img && width > 0 ? img.getBoundingClientRect().width / width : 1;
  };
  const zoomIn = () => setZoom((z) => zoomInFrom(z, fitted()));
  const zoomOut = () => setZoom((z) => zoomOutFrom(z, fitted()));
  const keys = useRef({ zoomIn, zoomOut });
  keys.current = { zoomIn, zoomOut };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.metaKey || e.ctrlKey || e.altKey) return;
      if (e.key === '+' || e.key === '=') keys.current.zoomIn();
      else if (e.key === '-') keys.current.zoomOut();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const preview = p.previewSrc || p.thumbSrc;
  return (
    <Modal title={`${frameLabel(p.index, t)} · ${p.name}`} onClose={props.onClose} full testId="large-view">
      <div className="zoom-controls">
        <button onClick={() => setZoom(FIT)} data-testid="large-fit">{t.sentence('适合屏幕')}</button>
        <button onClick={() => setZoom(actual(1))} data-testid="large-actual">100% {t.sentence(pixels ? '像素' : '预览')}</button>
        <button onClick={zoomOut} aria-label="−">−</button>
        <button onClick={zoomIn} aria-label="+">+</button>
        <span className="muted" data-testid="large-zoom">{zoomLabel(zoom, t.sentence('完整构图'))}</span>
      </div>
      <div className="large-view" ref={frame}>
        <button className="step" onClick={() => props.onStep(-1)} aria-label={t('common.previous')}>‹</button>
        <ZoomFrame
          className="large-frame"
          src={zoom.mode === 'actual' && full && pixels ? full.src : preview}
          alt={p.name}
          zoom={zoom}
          onZoom={(f) => setZoom(f)}
          onError={zoom.mode === 'actual' && pixels ? failed : undefined}
          testId="large-image"
        />
        <button className="step" onClick={() => props.onStep(1)} aria-label={t('common.next')}>›</button>
      </div>
      <p className="large-caption">
        <span className={`large-decision status-${p.status}`} data-testid="large-decision">{t(`status.${p.status}`)}</span> <Stars rating={p.rating} />
      </p>
    </Modal>
  );
}
