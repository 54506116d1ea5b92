import { useState } from 'react';
import type { PhotoView } from '../api/client';
import { frameLabel } from './photos';
import { FIT, type Zoom, actual, zoomIn, zoomLabel, zoomOut } from './zoom';
import { useFullSize } from './original';
import { ZoomFrame } from './ZoomFrame';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { useFrozen } from '../sharing/authority';

/**
 * Two photos side by side; the preference is recorded without changing either decision. With more
 * than two selected (`selected`), it says that the first two are compared and the rest left out.
 */
export function CompareDialog(props: {
  projectId: string;
  left: PhotoView;
  right: PhotoView;
  selected?: number;
  onClose: () => void;
  onRecord: (preference: 'left' | 'right' | 'uncertain', reason: string) => Promise<void>;
}) {
  const { t } = useApp();
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const frozen = useFrozen() !== null;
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
      {props.selected !== undefined && props.selected > 2 ? (
        <p className="notice" role="status" data-testid="compare-first-two">
          {t('compare.firstTwo', { count: props.selected, rest: props.selected - 2 })}
        </p>
      ) : null}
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
        <Side projectId={props.projectId} photo={props.left} label="左图" zoom={zooms[0]} onZoom={(f) => change(0, f)} />
        <Side projectId={props.projectId} photo={props.right} label="右图" zoom={zooms[1]} onZoom={(f) => change(1, f)} />
      </div>
      <textarea value={reason} maxLength={2000} rows={2} placeholder={t.sentence('比较备注（可选）')} onChange={(e) => setReason(e.target.value)} />
      {error ? <p className="error" role="alert">{error}</p> : null}
      <div className="form-actions">
        <button disabled={busy || frozen} onClick={() => record('left')}>{t.sentence('偏好左张')}</button>
        <button disabled={busy || frozen} onClick={() => record('uncertain')}>{t.sentence('不确定')}</button>
        <button disabled={busy || frozen} onClick={() => record('right')}>{t.sentence('偏好右张')}</button>
      </div>
    </Modal>
  );
}

function Side(props: { projectId: string; photo: PhotoView; label: string; zoom: Zoom; onZoom: (f: (z: Zoom) => Zoom) => void }) {
  const { t } = useApp();
  const { photo: p, zoom } = props;
  // the actual size shows the original's own pixels whenever the core can load them
  const { full, failed } = useFullSize(props.projectId, p);
  const pixels = full?.original === true;
  const preview = p.previewSrc || p.thumbSrc;
  return (
    <figure>
      <figcaption className="muted">{t.sentence(props.label)}</figcaption>
      <div className="zoom-controls">
        <button onClick={() => props.onZoom(() => FIT)}>{t.sentence('适合屏幕')}</button>
        <button onClick={() => props.onZoom(() => actual(1))} data-testid="zoom-actual">100% {t.sentence(pixels ? '像素' : '预览')}</button>
        <button onClick={() => props.onZoom(zoomOut)} aria-label="−">−</button>
        <button onClick={() => props.onZoom(zoomIn)} aria-label="+">+</button>
        <span className="muted" data-testid="zoom-label">{zoomLabel(zoom, t.sentence('完整构图'))}</span>
      </div>
      <ZoomFrame
        className="compare-frame"
        src={zoom.mode === 'actual' && full && pixels ? full.src : preview}
        alt={p.name}
        zoom={zoom}
        onZoom={props.onZoom}
        onError={zoom.mode === 'actual' && pixels ? failed : undefined}
        testId="compare-image"
      />
      <figcaption>
        {frameLabel(p.index, t)} · {p.name}
      </figcaption>
    </figure>
  );
}
