// The discussion of one draft revision: threads on the whole draft or on one change, replies that
// quote the thread's first comment, "解决" and "重新打开". Comments and resolutions are canvas
// commands on the draft board through the outbox; pages of 30 are read with the first page's
// cursor, so later pages see the same discussion. Comment bodies are shown as text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { type Thread, commentAction, resolveAction, threadsOf } from './review';
import type { CanvasChange, EditorialDiscussion, EditorialMessage } from './reviewRecords';
import { useApp } from '../../app/context';
import { localTime } from '../../i18n/time';
import { describeFailure } from '../../app/failure';

/** The comment field is closed while the draft's task still works on it. */
export const TASK_WORKING = '请等方案生成完成后再添加意见';
const MAX_BODY = 2000;

export function DraftDiscussion(props: {
  projectId: string;
  draftId: string;
  revision: number;
  taskWorking: boolean;
  /** The change a new thread is about (from a change's "评论"), or null for the whole draft. */
  target: CanvasChange | null;
  onTarget: (change: CanvasChange | null) => void;
  /** Points the review list at the change a thread is about. */
  onHighlight: (changeId: string | null) => void;
}) {
  const { client, t, locale } = useApp();
  const s = t.sentence;
  const { projectId, draftId, revision } = props;
  const [messages, setMessages] = useState<EditorialMessage[]>([]);
  const [page, setPage] = useState<EditorialDiscussion | null>(null);
  const [body, setBody] = useState('');
  const [replyTo, setReplyTo] = useState<Thread | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tRef = useRef(t);
  tRef.current = t;

  /** The first page, read anew (without cursor) so comments made since show. */
  const load = useCallback(async () => {
    try {
      const first = await client.canvas.editorialDiscussion(projectId, draftId, revision, 0);
      setPage(first);
      setMessages(first.messages);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  }, [client, projectId, draftId, revision]);

  useEffect(() => {
    void load();
  }, [load]);

  const more = async () => {
    if (!page || page.nextOffset === null) return;
    try {
      const next = await client.canvas.editorialDiscussion(projectId, draftId, revision, page.nextOffset, page.cursor);
      setPage(next);
      setMessages((m) => [...m, ...next.messages]);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  };

  const send = async (action: Record<string, unknown>) => {
    setBusy(true);
    setStatus(null);
    try {
      await client.canvas.edit(projectId, draftId, [action]);
      return true;
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
      return false;
    } finally {
      setBusy(false);
      await load();
    }
  };

  const post = async () => {
    if (body.trim() === '' || props.taskWorking) return;
    const changeId = replyTo ? replyTo.changeId : (props.target?.id ?? null);
    if (await send(commentAction(draftId, revision, changeId, replyTo?.threadId ?? null, body))) {
      setBody('');
      setReplyTo(null);
      props.onTarget(null);
    }
  };

  const threads = threadsOf(messages);
  return (
    <section className="draft-discussion" data-testid="draft-discussion" data-revision={revision}>
      <h3>{s('讨论')}</h3>
      {status ? <p className="error" role="alert">{status}</p> : null}
      {threads.length === 0 ? <p className="muted">{s('还没有意见。')}</p> : null}
      <ul className="threads">
        {threads.map((th) => (
          <li
            key={th.threadId}
            className={th.resolved ? 'thread resolved' : 'thread'}
            data-thread-id={th.threadId}
            data-change-id={th.changeId ?? undefined}
            onMouseEnter={() => props.onHighlight(th.changeId)}
            onMouseLeave={() => props.onHighlight(null)}
          >
            <div className="thread-head">
              <span className="muted">{th.changeId ? s('针对一项改动') : s('针对整个方案')}</span>
              {th.resolved ? <span className="tag">{s('已解决')}</span> : null}
            </div>
            {th.messages.map((m) => (
              <div key={m.id} className="message" data-message-id={m.id} data-thread-id={m.threadId} data-resolved={m.resolved ? 'true' : 'false'}>
                {m.isReply ? <blockquote className="quote">{m.rootBody}</blockquote> : null}
                <p className="comment-body">{m.body}</p>
                <time className="muted" dateTime={m.createdAt}>{localTime(m.createdAt, locale)}</time>
              </div>
            ))}
            <div className="thread-actions">
              <button disabled={th.resolved || props.taskWorking} onClick={() => setReplyTo(th)}>{s('回复')}</button>
              <button disabled={busy || props.taskWorking} onClick={() => void send(resolveAction(draftId, revision, th.threadId, !th.resolved))}>
                {s(th.resolved ? '重新打开' : '解决')}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {page && page.nextOffset !== null ? <button onClick={() => void more()}>{s('更多意见')}</button> : null}
      <div className="comment-form">
        {replyTo ? (
          <p className="muted">
            {s('回复：')}<span className="quote">{replyTo.rootBody}</span> <button onClick={() => setReplyTo(null)}>{s('取消回复')}</button>
          </p>
        ) : props.target ? (
          <p className="muted">
            {s('评论这项改动')} <button onClick={() => props.onTarget(null)}>{s('改为评论整个方案')}</button>
          </p>
        ) : null}
        <textarea
          aria-label={s('批注')}
          placeholder={props.taskWorking ? s(TASK_WORKING) : ''}
          disabled={props.taskWorking}
          maxLength={MAX_BODY}
          value={body}
          onChange={(e) => setBody(e.target.value)}
        />
        {props.taskWorking ? <p className="muted" role="note">{s(TASK_WORKING)}</p> : null}
        <button className="primary" disabled={props.taskWorking || busy || body.trim() === ''} onClick={() => void post()}>{s('发表')}</button>
      </div>
    </section>
  );
}
