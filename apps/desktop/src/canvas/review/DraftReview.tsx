// The review of an agent's draft beside its source board: the changes with their decisions, the
// decisions themselves (canvas commands on the source board through the outbox), the merge
// preview with its conflicts settled by explicit choices, and the adoption of the preview.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  type PanelState, type ReviewDecision, adopt, buildSelection, chooseFields, decisionAction, emptyPanel, resolutionKey,
  resolve, settle, settlingChoice, toggleChange, withDecision,
} from './review';
import type { CanvasChange, CanvasComparison, MergeSimulation } from './reviewRecords';
import type { PhotoSource } from '../content';
import { fill } from '../../i18n/dictionaries';
import { useApp } from '../../app/context';
import { describeFailure } from '../../app/failure';
import { MiniBoard, NODE_KIND, NodeSummary, usePhotoSources } from './ReviewParts';
import { VirtualRows } from '../../components/VirtualRows';

export const KIND: Record<string, string> = { add: '新增', remove: '移除', change: '修改' };
export const DECISION: Record<string, string> = { pending: '待定', rejected: '已拒绝', deferred: '已暂缓', accepted: '已采纳', partial: '部分采纳' };
export const FIELD: Record<string, string> = {
  position: '位置', size: '尺寸', rotation: '旋转', order: '层级', content: '内容', style: '样式', children: '成员', rendition: '调色版本',
};
const DESCRIPTIVE: Record<string, string> = {
  add: '新增', remove: '移除', move: '移动', resize: '缩放', rendition: '调色版本', annotation: '文字', style: '样式', group: '分组', connector: '连接', change: '修改',
};
/** The label tables of the panel, for the dictionaries' check. */
export const REVIEW_LABELS = () => [KIND, DECISION, FIELD, DESCRIPTIVE, NODE_KIND].flatMap((m) => Object.values(m));
const DECIDE: [ReviewDecision, string][] = [['rejected', '拒绝'], ['deferred', '暂缓'], ['pending', '恢复待定']];
/** Room for a change with its attributes; the list draws only the rows in view. */
const ROW_HEIGHT = 168;

export function DraftReview(props: {
  projectId: string;
  comparison: CanvasComparison;
  /** Reads the comparison again (after a decision or an adoption). */
  onReload: () => Promise<void>;
  /** A change the discussion points at, and starting a thread on a change. */
  highlighted: string | null;
  onComment: (change: CanvasChange) => void;
}) {
  const { client, t } = useApp();
  const s = t.sentence;
  const { projectId, comparison, onReload } = props;
  const sourceId = comparison.sourceBoardId;
  const [panel, setPanel] = useState<PanelState>(emptyPanel);
  const [shown, setShown] = useState<CanvasChange[]>(comparison.changes);
  const [preview, setPreview] = useState<MergeSimulation | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const sources = usePhotoSources(comparison.photoSources);
  const tRef = useRef(t);
  tRef.current = t;

  // a new comparison replaces what receipts showed meanwhile; choices of ids that are gone drop
  useEffect(() => {
    setShown(comparison.changes);
    const ids = new Set(comparison.changes.map((c) => c.id));
    setPanel((p) => ([...p.selected].every((id) => ids.has(id)) ? p : emptyPanel()));
  }, [comparison]);

  const decide = async (change: CanvasChange, decision: ReviewDecision, field?: string) => {
    if (!sourceId) return;
    setStatus(null);
    try {
      await client.canvas.edit(projectId, sourceId, [decisionAction(comparison, [change.id], decision, field)]);
      // shown with the receipt, before the comparison is read again
      setShown((list) => list.map((c) => (c.id === change.id ? withDecision(c, decision, field) : c)));
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
    await onReload();
  };

  const previewFor = useCallback(
    async (state: PanelState, effective: readonly string[]) => {
      setBusy(true);
      setStatus(null);
      try {
        setPreview(await client.canvas.simulateMerge(projectId, buildSelection(comparison, state, effective)));
      } catch (e) {
        setPreview(null);
        setStatus(describeFailure(e, tRef.current));
      } finally {
        setBusy(false);
      }
    },
    [client, projectId, comparison],
  );

  /** A choice inside the preview changes the selection: the preview is asked for again. */
  const choose = (next: PanelState) => {
    setPanel(next);
    if (preview) void previewFor(next, preview.effectiveChangeIds);
  };

  const doAdopt = async () => {
    if (!preview || !sourceId) return;
    setBusy(true);
    setStatus(null);
    const selection = buildSelection(comparison, panel, preview.effectiveChangeIds);
    const outcome = await adopt(selection, preview, {
      apply: (action) => client.canvas.edit(projectId, sourceId, [action]),
      simulate: (sel) => client.canvas.simulateMerge(projectId, sel),
    });
    if (outcome.ok) {
      setPreview(null);
      setPanel(emptyPanel());
    } else {
      setStatus(describeFailure(outcome.failure, tRef.current));
      setPreview(outcome.preview);
    }
    setBusy(false);
    await onReload();
  };

  const byId = useMemo(() => new Map(shown.map((c) => [c.id, c])), [shown]);

  return (
    <section className="draft-review" data-testid="draft-review" data-change-count={shown.length}>
      <header className="review-head">
        <h3>{s('审阅方案')}</h3>
        <span className="muted">{fill(s('{count} 项改动'), { count: shown.length })}</span>
      </header>
      {comparison.sourceChanged ? (
        <p className="warning" role="note" data-testid="source-changed">{s('原画布在生成方案后已有修改，采纳前请仔细核对')}</p>
      ) : null}
      {status ? <p className="error" role="alert" data-testid="review-status">{status}</p> : null}
      <VirtualRows
        className="review-changes"
        testId="review-changes"
        items={shown}
        rowHeight={ROW_HEIGHT}
        keyOf={(c) => c.id}
        render={(c) => (
          <ChangeRow
            change={c}
            sources={sources}
            chosen={panel.selected.has(c.id)}
            chosenFields={panel.fields.get(c.id) ?? null}
            highlighted={props.highlighted === c.id}
            onChoose={(on) => setPanel((p) => toggleChange(p, c.id, on))}
            onFields={(fields) => setPanel((p) => chooseFields(p, c, fields))}
            onDecide={(d, field) => void decide(c, d, field)}
            onComment={() => props.onComment(c)}
          />
        )}
      />
      <div className="review-actions">
        <button className="primary" disabled={busy || panel.selected.size === 0} onClick={() => void previewFor(panel, [])}>
          {s('预览合并')}
        </button>
        {preview ? <button onClick={() => setPreview(null)}>{s('关闭预览')}</button> : null}
      </div>
      {preview ? (
        <MergePreview
          preview={preview}
          panel={panel}
          byId={byId}
          sources={sources}
          busy={busy}
          onChoose={choose}
          onAdopt={() => void doAdopt()}
        />
      ) : null}
    </section>
  );
}

function ChangeRow(props: {
  change: CanvasChange;
  sources: Map<string, PhotoSource>;
  chosen: boolean;
  chosenFields: readonly string[] | null;
  highlighted: boolean;
  onChoose: (on: boolean) => void;
  onFields: (fields: string[]) => void;
  onDecide: (d: ReviewDecision, field?: string) => void;
  onComment: () => void;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const c = props.change;
  const taken = props.chosenFields ?? c.fields;
  return (
    <div
      className={props.highlighted ? 'review-change highlighted' : 'review-change'}
      data-change-id={c.id}
      data-node-id={c.nodeId}
      data-decision={c.decision}
      data-highlighted={props.highlighted ? 'true' : undefined}
    >
      <div className="change-line">
        <label className="choose">
          <input type="checkbox" aria-label={s('选择')} checked={props.chosen} onChange={(e) => props.onChoose(e.target.checked)} />
          {s('选择')}
        </label>
        <strong>{s(KIND[c.kind] ?? c.kind)}</strong>
        <span className="muted">{c.kinds.map((k) => s(DESCRIPTIVE[k] ?? k)).join(' · ')}</span>
        <span className={`decision ${c.decision}`} data-testid="decision">{s(DECISION[c.decision] ?? c.decision)}</span>
      </div>
      <div className="change-nodes">
        <span className="muted">{s('之前')}</span> <NodeSummary node={c.before} sources={props.sources} />
        <span className="muted">{s('之后')}</span> <NodeSummary node={c.after} sources={props.sources} />
      </div>
      <div className="change-buttons">
        {DECIDE.map(([d, label]) => (
          <button key={d} onClick={() => props.onDecide(d)} disabled={c.decision === d}>{s(label)}</button>
        ))}
        <button onClick={props.onComment}>{s('评论')}</button>
      </div>
      {c.fields.length > 0 ? (
        <ul className="change-fields">
          {c.fields.map((f) => (
            <li key={f} data-field={f} data-decision={c.fieldDecisions[f] ?? 'pending'}>
              <label>
                <input
                  type="checkbox"
                  aria-label={`${s('采纳属性')} ${s(FIELD[f] ?? f)}`}
                  disabled={!props.chosen}
                  checked={props.chosen && taken.includes(f)}
                  onChange={(e) => props.onFields(e.target.checked ? [...taken, f] : taken.filter((x) => x !== f))}
                />
                {s(FIELD[f] ?? f)}
              </label>
              <span className="muted">{s(DECISION[c.fieldDecisions[f] ?? 'pending'] ?? '')}</span>
              {DECIDE.map(([d, label]) => (
                <button key={d} className="small" aria-label={`${s(label)} ${s(FIELD[f] ?? f)}`} onClick={() => props.onDecide(d, f)}>
                  {s(label)}
                </button>
              ))}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

function MergePreview(props: {
  preview: MergeSimulation;
  panel: PanelState;
  byId: Map<string, CanvasChange>;
  sources: Map<string, PhotoSource>;
  busy: boolean;
  onChoose: (next: PanelState) => void;
  onAdopt: () => void;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const { preview, panel } = props;
  const auto = new Set(preview.autoIncludedChangeIds);
  const value = (v: unknown) => (v === null || v === undefined ? s('无') : typeof v === 'string' ? v : JSON.stringify(v));
  return (
    <section className="merge-preview" data-testid="merge-preview" data-can-apply={preview.canApply ? 'true' : 'false'}>
      <h4>{s('合并预览')}</h4>
      <MiniBoard nodes={preview.mergedNodes} sources={props.sources} testId="merged-board" />
      <ul className="preview-changes">
        {preview.effectiveChangeIds.map((id) => {
          const c = props.byId.get(id);
          return (
            <li key={id} data-change-id={id} data-auto-included={auto.has(id) ? 'true' : 'false'}>
              <strong>{s(KIND[c?.kind ?? ''] ?? '')}</strong> <NodeSummary node={c?.after ?? c?.before ?? null} sources={props.sources} />
              {auto.has(id) ? <span className="tag">{s('自动包含')}</span> : null}
            </li>
          );
        })}
      </ul>
      {preview.conflicts.length > 0 ? (
        <ul className="blocking" data-testid="blocking-reasons">
          {preview.conflicts.map((r) => (
            <li key={r} className="error">{s(r)}</li>
          ))}
        </ul>
      ) : null}
      {preview.attributeConflicts.map((a) => {
        const key = resolutionKey(a.changeId, a.field);
        const chosen = panel.resolutions.get(key);
        return (
          <div key={key} className="conflict" data-conflict-change={a.changeId} data-field={a.field}>
            <span>{s('属性冲突')}：{s(FIELD[a.field] ?? a.field)}</span>
            <span className="muted">{s('当前')} {value(a.current)} · {s('方案')} {value(a.proposed)}</span>
            <button aria-pressed={chosen === 'keep_current'} onClick={() => props.onChoose(resolve(panel, a.changeId, a.field, 'keep_current'))}>
              {s('保留当前')}
            </button>
            <button aria-pressed={chosen === 'use_draft'} onClick={() => props.onChoose(resolve(panel, a.changeId, a.field, 'use_draft'))}>
              {s('采用方案')}
            </button>
          </div>
        );
      })}
      {preview.structuralConflicts.map((sc) => (
        <div key={`${sc.changeId}-${sc.kind}`} className="conflict" data-conflict-change={sc.changeId} data-kind={sc.kind} data-resolved={sc.resolved ? 'true' : 'false'}>
          <span>{s(sc.kind === 'current_removed' ? '原画布已移除此内容' : '移除此内容会影响关联内容')}</span>
          {sc.currentModified ? <span className="muted">{s('原画布在此之后修改过这项内容')}</span> : null}
          {sc.relatedNodes.length > 0 ? (
            <ul>
              {sc.relatedNodes.map((r) => (
                <li key={r.nodeId}>
                  {s(NODE_KIND[r.nodeType] ?? r.nodeType)} · {s(r.effect === 'remove' ? '一并移除' : '移出成员')}
                </li>
              ))}
            </ul>
          ) : null}
          {sc.preservedCommentCount > 0 ? (
            <span className="muted">{fill(s('{count} 条评论将保留在画布上'), { count: sc.preservedCommentCount })}</span>
          ) : null}
          <button aria-pressed={sc.resolved} onClick={() => props.onChoose(settle(panel, sc.changeId, settlingChoice(sc)))}>
            {s(sc.kind === 'current_removed' ? '恢复节点' : '确认移除')}
          </button>
        </div>
      ))}
      <div className="review-actions">
        <button className="primary" disabled={!preview.canApply || props.busy} onClick={props.onAdopt}>{s('采纳')}</button>
      </div>
    </section>
  );
}
