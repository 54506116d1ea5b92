import { useState } from 'react';
import type { PhotoView } from '../api/client';
import { frameLabel } from '../workspace/photos';
import { useApp } from './context';
import { Modal } from './Modal';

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
  const record = async (preference: 'left' | 'right' | 'uncertain') => {
    setBusy(true);
    try {
      await props.onRecord(preference, reason.trim());
    } finally {
      setBusy(false);
    }
  };
  const side = (p: PhotoView, caption: string, label: string) => (
    <figure>
      <figcaption className="muted">{t.sentence(label)}</figcaption>
      <img src={p.previewSrc || p.thumbSrc} alt={p.name} />
      <figcaption>
        {caption} · {frameLabel(p.index)} · {p.name}
      </figcaption>
    </figure>
  );
  return (
    <Modal title={t.sentence('照片对比')} onClose={props.onClose} wide testId="compare-dialog">
      <p className="hint">{t.sentence('比较不改变选片状态。')}</p>
      <div className="compare">
        {side(props.left, 'LEFT', '左图')}
        {side(props.right, 'RIGHT', '右图')}
      </div>
      <textarea
        value={reason}
        maxLength={2000}
        rows={2}
        placeholder={t.sentence('比较备注（可选）')}
        onChange={(e) => setReason(e.target.value)}
      />
      <div className="form-actions">
        <button disabled={busy} onClick={() => record('left')}>{t.sentence('偏好左张')}</button>
        <button disabled={busy} onClick={() => record('uncertain')}>{t.sentence('不确定')}</button>
        <button disabled={busy} onClick={() => record('right')}>{t.sentence('偏好右张')}</button>
      </div>
    </Modal>
  );
}
