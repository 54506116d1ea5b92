import { useState } from 'react';
import type { GuiCommand, ProjectView } from '../api/client';
import { useApp } from '../app/context';
import { fill } from '../i18n/dictionaries';
import { describeFailure } from '../app/failure';
import { ACTION_LABELS, DISCARD_CONFIRM, type SelectionDraft, applyDraft, discardDraft, draftStanding, rebaseDraft, redoAdoption, reorderDraft } from './drafts';

/**
 * A selection draft reviewed in the drawer: each photo as a thumbnail with its name, the proposed
 * action, position and rationale; the summary and the draft's state against the project. The
 * photographer adopts all or the chosen photos, reorders, re-compares a stale baseline or discards;
 * each is a formal edit of the workspace (`onEdit`), so the grid, the history and undo follow it.
 * Discarding asks first, since it cannot be undone; an adopted draft says what its adoption left
 * open (the photos not adopted, or an adoption undone, which it offers to redo while the project's
 * next redo is that adoption: an adopted draft is not adopted again).
 */
export function SelectionDraftReview(props: { project: ProjectView; draft: SelectionDraft; onEdit: (command: GuiCommand) => Promise<void> }) {
  const { t } = useApp();
  const s = t.sentence;
  const { draft } = props;
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(draft.items.map((i) => i.photoId)));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [discarding, setDiscarding] = useState(false);
  const photos = new Map(props.project.photos.map((p) => [p.id, p]));
  const pending = draft.state === 'pending';
  const standing = draftStanding(draft, props.project.history.redoGroupId);
  const redo = redoAdoption(draft, props.project.history.redoGroupId);
  const adopted = new Set(draft.adoption && !draft.adoption.undone ? draft.adoption.photoIds : []);

  const send = async (command: GuiCommand | null) => {
    if (!command || busy) return;
    setBusy(true);
    setError(null);
    try {
      await props.onEdit(command);
    } catch (e) {
      setError(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };
  const choose = (id: string, on: boolean) =>
    setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  return (
    <section className="selection-draft" data-testid="selection-draft" data-draft-id={draft.id} data-draft-state={draft.state}>
      <header className="selection-draft-head">
        <strong>{draft.title || s('选片草案')}</strong>
        <span className={`draft-state ${draft.state}`} data-testid="selection-draft-state">{s(standing.label)}</span>
        {pending && draft.stale ? <span className="error" data-testid="selection-draft-stale">{s('项目在草案之后改过，需要先重新比较基线')}</span> : null}
      </header>
      {standing.note ? <p className="selection-draft-note" data-testid="selection-draft-note">{fill(s(standing.note), standing.vars ?? {})}</p> : null}
      {draft.summary ? <p className="muted">{draft.summary}</p> : null}
      <ol className="selection-draft-items">
        {draft.items.map((item, index) => {
          const photo = photos.get(item.photoId);
          return (
            <li key={item.photoId} data-photo-id={item.photoId} data-action={item.action} data-adopted={adopted.has(item.photoId) ? 'true' : undefined}>
              {pending ? (
                <input type="checkbox" aria-label={`${s('采纳')} ${photo?.name ?? ''}`} checked={chosen.has(item.photoId)}
                  onChange={(e) => choose(item.photoId, e.target.checked)} />
              ) : null}
              <span className="draft-thumb">{photo?.thumbSrc ? <img src={photo.thumbSrc} alt="" loading="lazy" /> : null}</span>
              <span className="draft-item-text">
                <span className="draft-item-line">
                  <span className="count">{index + 1}</span> <span className="name">{photo?.name ?? s('照片已不在项目中')}</span>{' '}
                  <span className={`draft-action ${item.action}`}>{s(ACTION_LABELS[item.action] ?? '待定')}</span>
                </span>
                {item.rationale ? <span className="muted">{item.rationale}</span> : null}
              </span>
              {pending ? (
                <span className="draft-move">
                  <button className="small" aria-label={`${s('上移')} ${photo?.name ?? ''}`} disabled={busy || index === 0} onClick={() => void send(reorderDraft(draft, index, -1))}>↑</button>
                  <button className="small" aria-label={`${s('下移')} ${photo?.name ?? ''}`} disabled={busy || index === draft.items.length - 1} onClick={() => void send(reorderDraft(draft, index, 1))}>↓</button>
                </span>
              ) : null}
            </li>
          );
        })}
      </ol>
      {pending ? (
        <div className="agent-controls">
          {draft.stale ? (
            <button className="primary" disabled={busy} onClick={() => void send(rebaseDraft(draft))}>{s('重新比较基线')}</button>
          ) : (
            <>
              <button className="primary" disabled={busy} onClick={() => void send(applyDraft(draft, new Set(draft.items.map((i) => i.photoId))))}>{s('全部采纳')}</button>
              <button disabled={busy || chosen.size === 0 || chosen.size === draft.items.length} onClick={() => void send(applyDraft(draft, chosen))}>
                {fill(s('采纳所选 {count} 张'), { count: chosen.size })}
              </button>
            </>
          )}
          <button disabled={busy} aria-expanded={discarding} onClick={() => setDiscarding(true)}>{s('丢弃草案')}</button>
        </div>
      ) : null}
      {pending && discarding ? (
        <div className="agent-confirm" role="alertdialog" aria-label={s('丢弃草案')} data-testid="selection-draft-discard">
          <p>{s(DISCARD_CONFIRM)}</p>
          <button className="danger" disabled={busy} onClick={() => void send(discardDraft(draft)).then(() => setDiscarding(false))}>{s('确认丢弃')}</button>
          <button disabled={busy} onClick={() => setDiscarding(false)}>{t('common.cancel')}</button>
        </div>
      ) : null}
      {redo ? (
        <div className="agent-controls">
          <button className="primary" disabled={busy} onClick={() => void send(redo)}>{s('重做采纳')}</button>
        </div>
      ) : null}
      {error ? <p className="error" role="alert">{error}</p> : null}
    </section>
  );
}
