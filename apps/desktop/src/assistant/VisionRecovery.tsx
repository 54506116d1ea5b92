import { useState } from 'react';
import { cancellationText, mayQuery, QUERY_LABEL, readRecovery, recoveryText, showsRecovery } from './visionRecovery';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';

/**
 * A task's unanswered image analysis: its last known state and "查询处理结果", which asks the
 * service about the request first sent (never a resend); for a cancelled task the outcome of
 * withdrawing its queued request.
 */
export function VisionRecovery(props: {
  projectId: string;
  taskId: string;
  state: string;
  recovery: unknown;
  cancellation: unknown;
  onQueried: () => void;
}) {
  const { client, t } = useApp();
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const withdrawn = cancellationText(props.state, props.cancellation);
  if (withdrawn) return <p className="agent-vision muted" data-testid="agent-queue-cancellation">{t.sentence(withdrawn)}</p>;
  if (!showsRecovery(props.state, props.recovery)) return null;
  const view = readRecovery(props.recovery)!;
  const query = async () => {
    setBusy(true);
    setNotice(null);
    try {
      await client.agent.queryVisionResult(props.projectId, props.taskId);
    } catch (e) {
      setNotice(describeFailure(e, t));
    } finally {
      setBusy(false);
      props.onQueried();
    }
  };
  return (
    <div className="agent-vision" data-testid="agent-vision-recovery" data-state={view.state}>
      <p>
        {t.sentence(recoveryText(view))} · {t.sentence('{count} 张照片').replace('{count}', String(view.images))}
      </p>
      {mayQuery(view) ? (
        <button disabled={busy} onClick={() => void query()}>{t.sentence(QUERY_LABEL)}</button>
      ) : null}
      {notice ? <p className="notice">{notice}</p> : null}
    </div>
  );
}
