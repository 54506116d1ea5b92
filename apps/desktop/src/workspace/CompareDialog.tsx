import { useRef, useState } from 'react';
import type { PhotoView } from '../api/client';
import { frameLabel } from './photos';
import { FIT, type Zoom, actual, pan, zoomIn, zoomLabel, zoomOut } from './zoom';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';

/** Two photos side by side; the preference is recorded without changing either decision. */
export function CompareDialog(props: {
  left: PhotoView;
  right: PhotoView;
  onClose: () => void;
  onRecord: (preference: 'left' | 'right' | 'uncertain', reason: string) => Promise<void>;
}) {
  const { t } = useApp();
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [synced, setSynced] = useState(true);
  const [zooms, setZooms] = useState<[Zoom, Zoom]>([FIT, FIT]);

  const change = (side: 0 | 1, f: (z: Zoom) => Zoom) =>
    setZooms((z) => {
      const next = f(z[side]);
      if (synced) return [next, next];
      return side === 0 ? [next, z[1]] : [z[0], next];
    });

  const record = async (preference: 'left' | 'right' | 'uncertain') => {
    setBusy(true);
    setError(null);
    try {
      await props.onRecord(preference, reason.trim());
    } catch (e) {
      setError(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={t.sentence('照片对比')} onClose={props.onClose} wide testId="compare-dialog">
      <p className="hint">{t.sentence('比较不改变选片状态。')}</p>
      <label className="sync">
        <input
          type="checkbox"
          checked={synced}
          onChange={(e) => {
            setSynced(e.target.checked);
            if (e.target.checked) setZooms((z) => [z[0], z[0]]);
          }}
        />
        {t.sentence('同步缩放与平移')}
      </label>
      <div className="compare">
        <Side photo={props.left} caption="LEFT" label="左图" zoom={zooms[0]} onZoom={(f) => change(0, f)} />
        <Side photo={props.right} caption="RIGHT" label="右图" zoom={zooms[1]} onZoom={(f) => change(1, f)} />
      </div>
      <textarea value={reason} maxLength={2000} rows={2} placeholder={t.sentence('比较备注（可选）')} onChange={(e) => setReason(e.target.value)} />
      {error ? <p className="error" role="alert">{error}</p> : null}
      <div className="form-actions">
        <button disabled={busy} onClick={() => record('left')}>{t.sentence('偏好左张')}</button>
        <button disabled={busy} onClick={() => record('uncertain')}>{t.sentence('不确定')}</button>
        <button disabled={busy} onClick={() => record('right')}>{t.sentence('偏好右张')}</button>
      </div>
    </Modal>
  );
}

function Side(props: { photo: PhotoView; caption: string; label: string; zoom: Zoom; onZoom: (f: (z: Zoom) => Zoom) => void }) {
  const { t } = useApp();
  const drag = useRef<{ x: number; y: number } | null>(null);
  const { photo: p, zoom } = props;
  return (
    <figure>
      <figcaption className="muted">{t.sentence(props.label)}</figcaption>
      <div className="zoom-controls">
        <button onClick={() => props.onZoom(() => FIT)}>{t.sentence('适合屏幕')}</button>
        <button onClick={() => props.onZoom(() => actual(1))}>100% {t.sentence('预览')}</button>
        <button onClick={() => props.onZoom(zoomOut)} aria-label="−">−</button>
        <button onClick={() => props.onZoom(zoomIn)} aria-label="+">+</button>
        <span className="muted" data-testid="zoom-label">{zoomLabel(zoom, t.sentence('完整构图'))}</span>
      </div>
      <div
        className={zoom.mode === 'fit' ? 'compare-frame' : 'compare-frame actual'}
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
          src={p.previewSrc || p.thumbSrc}
          alt={p.name}
          draggable={false}
          style={zoom.mode === 'fit' ? undefined : { transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})` }}
        />
      </div>
      <figcaption>
        {props.caption} · {frameLabel(p.index)} · {p.name}
      </figcaption>
    </figure>
  );
}
