import { useCallback, useEffect, useState } from 'react';
import { actionsFor, memoryTexts, readSharingStatus, type ShareAction, shareRequest, type SharingStatus, statusSentence } from '../sharing/sharing';
import { useApp } from './context';
import { describeFailure } from './failure';
import { useRun } from './useRun';
import { Modal } from './Modal';

/**
 * The sharing window: explicit consent to upload derived previews, the service and review
 * addresses, resume or abort of the promotion, its status and stored record, the review link and
 * the author memories of a shared project. The core's answers are shown as text.
 */
export function SharingDialog(props: { projectId: string; revision: number; onClose: () => void; onChanged: () => void }) {
  const { client, t } = useApp();
  const [status, setStatus] = useState<SharingStatus | null>(null);
  const [serviceUrl, setServiceUrl] = useState('');
  const [reviewUrl, setReviewUrl] = useState('');
  const [consent, setConsent] = useState(false);
  const [memories, setMemories] = useState<string[] | null>(null);
  const { busy, failure, setFailure, run } = useRun(t);

  const show = useCallback((s: SharingStatus) => {
    setStatus(s);
    if (s.serviceUrl) setServiceUrl(s.serviceUrl);
    if (s.reviewUrl) setReviewUrl(s.reviewUrl);
  }, []);

  useEffect(() => {
    let gone = false;
    void (async () => {
      try {
        const cloud = await client.cloud.status();
        if (!gone) {
          setServiceUrl((v) => v || cloud.origin);
          setReviewUrl((v) => v || cloud.origin);
        }
        const s = readSharingStatus(await client.sharing.status(props.projectId));
        if (!gone) show(s);
      } catch (e) {
        if (!gone) setFailure(describeFailure(e, t));
      }
    })();
    return () => {
      gone = true;
    };
  }, [client, props.projectId, show, t]);

  const share = (action: ShareAction) =>
    run(async () => {
      try {
        const reply = await client.sharing.share(shareRequest(props.projectId, props.revision, serviceUrl, reviewUrl, action, consent));
        show(readSharingStatus(reply));
      } finally {
        // A failed run may have frozen or released the project: read both again.
        props.onChanged();
        show(readSharingStatus(await client.sharing.status(props.projectId)));
      }
    });

  const can = status ? actionsFor(status) : { resume: false, abort: false, review: false };
  return (
    <Modal title={t('nav.shared')} onClose={props.onClose} testId="sharing-dialog">
      <p data-testid="sharing-state">{status ? t.sentence(statusSentence(status)) : '…'}</p>
      {status?.reviewLink ? (
        <p>
          {t.sentence('评审链接')}: <code data-testid="sharing-link">{status.reviewLink}</code>
        </p>
      ) : null}
      <label>
        {t.sentence('服务地址')} <input value={serviceUrl} onChange={(e) => setServiceUrl(e.target.value)} data-testid="sharing-service" />
      </label>
      <label>
        {t.sentence('评审地址')} <input value={reviewUrl} onChange={(e) => setReviewUrl(e.target.value)} data-testid="sharing-review" />
      </label>
      <label>
        <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} data-testid="sharing-consent" />{' '}
        {t.sentence('我明确同意上传派生预览（不含原图、GPS 与本机路径）')}
      </label>
      <div className="actions">
        <button className="primary" disabled={busy || !can.resume} onClick={() => void share('resume')} data-testid="sharing-resume">
          {t.sentence('继续迁移')}
        </button>
        <button disabled={busy || !can.abort} onClick={() => void share('abort')} data-testid="sharing-abort">
          {t.sentence('取消迁移')}
        </button>
        <button disabled={busy || !can.review} onClick={() => void run(() => client.sharing.openSharedReview(props.projectId))} data-testid="sharing-open">
          {t.sentence('打开评审')}
        </button>
        <button
          disabled={busy || !can.review}
          onClick={() => void run(async () => setMemories(memoryTexts(await client.sharing.authorMemories(props.projectId))))}
          data-testid="sharing-memories"
        >
          {t.sentence('读取作者记忆')}
        </button>
      </div>
      {memories ? (
        <ul data-testid="sharing-memory-list">
          {memories.map((m, i) => (
            <li key={i}>{m}</li>
          ))}
        </ul>
      ) : null}
      {failure ? (
        <p className="error" role="alert" data-testid="sharing-error">
          {failure}
        </p>
      ) : null}
    </Modal>
  );
}
