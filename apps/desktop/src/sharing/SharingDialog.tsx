import { useCallback, useEffect, useState } from 'react';
import { actionsFor, memoryTexts, readSharingStatus, type ShareAction, shareRequest, type SharingStatus, statusSentence } from './sharing';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { useRun } from '../components/useRun';
import { Modal } from '../components/Modal';

/** Said before the click that starts a promotion: what it does to editing here, and the way back. */
export const STOPS_EDITING =
  '共享开始后，本机立即停止编辑此项目：评分、取舍、备注、画布、出版物与导入都会关闭，写入权威交给云端。迁移完成前可以“取消迁移”回到本地编辑；完成后不能撤回。';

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
  // each button with a plain sentence of what it does
  const shareButtons = [
    { testId: 'sharing-resume', label: '继续迁移', what: '上传派生预览，把项目迁移为共享项目；此后本机停止编辑，完成后得到评审链接', enabled: can.resume, primary: true, run: () => void share('resume') },
    { testId: 'sharing-abort', label: '取消迁移', what: '停止这次迁移，不再继续上传', enabled: can.abort, run: () => void share('abort') },
    { testId: 'sharing-open', label: '打开评审', what: '在浏览器中打开评审页面', enabled: can.review, run: () => void run(() => client.sharing.openSharedReview(props.projectId)) },
    {
      testId: 'sharing-memories',
      label: '读取作者记忆',
      what: '读取共享项目中的作者记忆，列在下方',
      enabled: can.review,
      run: () => void run(async () => setMemories(memoryTexts(await client.sharing.authorMemories(props.projectId)))),
    },
  ];
  return (
    <Modal title={t('nav.shared')} onClose={props.onClose} testId="sharing-dialog">
      <p data-testid="sharing-state">{status ? t.sentence(statusSentence(status)) : t('common.loading')}</p>
      {status?.reviewLink ? (
        <p>
          {t.sentence('评审链接')}: <code data-testid="sharing-link">{status.reviewLink}</code>
        </p>
      ) : null}
      <div className="form sharing-form">
        <label>
          {t.sentence('服务地址')}
          <input value={serviceUrl} onChange={(e) => setServiceUrl(e.target.value)} data-testid="sharing-service" />
        </label>
        <label>
          {t.sentence('评审地址')}
          <input value={reviewUrl} onChange={(e) => setReviewUrl(e.target.value)} data-testid="sharing-review" />
        </label>
        <label className="check">
          <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} data-testid="sharing-consent" />
          {t.sentence('我明确同意上传派生预览（不含原图、GPS 与本机路径）')}
        </label>
      </div>
      {status && status.authority !== 'shared' ? (
        <p className="notice" data-testid="sharing-stops-editing">{t.sentence(STOPS_EDITING)}</p>
      ) : null}
      <ul className="share-actions">
        {shareButtons.map((b) => (
          <li key={b.testId}>
            <button className={b.primary ? 'primary' : undefined} disabled={busy || !b.enabled} onClick={b.run} aria-describedby={`${b.testId}-what`} data-testid={b.testId}>
              {t.sentence(b.label)}
            </button>
            <span className="hint" id={`${b.testId}-what`}>{t.sentence(b.what)}</span>
          </li>
        ))}
      </ul>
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
