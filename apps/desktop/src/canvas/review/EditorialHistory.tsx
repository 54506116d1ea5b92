// A board's editorial history: the adopted merges and their reverts, newest first, in pages of 100
// ("更早" reads the next older page by the last entry's cursor). "撤回" previews taking a merge
// back — the board now and as the revert would leave it, the reasons that block it, the comments
// it puts back — and "确认撤回" sends the revert through the canvas outbox.
import { useCallback, useEffect, useRef, useState } from 'react';
import { revertAction } from './review';
import type { HistoryEntry, RevertSimulation } from './reviewRecords';
import { fill } from '../../i18n/dictionaries';
import { useApp } from '../../app/context';
import { localTime } from '../../i18n/time';
import { describeFailure } from '../../app/failure';
import { MiniBoard, NODE_KIND, usePhotoSources } from './ReviewParts';
import { useFrozen } from '../../sharing/authority';

const PAGE = 100;

export function EditorialHistory(props: { projectId: string; boardId: string; onChanged: () => void; onClose: () => void }) {
  const { client, t, locale } = useApp();
  const s = t.sentence;
  const { projectId, boardId, onChanged } = props;
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [more, setMore] = useState(false);
  const [preview, setPreview] = useState<RevertSimulation | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const frozen = useFrozen() !== null;
  const tRef = useRef(t);
  tRef.current = t;

  const load = useCallback(async () => {
    try {
      const page = await client.canvas.editorialHistory(projectId, boardId);
      setEntries(page);
      setMore(page.length === PAGE);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  }, [client, projectId, boardId]);

  useEffect(() => {
    void load();
  }, [load]);

  const earlier = async () => {
    const last = entries?.[entries.length - 1];
    if (!last) return;
    try {
      const page = await client.canvas.editorialHistory(projectId, boardId, last.cursor);
      setEntries([...(entries ?? []), ...page]);
      setMore(page.length === PAGE);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  };

  const askRevert = async (entry: HistoryEntry) => {
    setStatus(null);
    try {
      setPreview(await client.canvas.simulateRevert(projectId, boardId, entry.commandId));
    } catch (e) {
      setPreview(null);
      setStatus(describeFailure(e, tRef.current));
    }
  };

  const confirm = async () => {
    if (!preview) return;
    setBusy(true);
    setStatus(null);
    try {
      await client.canvas.edit(projectId, boardId, [revertAction(preview.mergeCommandId, preview.simulationId)]);
      setPreview(null);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
      // what taking it back would do now, or why it cannot be previewed any more
      try {
        setPreview(await client.canvas.simulateRevert(projectId, boardId, preview.mergeCommandId));
      } catch {
        setPreview(null);
      }
    } finally {
      setBusy(false);
      await load();
      onChanged();
    }
  };

  return (
    <aside className="editorial-history" data-testid="editorial-history">
      <header className="review-head">
        <h3>{s('编辑历史')}</h3>
        <button onClick={props.onClose}>{s('关闭')}</button>
      </header>
      {status ? <p className="error" role="alert">{status}</p> : null}
      {entries === null ? <p className="muted">{t('common.loading')}</p> : null}
      {entries !== null && entries.length === 0 ? <p className="muted">{s('还没有采纳过方案。')}</p> : null}
      <ul className="history-entries">
        {(entries ?? []).map((e) => (
          <li
            key={e.commandId}
            data-command-id={e.commandId}
            data-compensation={e.isCompensation ? 'true' : 'false'}
            data-undone={e.undone ? 'true' : 'false'}
            data-compensated={e.compensated ? 'true' : 'false'}
          >
            <strong>{s(e.isCompensation ? '撤回采纳' : '采纳方案')}</strong>
            <time className="muted" dateTime={e.createdAt}>{localTime(e.createdAt, locale)}</time>
            <span>{fill(s('{count} 个节点'), { count: e.changeCount })} · {e.nodeTypes.map((k) => s(NODE_KIND[k] ?? k)).join('、')}</span>
            {e.undone ? <span className="tag">{s('已撤销')}</span> : null}
            {e.compensated ? <span className="tag">{s('已撤回')}</span> : null}
            {!e.isCompensation && !e.undone && !e.compensated ? (
              <button onClick={() => void askRevert(e)}>{s('撤回')}</button>
            ) : null}
          </li>
        ))}
      </ul>
      {more ? <button onClick={() => void earlier()}>{s('更早')}</button> : null}
      {preview ? <RevertPreview preview={preview} busy={busy || frozen} onConfirm={() => void confirm()} onCancel={() => setPreview(null)} /> : null}
    </aside>
  );
}

function RevertPreview(props: { preview: RevertSimulation; busy: boolean; onConfirm: () => void; onCancel: () => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const p = props.preview;
  const sources = usePhotoSources(p.photoSources);
  return (
    <section className="revert-preview" data-testid="revert-preview" data-can-apply={p.canApply ? 'true' : 'false'}>
      <h4>{s('撤回预览')}</h4>
      <div className="revert-boards">
        <figure>
          <figcaption>{s('现在')}</figcaption>
          <MiniBoard nodes={p.currentNodes} sources={sources} testId="revert-current" />
        </figure>
        <figure>
          <figcaption>{s('撤回后')}</figcaption>
          <MiniBoard nodes={p.mergedNodes} sources={sources} testId="revert-restored" />
        </figure>
      </div>
      {p.conflicts.length > 0 ? (
        <ul className="blocking" data-testid="revert-reasons">
          {p.conflicts.map((r) => (
            <li key={r} className="error">{s(r)}</li>
          ))}
        </ul>
      ) : null}
      {p.restoredCommentCount > 0 ? <p className="muted">{fill(s('{count} 条评论将回到原处'), { count: p.restoredCommentCount })}</p> : null}
      <div className="review-actions">
        <button onClick={props.onCancel}>{s('取消')}</button>
        <button className="primary" disabled={!p.canApply || props.busy} onClick={props.onConfirm}>{s('确认撤回')}</button>
      </div>
    </section>
  );
}
