import { useEffect, useRef, useState } from 'react';
import { newId } from '../api/ids';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { fill } from '../i18n/dictionaries';
import { exportedAmount, fileSize } from '../i18n/sizes';
import type { ExportPlace } from './exportPlace';

/** The forms of a project export, each with what it holds; `paths` when local paths may be included. */
export const EXPORT_FORMS: readonly { format: string; label: string; hint: string; paths: boolean }[] = [
  { format: 'json', label: 'JSON 编辑快照', hint: '整个项目的编辑状态与操作历史，供备份或其他软件读取', paths: true },
  { format: 'csv', label: 'CSV 照片清单', hint: '每张照片一行：状态、评分、序列位置与备注', paths: true },
  { format: 'html', label: 'HTML 接触印相', hint: '作品序列的缩略图一页看完', paths: false },
  { format: 'print', label: '印刷参考', hint: '作品序列的预览图，按顺序每页两张（标为整页或跨页的单占一页），供印厂对照', paths: false },
  { format: 'sidecar', label: '边车文件夹', hint: '每张照片一份编辑记录，放进新建的文件夹', paths: true },
  { format: 'shared', label: '共享文件夹', hint: '预览图与清单的副本，供在线审阅', paths: false },
];

type Outcome = { kind: 'written'; format: string; path: string; bytes: number } | { kind: 'cancelled' } | { kind: 'failed'; text: string };

/** Past this many bytes the dialog says how large the file will be before it is written. */
export const LARGE_EXPORT = 50_000_000;

export interface ExportProgress {
  written: number;
  estimate: number;
}

/** The progress after a message: the total told first stands (the estimate, not what is written so far). */
export const nextProgress = (now: ExportProgress | null, written: number, total: number): ExportProgress => ({ written, estimate: now?.estimate ?? total });

/** The progress line: what is written of about how much, or only what is written once past the estimate. */
export function progressSentence(p: ExportProgress, s: (zh: string) => string): string {
  if (p.written <= p.estimate) return fill(s('已写入 {written}，共约 {estimate}'), { written: fileSize(p.written), estimate: fileSize(p.estimate) });
  return fill(s('已写入 {written}，超出了估计'), { written: fileSize(p.written) });
}

/** What the page follows of a running export: its id and how far it got. */
export interface ExportRun {
  exportId: string;
  onProgress: (written: number, estimate: number) => void;
}

/** Writes one export of the project at a place picked in the save (or folder) chooser, and says where it went. */
export function ExportDialog(props: {
  run: (format: string, includePaths: boolean, follow: ExportRun) => Promise<{ path: string; bytes: number } | null>;
  /** About the bytes the format writes, or null when not known; a large one is said before it starts. */
  estimate?: (format: string) => Promise<number | null>;
  cancel?: (exportId: string) => Promise<unknown>;
  /** Told where it stands: its dialog, or aside on its line (writing, then how it ended), where the workspace keeps the keyboard. */
  onPlace?: (place: Exclude<ExportPlace, 'none'>) => void;
  onClose: () => void;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const [format, setFormat] = useState('json');
  const [withPaths, setWithPaths] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [estimate, setEstimate] = useState<number | null>(null);
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const running = useRef<string | null>(null);
  const form = EXPORT_FORMS.find((f) => f.format === format) ?? EXPORT_FORMS[0];
  const { estimate: estimateOf } = props;

  useEffect(() => {
    let live = true;
    setEstimate(null);
    if (estimateOf) {
      estimateOf(format).then(
        (bytes) => live && setEstimate(bytes),
        () => undefined,
      );
    }
    return () => {
      live = false;
    };
  }, [format, estimateOf]);

  // Once the place is chosen and the bytes flow, the dialog steps aside for a line of progress and
  // does not come back over the workspace: the line then says how the export ended, and the keys
  // typed meanwhile and after go to the workspace. A written file is said on that line also when
  // its progress never came (a short export).
  const [aside, setAside] = useState(false);
  const start = async () => {
    setWaiting(true);
    setOutcome(null);
    setProgress(null);
    const exportId = newId();
    running.current = exportId;
    try {
      const receipt = await props.run(format, form.paths && withPaths, {
        exportId,
        onProgress: (written, total) => {
          setProgress((now) => nextProgress(now, written, total));
          setAside(true);
        },
      });
      setOutcome(receipt ? { kind: 'written', format, path: receipt.path, bytes: receipt.bytes } : { kind: 'cancelled' });
      if (receipt) setAside(true);
    } catch (e) {
      setOutcome({ kind: 'failed', text: describeFailure(e, t) });
    } finally {
      running.current = null;
      setWaiting(false);
      setProgress(null);
    }
  };
  const { onPlace } = props;
  useEffect(() => {
    if (aside && document.activeElement instanceof HTMLElement && document.activeElement.closest('[role="dialog"]')) document.activeElement.blur();
  }, [aside]);
  useEffect(() => onPlace?.(!aside ? 'dialog' : waiting ? 'writing' : 'ended'), [aside, waiting, onPlace]);
  const stop = () => {
    if (running.current && props.cancel) void props.cancel(running.current).catch(() => undefined);
  };

  const progressLine = progress ? (
    <span className="muted" role="status" data-testid="export-progress">
      {progressSentence(progress, s)}
    </span>
  ) : null;
  const result =
    outcome?.kind === 'written' ? (
      <span className="ok" role="status" data-testid="export-result">
        {s('已导出到')} <code>{outcome.path}</code>
        {outcome.bytes > 0 ? ` · ${exportedAmount(outcome.format, outcome.bytes, s)}` : ''}
      </span>
    ) : outcome?.kind === 'cancelled' ? (
      <span className="muted" role="status" data-testid="export-result">{s('已取消，没有写入任何文件。')}</span>
    ) : outcome?.kind === 'failed' ? (
      <span className="error" role="alert" data-testid="export-result">{outcome.text}</span>
    ) : null;
  if (aside) {
    return (
      <div className="export-running" aria-label={s('导出项目')} data-testid="export-dialog">
        {waiting ? progressLine : result}
        {waiting && props.cancel ? (
          <button onClick={stop} data-testid="export-stop">
            {s('停止导出')}
          </button>
        ) : null}
        {!waiting ? (
          <button onClick={props.onClose} data-testid="export-done">
            {s('完成')}
          </button>
        ) : null}
      </div>
    );
  }

  return (
    <Modal title={s('导出项目')} onClose={() => !waiting && props.onClose()} testId="export-dialog">
      <fieldset className="export-forms" disabled={waiting}>
        <legend>{s('导出格式')}</legend>
        {EXPORT_FORMS.map((f) => (
          <label key={f.format} className="check">
            <input type="radio" name="export-format" value={f.format} checked={format === f.format} onChange={() => setFormat(f.format)} />
            <span>
              {s(f.label)}
              <span className="hint"> · {s(f.hint)}</span>
            </span>
          </label>
        ))}
      </fieldset>
      <label className="check export-paths">
        <input
          type="checkbox"
          checked={form.paths && withPaths}
          disabled={waiting || !form.paths}
          onChange={(e) => setWithPaths(e.target.checked)}
          data-testid="export-paths"
        />
        <span>
          {s('包含本地文件路径')}
          <span className="hint"> · {s(form.paths ? '原图与边车在这台电脑上的位置；分享给别人时请不要勾选' : '这种格式不写本地路径')}</span>
        </span>
      </label>
      {estimate !== null && estimate >= LARGE_EXPORT && !waiting && !outcome ? (
        <p className="muted" data-testid="export-size">{fill(s('文件约 {size}，写出需要一些时间'), { size: fileSize(estimate) })}</p>
      ) : null}
      {result ? <p className="export-outcome">{result}</p> : null}
      <div className="form-actions">
        {waiting ? <span className="muted">{s('等待选择保存位置…')}</span> : null}
        <button onClick={props.onClose} disabled={waiting}>{outcome?.kind === 'written' ? s('完成') : t('common.cancel')}</button>
        <button className="primary" onClick={() => void start()} disabled={waiting} data-testid="export-start">
          {s(format === 'sidecar' || format === 'shared' ? '选择文件夹并导出' : '选择位置并导出')}
        </button>
      </div>
    </Modal>
  );
}
