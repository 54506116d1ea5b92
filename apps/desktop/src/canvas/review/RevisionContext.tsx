// A child draft's revision context: the parent review frozen when the revision was delegated —
// the parent's title, its decisions, its photo observations with their current state and the
// parent's discussion as it stood. "更早" opens the parent's own frozen review when it has one.
// Everything here comes from stored records and is shown as text.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { RevisionContextPage } from './reviewRecords';
import { useApp } from '../../app/context';
import { DECISION, FIELD, KIND } from './DraftReview';
import { NODE_KIND } from './ReviewParts';
import { describeFailure } from '../../app/failure';


const textOf = (v: unknown): string => (typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v));

export function RevisionContext(props: { projectId: string; draftId: string }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const { projectId } = props;
  /** The drafts whose frozen review is shown, the child first; "更早" adds the parent. */
  const [chain, setChain] = useState<string[]>([props.draftId]);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<RevisionContextPage | null | undefined>(undefined);
  const [status, setStatus] = useState<string | null>(null);
  const tRef = useRef(t);
  tRef.current = t;
  const current = chain[chain.length - 1];

  const load = useCallback(async () => {
    try {
      setPage(await client.canvas.editorialRevisionContext(projectId, current, offset));
      setStatus(null);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  }, [client, projectId, current, offset]);

  useEffect(() => {
    void load();
  }, [load]);

  if (page === null && chain.length === 1 && !status) return null;
  if (page === undefined && !status) return null;
  return (
    <section className="revision-context" data-testid="revision-context" data-draft-id={current}>
      <h3>{s('修订依据')}</h3>
      {status ? <p className="error" role="alert">{status}</p> : null}
      {page ? (
        <>
          <p>
            {s('父版方案：')}<span className="parent-title">{page.parentTitle}</span>
            <span className="muted"> · {t('canvas.revision', { revision: page.parent.revision })}</span>
          </p>
          <p className="muted">{s('这些决定属于父版，不会自动套用到这一版。')}</p>
          <h4>{s('父版的决定')}</h4>
          <ul className="frozen-decisions">
            {page.decisions.map((d) => (
              <li key={d.changeId} data-change-id={d.changeId} data-decision={d.decision}>
                <strong>{s(KIND[d.kind] ?? d.kind)}</strong> <span>{s(NODE_KIND[d.nodeType] ?? d.nodeType)}</span>{' '}
                <span className={`decision ${d.decision}`}>{s(DECISION[d.decision] ?? d.decision)}</span>
                {Object.entries(d.fieldDecisions).map(([f, v]) => (
                  <span key={f} className="muted"> · {s(FIELD[f] ?? f)} {s(DECISION[v] ?? v)}</span>
                ))}
              </li>
            ))}
          </ul>
          {page.totalObservations > 0 ? (
            <>
              <h4>{s('父版依据的照片观察')}</h4>
              <ul className="frozen-observations">
                {page.observations.map((o, i) => (
                  <li key={i}>
                    {Object.entries(o).map(([k, v]) => (
                      <span key={k} className="observation-field">
                        <span className="muted">{k}</span> {textOf(v)}
                      </span>
                    ))}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          <h4>{s('父版的讨论')}</h4>
          {page.discussion.messages.length === 0 ? <p className="muted">{s('还没有意见。')}</p> : null}
          <ul className="frozen-discussion">
            {page.discussion.messages.map((m) => (
              <li key={m.id} data-message-id={m.id} data-thread-id={m.threadId} data-resolved={m.resolved ? 'true' : 'false'}>
                {m.isReply ? <blockquote className="quote">{m.rootBody}</blockquote> : null}
                <p className="comment-body">{m.body}</p>
              </li>
            ))}
          </ul>
          <div className="review-actions">
            {offset > 0 ? <button onClick={() => setOffset(Math.max(0, offset - 30))}>{s('上一页')}</button> : null}
            {page.nextOffset !== null ? <button onClick={() => setOffset(page.nextOffset ?? 0)}>{s('下一页')}</button> : null}
            {page.hasEarlier ? (
              <button onClick={() => {
                setChain([...chain, page.parent.id]);
                setOffset(0);
              }}>{s('更早')}</button>
            ) : null}
            {chain.length > 1 ? (
              <button onClick={() => {
                setChain(chain.slice(0, -1));
                setOffset(0);
              }}>{s('返回')}</button>
            ) : null}
          </div>
        </>
      ) : null}
    </section>
  );
}
