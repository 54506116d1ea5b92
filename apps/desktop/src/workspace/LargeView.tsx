import type { PhotoView } from '../api/client';
import { frameLabel } from './photos';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';
import { Stars } from './PhotoTile';

/** The photo in focus at the size of the window; the workspace steps and decides with its keys meanwhile. */
export function LargeView(props: { photo: PhotoView; onClose: () => void; onStep: (step: -1 | 1) => void }) {
  const { t } = useApp();
  const p = props.photo;
  return (
    <Modal title={`${frameLabel(p.index)} · ${p.name}`} onClose={props.onClose} full testId="large-view">
      <div className="large-view">
        <button className="step" onClick={() => props.onStep(-1)} aria-label={t('common.previous')}>‹</button>
        <img src={p.previewSrc || p.thumbSrc} alt={p.name} />
        <button className="step" onClick={() => props.onStep(1)} aria-label={t('common.next')}>›</button>
      </div>
      <p className="large-caption">
        <span className={`large-decision status-${p.status}`} data-testid="large-decision">{t(`status.${p.status}`)}</span> <Stars rating={p.rating} />
      </p>
    </Modal>
  );
}
