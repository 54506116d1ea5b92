import { useState } from 'react';
import type { ImportJob } from '../api/check';
import type { ProjectView } from '../api/client';
import { userSentence } from '../api/errors';
import { fill } from '../i18n/dictionaries';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { SidecarJudgements } from './SidecarJudgements';
import { useImportJob } from './useImportJob';
import { fileSize } from '../i18n/sizes';

const POLL_MS = 300;
export const UNREADABLE = '无法读取这张照片，请确认文件完整且格式受支持。';

/** The job's progress line; `s` puts its phase into the chosen language. */
export function progressLine(job: ImportJob | null, s: (text: string) => string = (x) => x): string {
  const phase = !job
    ? '正在导入'
    : job.status === 'cancelled'
      ? '已取消；已完成照片保留'
      : job.status === 'completed'
        ? '导入完成'
        : job.total === 0
          ? '正在扫描图库'
          : '正在导入';
  return `${s(phase)} · ${job ? `${job.completed} / ${job.total}` : '…'}`;
}

/** A failed file's sentence: the core's message unless it is technical or empty. */
export const failureSentence = (f: ImportJob['failures'][number]) => userSentence({ code: f.code, message: f.message }, UNREADABLE);

const size = fileSize;
const lastPart = (path: string) => path.slice(path.lastIndexOf('/') + 1);

/** Picks photos, follows the import job and accepts originals whose content changed. */
export function ImportDialog(props: {
  projectId: string;
  /** The project has photos, so their sidecars can be read. */
  hasPhotos: boolean;
  /** The project changed: a write passes the view it answered with; a finished import passes none. */
  onChanged: (view?: ProjectView) => void;
  /** Hands a running job to the workspace's banner and closes the dialog. */
  onBackground: (job: ImportJob) => void;
  onClose: () => void;
}) {
  const { client, t } = useApp();
  const s = t.sentence;
  const [jobId, setJobId] = useState<string | null>(null);
  const [job, setJob] = useState<ImportJob | null>(null);
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [applying, setApplying] = useState<string | null>(null);
  const [applied, setApplied] = useState<Set<string>>(new Set());
  const [changeError, setChangeError] = useState<string | null>(null);

  const running = jobId !== null && (job === null || job.status === 'running') && error === null;

  useImportJob(
    jobId,
    POLL_MS,
    (next) => {
      setJob(next);
      if (next.status !== 'running') props.onChanged();
    },
    (e) => setError(describeFailure(e, t)),
    () => props.onChanged(),
  );

  const follow = (id: string) => {
    setJob(null);
    setApplied(new Set());
    setError(null);
    setJobId(id);
  };

  const pick = async (folder: boolean) => {
    setPicking(true);
    setError(null);
    try {
      const id = await client.projects.import(props.projectId, folder);
      if (id !== null) follow(id);
    } catch (e) {
      setError(describeFailure(e, t));
    } finally {
      setPicking(false);
    }
  };

  const retry = async () => {
    if (!jobId) return;
    try {
      follow(await client.projects.retryImport(jobId));
    } catch (e) {
      setError(describeFailure(e, t));
    }
  };

  const background = () => {
    if (jobId) props.onBackground(job ?? { jobId, projectId: props.projectId, status: 'running', completed: 0, total: 0, imported: 0, skipped: 0, changes: [], failures: [] });
  };

  const close = () => {
    if (picking) return;
    if (running) background();
    else props.onClose();
  };

  const accept = async (photoId: string) => {
    setApplying(photoId);
    setChangeError(null);
    try {
      const view = await client.projects.applyPhotoChange(props.projectId, photoId);
      setApplied((a) => new Set(a).add(photoId));
      props.onChanged(view);
    } catch (e) {
      setChangeError(describeFailure(e, t));
    } finally {
      setApplying(null);
    }
  };

  const ended = job !== null && job.status !== 'running';
  return (
    <Modal title={s('导入照片')} onClose={close} testId="import-dialog">
      <p className="hint">{s('原图保留在原目录。')}</p>
      {picking ? <p role="status">{s('等待系统文件选择器…')}</p> : null}
      {!running ? (
        <div className="form-actions">
          <button disabled={picking} onClick={() => void pick(false)}>{s('选择照片')}</button>
          <button disabled={picking} onClick={() => void pick(true)} data-testid="import-folder">{s('选择文件夹')}</button>
        </div>
      ) : null}
      <details>
        <summary>{s('支持的格式')}</summary>
        <p className="muted">{s('JPEG、PNG、WebP、TIFF。HEIC 和 RAW 支持情况取决于系统解码能力。')}</p>
      </details>
      {error ? <p className="error" role="alert">{error}</p> : null}

      {jobId !== null ? (
        <section data-testid="import-progress">
          <progress max={job && job.total > 0 ? job.total : 1} value={job ? job.completed : 0} />
          <p data-testid="import-line">{progressLine(job, s)}</p>
          {job ? (
            <p className="muted" data-testid="import-counts">
              {fill(s('新增 {imported} 张 · 重复跳过 {skipped} 张 · 内容已变化 {changed} 张 · 失败 {failed} 张'), {
                imported: job.imported,
                skipped: job.skipped,
                changed: job.changes.length,
                failed: job.failures.length,
              })}
            </p>
          ) : null}
        </section>
      ) : null}

      {job && job.changes.length > 0 ? (
        <section data-testid="import-changes">
          <p>
            {fill(
              s('检测到 {count} 张照片的原图被就地改写（在 Lightroom、Capture One 等软件里保存回原文件就是这个形状）。记录还没有变动，确认后才会换成文件现在的内容；选片、备注和序列位置都保留。'),
              { count: job.changes.length },
            )}
          </p>
          <ul>
            {job.changes.map((c) => (
              <li key={c.photoId}>
                <strong>{c.filename}</strong>{' '}
                <span className="muted">
                  {fill(s('库里记的 {width}×{height} · {size}'), { width: c.previousWidth, height: c.previousHeight, size: size(c.previousSize) })}
                  {' → '}
                  {fill(s('文件现在 {width}×{height} · {size}'), { width: c.incomingWidth, height: c.incomingHeight, size: size(c.incomingSize) })}
                </span>{' '}
                {applied.has(c.photoId) ? (
                  <span role="status">{s('已更新这条记录')}</span>
                ) : (
                  <button disabled={applying !== null} onClick={() => void accept(c.photoId)}>
                    {applying === c.photoId ? s('正在更新…') : s('更新这条记录')}
                  </button>
                )}
              </li>
            ))}
          </ul>
          {changeError ? <p className="error" role="alert">{changeError}</p> : null}
        </section>
      ) : null}

      {job && job.failures.length > 0 ? (
        <section data-testid="import-failures">
          <ul>
            {job.failures.map((f) => (
              <li key={f.path}>
                <strong>{lastPart(f.path)}</strong> {s(failureSentence(f))}
              </li>
            ))}
          </ul>
          {ended ? <button onClick={() => void retry()}>{s('重试失败照片')}</button> : null}
        </section>
      ) : null}

      {props.hasPhotos && !picking ? <SidecarJudgements projectId={props.projectId} onChanged={props.onChanged} /> : null}

      <div className="form-actions">
        {running ? (
          <>
            <button onClick={() => jobId && void client.projects.cancelImport(jobId).catch((e) => setError(describeFailure(e, t)))}>
              {s('取消导入')}
            </button>
          </>
        ) : null}
        <button className="primary" disabled={picking} onClick={close}>
          {running ? s('后台继续') : s('完成')}
        </button>
      </div>
    </Modal>
  );
}
