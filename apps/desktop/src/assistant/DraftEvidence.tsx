import { useState } from 'react';
import { fill, type Translate } from '../i18n/dictionaries';
import { type EvidenceSummary, recheckOutcome } from './evidence';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';

export function recheckSentence(reply: Record<string, unknown>, t: Translate): string {
  const o = recheckOutcome(reply);
  return fill(t.sentence(o.text), o.vars);
}

/** A task's drafts with their evidence counts, each with its re-check ("recheck_draft_evidence"). */
export function DraftEvidence(props: { projectId: string; evidence: EvidenceSummary[]; onChecked: () => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  if (props.evidence.length === 0) return null;
  const recheck = async (draftId: string) => {
    setBusy(draftId);
    setNotice(null);
    try {
      await client.agent.recheckEvidence(props.projectId, draftId);
      setNotice(s('证据已重新核对'));
      props.onChecked();
    } catch (e) {
      setNotice(describeFailure(e, t));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div className="draft-evidence" data-testid="draft-evidence">
      {props.evidence.map((e) => (
        <p key={e.draftId} data-draft-id={e.draftId} data-draft-revision={e.draftRevision ?? ''}>
          <span>{fill(s('证据：{count} 张，已观察 {observed}，未观察 {unobserved}'), { count: e.count, observed: e.observed, unobserved: e.unobserved })}</span>
          {e.omitted > 0 ? <span className="muted"> · {fill(s('略去 {omitted}'), { omitted: e.omitted })}</span> : null}
          <button disabled={busy !== null} onClick={() => void recheck(e.draftId)}>{s('重新核对证据')}</button>
        </p>
      ))}
      {notice ? <p className="muted" role="status">{notice}</p> : null}
    </div>
  );
}

/** The project-wide re-check ("recheck_project_draft_evidence") offered beside the drafts. */
export function ProjectRecheck(props: { projectId: string; onChecked: () => void }) {
  const { client, t } = useApp();
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const run = async () => {
    setBusy(true);
    try {
      setNotice(recheckSentence(await client.projects.recheckProjectEvidence(props.projectId), t));
      props.onChecked();
    } catch (e) {
      setNotice(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="project-recheck">
      <button disabled={busy} onClick={() => void run()}>{t.sentence('重新核对全部草案证据')}</button>
      {notice ? <span className="muted" role="status" data-testid="project-recheck">{notice}</span> : null}
    </div>
  );
}
