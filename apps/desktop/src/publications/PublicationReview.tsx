import { useCallback, useEffect, useState } from 'react';
import { fill } from '../i18n/dictionaries';
import { localTime } from '../i18n/time';
import { authorName } from '../i18n/names';
import type { PublicationReviewPage, ReviewThread } from '../reviews/records';
import { commentReady, groupThreads } from '../reviews/threads';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import '../memory/memory.css';
import { SidePanel } from './PublicationPage';
import { useFrozen } from '../sharing/authority';

/**
 * The review threads of a publication beside its page: open threads first with their revision,
 * comments oldest first with author and time, a new comment, "解决" and "重新打开". Comments are the
 * reviewers' own text and are shown as text.
 */
export function PublicationReview(props: { projectId: string; publicationId: string; revision: number; onClose: () => void }) {
  const { client, t, locale } = useApp();
  const s = t.sentence;
  const { projectId, publicationId } = props;
  const [page, setPage] = useState<PublicationReviewPage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [body, setBody] = useState('');
  const [busy, setBusy] = useState(false);
  // a project being shared, or shared, takes no review comment (the promotion gate refuses it)
  const frozen = useFrozen() !== null;
  const off = busy || frozen;

  const read = useCallback(async () => {
    try {
      setPage(await client.publications.review(projectId, publicationId));
      setError(null);
    } catch (e) {
      setError(describeFailure(e, t));
    }
  }, [client, projectId, publicationId, t]);
  useEffect(() => {
    void read();
  }, [read, props.revision]);

  const write = async (run: () => Promise<PublicationReviewPage>, after?: () => void) => {
    setBusy(true);
    try {
      setPage(await run());
      setError(null);
      after?.();
    } catch (e) {
      setError(describeFailure(e, t));
      await read();
    } finally {
      setBusy(false);
    }
  };

  const thread = (x: ReviewThread) => (
    <li key={x.id} className={`review-thread ${x.state}`} data-thread-id={x.id} data-state={x.state}>
      <p className="muted">
        {x.revision !== null ? fill(s('第 {revision} 版'), { revision: x.revision }) : null} · {s(x.state === 'open' ? '未解决' : '已解决')}
      </p>
      <ol className="review-comments">
        {x.comments.map((c) => (
          <li key={c.id} data-comment-id={c.id}>
            <p className="review-body">{c.body}</p>
            <p className="muted">{t.sentence(authorName(c.author))} · {localTime(c.createdAt, locale)}</p>
          </li>
        ))}
      </ol>
      <button disabled={off} onClick={() => void write(() => client.publications.resolveReview(projectId, publicationId, x.id, x.state === 'open'))}>
        {s(x.state === 'open' ? '解决' : '重新打开')}
      </button>
    </li>
  );

  const groups = page ? groupThreads(page) : null;
  return (
    <SidePanel title={s('审稿讨论')} testId="publication-review" onClose={props.onClose}>
      {page ? <p className="muted" data-testid="review-open">{fill(s('未解决 {count} 条'), { count: page.open })}</p> : null}
      <form className="review-new" onSubmit={(e) => {
        e.preventDefault();
        if (!commentReady(body)) return;
        void write(() => client.publications.addReview(projectId, publicationId, body), () => setBody(''));
      }}>
        <textarea aria-label={s('审稿意见')} placeholder={s('审稿意见')} value={body} onChange={(e) => setBody(e.target.value)} />
        <button type="submit" className="primary" disabled={off || !commentReady(body)}>{s('发表')}</button>
      </form>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {page === null && !error ? <p className="muted">{s('正在读取…')}</p> : null}
      {page && page.threads.length === 0 ? <p className="muted">{s('还没有审稿意见')}</p> : null}
      {groups ? <ol className="review-threads">{groups.open.map(thread)}{groups.resolved.map(thread)}</ol> : null}
    </SidePanel>
  );
}
