import { useEffect, useState } from 'react';
import type { ProjectView } from '../api/client';
import { fill } from '../i18n/dictionaries';
import { authorName } from '../i18n/names';
import { OPERATION_LABELS, PROPOSAL_STATES } from './threads';
import type { Proposal } from './records';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import '../memory/memory.css';

/** The project's sequence proposals, read-only: title, author, state, base revision and operations. */
export function ProposalList(props: { project: ProjectView; onClose: () => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [proposals, setProposals] = useState<Proposal[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const names = new Map(props.project.photos.map((p) => [p.id, p.name]));
  const projectId = props.project.id;

  useEffect(() => {
    let gone = false;
    client.proposals.query(projectId).then(
      (list) => !gone && setProposals(list),
      (e) => !gone && setError(describeFailure(e, t)),
    );
    return () => {
      gone = true;
    };
  }, [client, projectId, t]);

  return (
    <aside className="proposal-list" data-testid="proposal-list" aria-label={s('提案')}>
      <header className="modal-head">
        <h2>{s('提案')}</h2>
        <button className="icon" aria-label={s('关闭')} onClick={props.onClose}>×</button>
      </header>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {proposals === null && !error ? <p className="muted">{s('正在读取…')}</p> : null}
      {proposals?.length === 0 ? <p className="muted">{s('这个项目还没有提案')}</p> : null}
      <ol>
        {proposals?.map((p) => (
          <li key={p.id} data-proposal-id={p.id} data-state={p.state}>
            <h3>{p.title}</h3>
            <p className="muted">
              <span>{s(authorName(p.author))}</span> · <span>{s(PROPOSAL_STATES[p.state] ?? p.state)}</span> · <span>{fill(s('基于项目版本 {revision}'), { revision: p.baseRevision })}</span>
            </p>
            <ol className="proposal-operations">
              {p.operations.map((o) => (
                <li key={o.operationId} data-operation-id={o.operationId}>
                  <span>{s(OPERATION_LABELS[o.op] ?? o.op)}</span> <span>{names.get(o.photoId) ?? o.photoId}</span>
                  {o.toIndex !== null ? <span> → {fill(s('第 {position} 位'), { position: o.toIndex + 1 })}</span> : null}
                  {o.reason ? <span className="muted"> · {o.reason}</span> : null}
                </li>
              ))}
            </ol>
          </li>
        ))}
      </ol>
    </aside>
  );
}
