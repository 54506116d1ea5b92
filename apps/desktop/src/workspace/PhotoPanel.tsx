import { useEffect, useRef, useState } from 'react';
import { useKeptText } from '../components/useKept';
import { PreviewCheck } from './PreviewCheck';
import type { PhotoView, ProjectView } from '../api/client';
import { SELECTION_LIMIT, frameLabel } from './photos';
import { useApp } from '../app/context';
import { shownBrief } from '../projects/demo';

export interface PhotoActions {
  decide: (ids: string[], status: 'keep' | 'reject' | 'undecided') => void;
  rate: (ids: string[], rating: number) => void;
  mark: (id: string, mark: 'spread' | 'full' | null) => void;
  note: (id: string, note: string) => Promise<void>;
  relink: (id: string) => void;
  enlarge: () => void;
}

/** The side panel: the photo in focus with its decision, rating, book mark and note, or a selection. */
export function PhotoPanel(props: {
  project: ProjectView;
  photo: PhotoView | null;
  selected: PhotoView[];
  busy: boolean;
  actions: PhotoActions;
  /** Narrows a selection over the limit to its first photos in the view's order. */
  onKeepFirst?: () => void;
}) {
  const { t } = useApp();
  const { photo, selected, actions, busy } = props;
  const [broken, setBroken] = useState<string | null>(null);

  if (selected.length > 1) {
    const ids = selected.map((p) => p.id);
    const over = selected.length > SELECTION_LIMIT;
    const off = busy || over;
    return (
      <section className="inspector" data-testid="inspector">
        <h3>{t('inspector.selection', { count: selected.length })}</h3>
        {over ? (
          <div className="selection-limit" role="note" data-testid="selection-limit">
            <p className="error">{t('workspace.selectionLimit', { limit: SELECTION_LIMIT })}</p>
            {props.onKeepFirst ? (
              <button onClick={props.onKeepFirst} data-testid="keep-first">{t.sentence('只选前 1000 张')}</button>
            ) : null}
          </div>
        ) : null}
        <div className="decisions">
          <button disabled={off} onClick={() => actions.decide(ids, 'keep')}>◇ {t('status.keep')}</button>
          <button disabled={off} onClick={() => actions.decide(ids, 'reject')}>× {t('status.reject')}</button>
          <button disabled={off} onClick={() => actions.decide(ids, 'undecided')}>{t('status.undecided')}</button>
        </div>
        <RatingRow rating={-1} disabled={off} onRate={(n) => actions.rate(ids, n)} />
      </section>
    );
  }

  if (!photo) {
    return (
      <section className="inspector empty" data-testid="inspector">
        <p className="muted">{t('inspector.none')}</p>
        <ProjectSummary project={props.project} />
      </section>
    );
  }

  return (
    <section className="inspector" data-testid="inspector">
      <button className="inspector-preview" onClick={actions.enlarge} aria-label={t('inspector.enlarge')}>
        <img src={photo.previewSrc || photo.thumbSrc} alt="" onError={() => setBroken(photo.id)} />
      </button>
      <p className="frame-line">{frameLabel(photo.index, t)}</p>
      <h3 className="photo-name">{photo.name}</h3>
      <p className={`status-line status-${photo.status}`} data-testid="inspector-status">
        {t(`status.${photo.status}`)}
      </p>
      {photo.isMissing ? (
        <div className="missing-notice">
          <p>{t.sentence('原图失联，缓存预览仍可查看。')}</p>
          <button disabled={busy} onClick={() => actions.relink(photo.id)}>{t.sentence('重新定位原图')}</button>
        </div>
      ) : null}
      <PreviewCheck key={`check:${photo.id}`} projectId={props.project.id} photo={photo} busy={busy} brokenImage={broken === photo.id} />
      {photo.width > 0 ? <p className="muted">{photo.width} × {photo.height}</p> : null}

      <h4>{t.sentence('你的评分')}</h4>
      <RatingRow rating={photo.rating} disabled={busy} onRate={(n) => actions.rate([photo.id], n)} />

      <h4>{t.sentence('册页（印刷）')}</h4>
      <div className="marks">
        {(['spread', 'full'] as const).map((m) => (
          <button
            key={m}
            aria-pressed={photo.bookMark === m}
            disabled={busy}
            onClick={() => actions.mark(photo.id, photo.bookMark === m ? null : m)}
          >
            {t.sentence(m === 'spread' ? '跨页大图' : '整页图')}
          </button>
        ))}
      </div>
      <p className="hint">{t.sentence(photo.bookMark ? '印刷导出时独占一页' : '默认每页两张')}</p>

      <div className="decisions">
        <button className={photo.status === 'keep' ? 'keep on' : 'keep'} disabled={busy} onClick={() => actions.decide([photo.id], 'keep')}>
          ◇ {t('status.keep')}
        </button>
        <button className={photo.status === 'reject' ? 'reject on' : 'reject'} disabled={busy} onClick={() => actions.decide([photo.id], 'reject')}>
          × {t('status.reject')}
        </button>
        {photo.status !== 'undecided' ? (
          <button disabled={busy} onClick={() => actions.decide([photo.id], 'undecided')}>{t('status.undecided')}</button>
        ) : null}
      </div>

      <NoteEditor key={photo.id} photo={photo} busy={busy} onSave={(text) => actions.note(photo.id, text)} />
    </section>
  );
}

function RatingRow(props: { rating: number; disabled: boolean; onRate: (n: number) => void }) {
  const { t } = useApp();
  return (
    <div className="rating" role="group">
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          key={n}
          className={n <= props.rating ? 'star on' : 'star'}
          disabled={props.disabled}
          aria-label={`${n}★`}
          onClick={() => props.onRate(n)}
        >
          ★
        </button>
      ))}
      <button disabled={props.disabled || props.rating === 0} onClick={() => props.onRate(0)}>
        {t.sentence('清除')}
      </button>
    </div>
  );
}

/** The note is edited locally; saving sends the text trimmed, only when it differs. */
function NoteEditor(props: { photo: PhotoView; busy: boolean; onSave: (text: string) => Promise<void> }) {
  const { t } = useApp();
  // what is typed is kept until it is saved: a reload or another screen shows it again
  const [draft, setDraft] = useKeptText(`photo-note.${props.photo.id}`, props.photo.note);
  const stored = useRef(props.photo.note);
  useEffect(() => {
    // a note saved (here or elsewhere) is what the field shows from then on
    if (stored.current !== props.photo.note) setDraft(props.photo.note);
    stored.current = props.photo.note;
  }, [props.photo.note, setDraft]);
  const changed = draft !== props.photo.note;
  return (
    <form
      className="note"
      onSubmit={(e) => {
        e.preventDefault();
        if (changed) void props.onSave(draft.trim());
      }}
    >
      <label>
        <h4>{t.sentence('照片备注')}</h4>
        <textarea
          value={draft}
          maxLength={2000}
          rows={4}
          placeholder={t.sentence('构图、光线、拍摄背景…')}
          onChange={(e) => setDraft(e.target.value)}
          data-testid="note-field"
        />
      </label>
      <button type="submit" disabled={props.busy || !changed}>
        {t.sentence('保存备注')}
      </button>
    </form>
  );
}

function ProjectSummary({ project }: { project: ProjectView }) {
  const { t } = useApp();
  return (
    <div className="project-summary">
      <h3>{project.title}</h3>
      {project.brief ? <p className="brief">{shownBrief(project, t.sentence)}</p> : null}
      <p className="muted">{t('workspace.revision', { revision: project.revision })}</p>
    </div>
  );
}
