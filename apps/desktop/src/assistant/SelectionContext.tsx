import { useCallback, useEffect, useState } from 'react';
import { fill } from '../i18n/dictionaries';
import type { SelectionContextPage } from '../reviews/records';
import { ACTION_LABELS, PAGE_SIZE, REVIEW_KINDS, observationLine } from '../reviews/selection';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';

/**
 * A selection draft's revision context beside it: the parent draft's frozen items with their
 * current photo state and preview, the conversation, the human decisions and the observations,
 * 30 per page. Rationales, feedback and observations are shown as text.
 */
export function SelectionContext(props: { projectId: string; draftId: string }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<SelectionContextPage | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);

  const read = useCallback(async (at: number) => {
    try {
      setPage(await client.agent.selectionRevisionContext(props.projectId, props.draftId, at));
      setError(null);
    } catch (e) {
      setError(describeFailure(e, t));
    }
  }, [client, props.projectId, props.draftId, t]);
  useEffect(() => {
    void read(offset);
  }, [read, offset]);

  return (
    <section className="selection-context" data-testid="selection-context" data-draft-id={props.draftId}>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {page === undefined && !error ? <p className="muted">{s('正在读取…')}</p> : null}
      {page === null ? <p className="muted">{s('这份方案没有修订依据')}</p> : null}
      {page ? (
        <>
          <p>
            <strong>{page.parentTitle || s('上一版方案')}</strong>{' '}
            <span className="muted">{fill(s('基于项目版本 {revision}'), { revision: page.parentBaseRevision })}</span>
            {page.hasEarlier ? <span className="muted"> · {s('更早的版本也有修订依据')}</span> : null}
          </p>
          {page.parentSummary ? <p className="muted">{page.parentSummary}</p> : null}
          <h4>{fill(s('候选 {count}'), { count: page.totalItems })}</h4>
          <ol className="selection-items">
            {page.items.map((i) => (
              <li key={`${i.position}-${i.photoId}`} data-photo-id={i.photoId} data-current={i.currentHashMatches}>
                {i.thumbnailPath ? <img src={client.assetSrc(i.thumbnailPath)} alt="" loading="lazy" /> : null}
                <span>{i.photoName}</span> · <span>{s(ACTION_LABELS[i.action] ?? i.action)}</span>
                {!i.currentHashMatches ? <span className="muted"> · {s('照片已改变')}</span> : null}
                {i.rationale ? <p className="muted">{i.rationale}</p> : null}
              </li>
            ))}
          </ol>
          {page.feedback.length > 0 ? (
            <>
              <h4>{fill(s('对话 {count}'), { count: page.totalFeedback })}</h4>
              <ol>{page.feedback.map((f) => <li key={f.messageId} data-role={f.role}>{f.content}</li>)}</ol>
            </>
          ) : null}
          {page.reviews.length > 0 ? (
            <>
              <h4>{fill(s('人工决定 {count}'), { count: page.totalReviews })}</h4>
              <ol>
                {page.reviews.map((r) => (
                  <li key={r.commandId}>
                    {s(REVIEW_KINDS[r.kind] ?? r.kind)} · {r.photoNames.join('、')}
                    {r.partial ? <span className="muted"> · {s('含范围外的照片')}</span> : null}
                    {r.undoneAtDelegation ? <span className="muted"> · {s('已撤销')}</span> : null}
                  </li>
                ))}
              </ol>
            </>
          ) : null}
          {page.observations.length > 0 ? (
            <>
              <h4>{fill(s('观察 {count}'), { count: page.totalObservations })}</h4>
              <ol>{page.observations.map((o, n) => <li key={n}>{observationLine(o)}</li>)}</ol>
            </>
          ) : null}
          <div className="selection-pages">
            {offset > 0 ? <button onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>{s('上一页')}</button> : null}
            {page.nextOffset !== null ? <button onClick={() => setOffset(page.nextOffset ?? 0)}>{s('下一页')}</button> : null}
          </div>
        </>
      ) : null}
    </section>
  );
}
