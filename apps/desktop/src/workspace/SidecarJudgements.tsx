import { useState } from 'react';
import type { SidecarProposal, SidecarScan } from '../api/check';
import { type ProjectView, SIDECAR_APPLY_FAILED, SIDECAR_READ_FAILED } from '../api/client';
import { fill } from '../i18n/dictionaries';
import { NOT_UNDONE, READING, afterBackfill, batchChange, batchSafe, blocked, blockedText, emptyWords, externalLine, localLine } from './sidecar';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { useFrozen } from '../sharing/authority';

const ALL = '';

/** Reads the ratings and pick flags other software left in XMP sidecars and adopts them on request. */
export function SidecarJudgements(props: { projectId: string; onChanged: (view: ProjectView) => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [proposals, setProposals] = useState<SidecarProposal[] | null>(null);
  const [reading, setReading] = useState(false);
  /** The photo being adopted, ALL for the batch, null when idle. */
  const [applying, setApplying] = useState<string | null>(null);
  const [report, setReport] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // the batch lists what it will change and waits for a second press
  const [previewing, setPreviewing] = useState(false);
  /** What the latest reading found and what its sidecars said; while one runs, how far it is. */
  const [scan, setScan] = useState<SidecarScan | null>(null);
  const [progress, setProgress] = useState<SidecarScan | null>(null);
  /** How many the adoption just before the latest reading filled: they agree now, and are said to be filled. */
  const [filled, setFilled] = useState(0);

  /** Reads the proposals, the list on screen set aside meanwhile; null when the reading failed. */
  const read = async (): Promise<{ proposals: SidecarProposal[]; scan: SidecarScan | null } | null> => {
    setReading(true);
    setError(null);
    setProgress(null);
    setFilled(0);
    let last: SidecarScan | null = null;
    try {
      const found = await client.projects.sidecarProposals(props.projectId, (p) => {
        last = p;
        setProgress(p);
      });
      setProposals(found);
      setScan(last);
      return { proposals: found, scan: last };
    } catch (e) {
      setError(describeFailure(e, t, SIDECAR_READ_FAILED));
      return null;
    } finally {
      setReading(false);
      setProgress(null);
    }
  };

  /** Runs one adoption, reads the proposals again since they changed, and reports it with what is left. */
  const adopt = async (
    key: string,
    work: () => Promise<{ report: (left: SidecarProposal[], scan: SidecarScan | null) => string; view: ProjectView; filled: number }>,
  ) => {
    setApplying(key);
    setError(null);
    setReport(null);
    setProgress(null);
    let done: Awaited<ReturnType<typeof work>>;
    try {
      done = await work();
    } catch (e) {
      setError(describeFailure(e, t, SIDECAR_APPLY_FAILED));
      return;
    } finally {
      setApplying(null);
    }
    props.onChanged(done.view);
    const again = await read();
    setFilled(done.filled);
    setReport(done.report(again?.proposals ?? [], again?.scan ?? null));
  };

  const one = (p: SidecarProposal) =>
    adopt(p.photoId, async () => {
      const view = await client.projects.applySidecarJudgement(props.projectId, p.photoId);
      return { report: () => fill(s('已回填 {name}。'), { name: p.filename }), view, filled: 1 };
    });
  const all = () =>
    adopt(ALL, async () => {
      const done = await client.projects.backfillSidecarJudgements(props.projectId, setProgress);
      return { report: (left: SidecarProposal[], after: SidecarScan | null) => afterBackfill(done, left, after, t), view: done.project, filled: done.applied };
    });

  // a project being shared, or shared, takes no judgement (the promotion gate refuses it)
  const frozen = useFrozen() !== null;
  const working = reading || applying !== null;
  const idle = !working && !frozen;
  // the list read before is not shown while the sidecars are read again
  const listed = working ? null : proposals;
  const safe = proposals ? batchSafe(proposals) : [];
  return (
    <section data-testid="sidecar-judgements">
      <h3>{s('外部软件里的判断')}</h3>
      <div className="form-actions">
        <button disabled={reading || applying !== null} onClick={() => void read()} data-testid="sidecar-read">
          {reading ? s('正在读取…') : proposals === null ? s('读取外部判断') : s('重新读取')}
        </button>
        {safe.length > 0 ? (
          <button disabled={!idle || previewing} onClick={() => setPreviewing(true)} data-testid="sidecar-backfill">
            {applying === ALL ? s('正在回填…') : fill(s('一键回填 {count} 条'), { count: safe.length })}
          </button>
        ) : null}
      </div>
      {previewing && safe.length > 0 ? (
        <div className="sidecar-preview" data-testid="sidecar-preview">
          <p>{fill(s('将改动这 {count} 张：'), { count: safe.length })}</p>
          <ul>
            {safe.map((p) => (
              <li key={p.photoId}>
                <strong>{p.filename}</strong> <span className="muted">{batchChange(p, t)}</span>
              </li>
            ))}
          </ul>
          <p className="hint">{s(NOT_UNDONE)}</p>
          <div className="form-actions">
            <button onClick={() => setPreviewing(false)}>{t('common.cancel')}</button>
            <button className="primary" disabled={!idle} data-testid="sidecar-backfill-confirm" onClick={() => {
              setPreviewing(false);
              void all();
            }}>{fill(s('确认回填 {count} 条'), { count: safe.length })}</button>
          </div>
        </div>
      ) : null}
      {!idle ? (
        <p className="muted" role="status" data-testid="sidecar-progress">
          {progress ? fill(s(READING), { read: progress.read, found: progress.found }) : s(reading ? '正在读取…' : '正在回填…')}
        </p>
      ) : null}
      {listed && listed.length === 0 ? <p className="muted" data-testid="sidecar-empty">{emptyWords(scan, t, filled)}</p> : null}
      {listed && listed.length > 0 ? (
        <ul>
          {listed.map((p) => {
            const reason = blocked(p);
            return (
              <li key={p.photoId} data-testid="sidecar-proposal" data-photo-id={p.photoId}>
                <strong title={p.sidecarPath}>{p.filename}</strong> <span className="muted">{externalLine(p, t)}</span>{' '}
                <span>{localLine(p, t)}</span>{' '}
                {reason === null ? (
                  <button disabled={!idle} onClick={() => void one(p)}>
                    {applying === p.photoId ? s('正在回填…') : s('回填这一条')}
                  </button>
                ) : (
                  <span className="hint" data-testid="sidecar-reason">{blockedText(reason, t)}</span>
                )}
              </li>
            );
          })}
        </ul>
      ) : null}
      {report ? <p role="status" data-testid="sidecar-report">{report}</p> : null}
      {error ? <p className="error" role="alert">{error}</p> : null}
    </section>
  );
}
