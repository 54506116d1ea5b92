import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useKept } from '../components/useKept';
import type { ProjectView } from '../api/client';
import { concerns } from '../api/events';
import { fill } from '../i18n/dictionaries';
import {
  HYPOTHESIS_ACTION_LABELS, type HypothesisAction, KIND_LABELS, type MemoryCommand, ORIGIN_LABELS, STATUS_LABELS, deleteEvidence,
  evidenceSummary, excludeEvidence, filterHypotheses, hypothesisActions, hypothesisCommand, needsConfirmation, purgeObservations,
  setCrossProject,
} from './panel';
import type { EvidenceView, HypothesisView, MemoryProjection } from './records';
import { MemorySender } from './sender';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { VirtualRows } from '../components/VirtualRows';
import './memory.css';
import { useFrozen } from '../sharing/authority';

const HYPOTHESIS_ROW = 112;
const EVIDENCE_ROW = 72;
/** How long typing rests before the query is asked of the core. */
const QUERY_PAUSE_MS = 250;

interface Asking {
  command: MemoryCommand;
  what: string;
}

type Correction = { id: number; text: string };
const isCorrection = (v: unknown): v is Correction | null =>
  v === null || (typeof v === 'object' && Number.isInteger((v as Correction).id) && typeof (v as Correction).text === 'string');

/**
 * What Halvesta has learnt of the photographer's taste and why: the evidence and the hypotheses,
 * a query over hypotheses, the cross-project switch and the author's hypotheses. Every action is
 * one memory request; the memory is read again after each, and after "agent:task:updated".
 */
export function MemoryPanel(props: { project: ProjectView; onClose: () => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const projectId = props.project.id;
  const [memory, setMemory] = useState<MemoryProjection | null>(null);
  const [query, setQuery] = useState('');
  const [answer, setAnswer] = useState<{ query: string; projection: MemoryProjection } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // a project being shared, or shared, takes no memory request (the promotion gate refuses it)
  const frozen = useFrozen() !== null;
  const off = busy || frozen;
  const [asking, setAsking] = useState<Asking | null>(null);
  // a correction being typed is kept until it is saved or cancelled
  const [correcting, setCorrecting] = useKept<Correction | null>(`memory-correction.${projectId}`, null, isCorrection);
  const tRef = useRef(t);
  tRef.current = t;
  const queryRef = useRef(query);
  queryRef.current = query;
  const sender = useMemo(() => new MemorySender((p, command, id) => client.memory.receipt(p, command, id)), [client]);
  const names = useMemo(() => new Map(props.project.photos.map((p) => [p.id, p.name])), [props.project.photos]);

  const readQuery = useCallback(async (q: string) => {
    if (q.trim() === '') return setAnswer(null);
    try {
      const projection = await client.memory.query(projectId, q);
      if (queryRef.current === q) setAnswer({ query: q, projection });
    } catch (e) {
      if (queryRef.current === q) setNotice(describeFailure(e, tRef.current));
    }
  }, [client, projectId]);

  const read = useCallback(async () => {
    try {
      setMemory(await client.memory.query(projectId));
    } catch (e) {
      setNotice(describeFailure(e, tRef.current));
    }
    await readQuery(queryRef.current);
  }, [client, projectId, readQuery]);

  useEffect(() => {
    void read();
  }, [read]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    client.listen('agent:task:updated', (payload) => {
      if (concerns(payload, projectId)) void read();
    }).then((f) => (gone ? f() : (unlisten = f))).catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [client, projectId, read]);

  useEffect(() => {
    if (query.trim() === '') return setAnswer(null);
    const timer = window.setTimeout(() => void readQuery(query), QUERY_PAUSE_MS);
    return () => window.clearTimeout(timer);
  }, [query, readQuery]);

  const send = async (command: MemoryCommand) => {
    setBusy(true);
    setNotice(null);
    try {
      await sender.run(projectId, command);
      return true;
    } catch (e) {
      setNotice(describeFailure(e, t, '记忆操作失败'));
      return false;
    } finally {
      await read();
      setBusy(false);
    }
  };

  const act = (command: MemoryCommand, what: string) => {
    if (needsConfirmation(command)) setAsking({ command, what });
    else void send(command);
  };

  const matched = answer && answer.query === query ? new Set(answer.projection.hypotheses.map((h) => h.id)) : null;
  const hypotheses = useMemo(() => filterHypotheses(memory?.hypotheses ?? [], query, matched), [memory, query, answer]); // eslint-disable-line react-hooks/exhaustive-deps
  const authorHypotheses = query.trim() !== '' ? (answer?.query === query ? answer.projection.authorHypotheses : []) : memory?.authorHypotheses ?? [];

  const hypothesisRow = (h: HypothesisView) => (
    <article className="memory-hypothesis" data-hypothesis-id={h.id} data-status={h.status} data-disabled={h.disabled}>
      <p className="memory-statement">{h.statement}</p>
      <p className="memory-facts">
        <span data-testid="hypothesis-status">{s(STATUS_LABELS[h.status])}</span>
        <span>{s(ORIGIN_LABELS[h.origin] ?? h.origin)}</span>
        <span data-testid="evidence-count">{fill(s('证据 {count}'), { count: h.evidenceIds.length })}</span>
        {h.disabled ? <span className="memory-flag">{s('已停用')}</span> : null}
      </p>
      {h.userCorrection !== null ? <p className="memory-correction" data-testid="hypothesis-correction">{h.userCorrection}</p> : null}
      <div className="memory-actions">
        {hypothesisActions(h).map((a: HypothesisAction) => (
          <button key={a} disabled={off} onClick={() => {
            if (a === 'correct') setCorrecting({ id: h.id, text: h.userCorrection ?? '' });
            else act(hypothesisCommand(a, h.id), h.statement);
          }}>{s(HYPOTHESIS_ACTION_LABELS[a])}</button>
        ))}
      </div>
    </article>
  );

  const evidenceRow = (e: EvidenceView) => (
    <article className="memory-evidence" data-evidence-id={e.id} data-excluded={e.excluded}>
      <p className="memory-facts">
        <span>{s(KIND_LABELS[e.kind] ?? e.kind)}</span>
        {e.photoId ? <span>{names.get(e.photoId) ?? e.photoId}</span> : null}
        {e.excluded ? <span className="memory-flag">{s('已排除')}</span> : null}
      </p>
      <p className="memory-detail">{evidenceSummary(e)}</p>
      <div className="memory-actions">
        <button disabled={off} onClick={() => act(excludeEvidence(e.id, !e.excluded), '')}>{s(e.excluded ? '恢复证据' : '排除')}</button>
        <button disabled={off} onClick={() => act(deleteEvidence(e.id), evidenceSummary(e))}>{s('删除证据')}</button>
      </div>
    </article>
  );

  return (
    <aside className="memory-panel" data-testid="memory-panel" aria-label={t('nav.memory')}>
      <header className="modal-head">
        <h2>{t('nav.memory')}</h2>
        <button className="icon" aria-label={s('关闭')} onClick={props.onClose}>×</button>
      </header>
      {memory ? <p className="muted memory-notice" data-testid="memory-notice">{s(memory.notice)}</p> : <p className="muted">{s('正在读取…')}</p>}
      <div className="memory-tools">
        <input type="search" aria-label={s('检索记忆')} placeholder={s('检索记忆')} value={query} maxLength={400}
          onChange={(e) => setQuery(e.target.value)} />
        <label>
          <input type="checkbox" aria-label={s('跨项目记忆')} checked={memory?.crossProjectEnabled ?? false} disabled={off || !memory}
            onChange={(e) => void send(setCrossProject(e.target.checked))} />
          {s('跨项目记忆')}
        </label>
        <button disabled={off} onClick={() => act(purgeObservations(), '')}>{s('清除观察缓存')}</button>
      </div>
      {memory?.crossProjectEnabled ? <p className="muted memory-notice" data-testid="author-memory-notice">{s(memory.authorMemoryNotice)}</p> : null}
      <p className="memory-refusal" role="status" data-testid="memory-refusal">{notice ?? ''}</p>
      {asking ? (
        <div className="banner memory-confirm" role="alertdialog" data-testid="memory-confirm">
          <span>{s('删除后不能恢复。')}{asking.what ? <q>{asking.what}</q> : null}</span>
          <button className="primary" onClick={() => { const c = asking.command; setAsking(null); void send(c); }}>{s('确定')}</button>
          <button onClick={() => setAsking(null)}>{s('取消')}</button>
        </div>
      ) : null}
      {correcting ? (
        <form className="banner memory-correct" role="dialog" aria-label={s('纠正')} data-testid="memory-correct"
          onSubmit={(e) => {
            e.preventDefault();
            const c = correcting;
            void send(hypothesisCommand('correct', c.id, c.text)).then((ok) => ok && setCorrecting(null));
          }}>
          <label>
            {s('纠正内容')}
            <input aria-label={s('纠正内容')} value={correcting.text} maxLength={500} onChange={(e) => setCorrecting({ ...correcting, text: e.target.value })} />
          </label>
          <button type="submit" className="primary" disabled={off}>{s('保存')}</button>
          <button type="button" onClick={() => setCorrecting(null)}>{s('取消')}</button>
        </form>
      ) : null}
      <h3>{s('偏好假设')} <span className="count" data-testid="hypothesis-total">{hypotheses.length}</span></h3>
      {memory && hypotheses.length === 0 ? <p className="muted">{s(query.trim() ? '没有符合检索的假设' : '还没有学到偏好')}</p> : null}
      <VirtualRows items={hypotheses} rowHeight={HYPOTHESIS_ROW} className="memory-list" testId="memory-hypotheses" keyOf={(h) => h.id} render={hypothesisRow} />
      {memory?.crossProjectEnabled && authorHypotheses.length > 0 ? (
        <>
          <h3>{s('其他项目的假设')}</h3>
          <ul className="memory-author" data-testid="author-hypotheses">
            {authorHypotheses.map((h) => <li key={`${h.projectId}-${h.id}`}>{h.statement}</li>)}
          </ul>
        </>
      ) : null}
      <h3>{s('人工证据')} <span className="count">{memory?.evidence.length ?? 0}</span></h3>
      <VirtualRows items={memory?.evidence ?? []} rowHeight={EVIDENCE_ROW} className="memory-list" testId="memory-evidence" keyOf={(e) => e.id} render={evidenceRow} />
    </aside>
  );
}
