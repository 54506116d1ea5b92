import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { newId } from '../api/ids';
import { PUBLICATION_AREA } from '../api/outbox';
import { fill } from '../i18n/dictionaries';
import {
  type Edit, EditLimit, type Pending, addEdit, applyEdits, frameState, newText, pageState, textState, toActions,
} from './edits';
import { pageName } from './preflight';
import {
  type ExportReceipt, type LayoutFrame, type LayoutPage, type PreflightIssue, type PublicationDocument, type PublicationVersion,
  checked, exportReceipt, publicationDocument, publicationVersion,
} from './records';
import { readExhibition } from './exhibition';
import { type ProjectPhoto, frameImage, photoChoices, previewLookup } from './previews';
import { boxRect, pageScale } from './scale';
import { STATE_NAMES, TYPE_NAMES, editable, nextStates } from './states';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { type BarItem, OverflowBar } from '../components/OverflowBar';
import { PageStrip } from './PageStrip';
import { FrameInspector, PageInspector, TextInspector } from './PublicationProperties';
import { PageDrawing, type Picked } from './PublicationPage';
import { PublicationPreflight } from './PublicationPreflight';
import { PublicationReview } from './PublicationReview';
import { openThreadNames } from '../reviews/threads';
import { PublicationVersions } from './PublicationVersions';
import { useElementSize } from '../components/useElementSize';

type Status = { text: string; error: boolean } | null;
type Side = 'versions' | 'preflight' | 'review' | null;

/**
 * One publication: the page strip, the chosen page to scale with its frames and text boxes, the
 * inspectors, the state bar, versions and preflight beside the page. Every change is a command
 * through the outbox; the layout is read again after each one, whatever its outcome.
 */
export function PublicationEditor(props: { projectId: string; publicationId: string; photos: readonly ProjectPhoto[]; onBack: () => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const { projectId, publicationId } = props;
  const [doc, setDoc] = useState<PublicationDocument | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending>([]);
  const [pageId, setPageId] = useState<string | null>(null);
  const [picked, setPicked] = useState<Picked>(null);
  const [side, setSide] = useState<Side>(null);
  const [viewing, setViewing] = useState<PublicationVersion | null>(null);
  const [status, setStatus] = useState<Status>(null);
  const [exported, setExported] = useState<ExportReceipt | null>(null);
  const [busy, setBusy] = useState(false);
  const [outboxPending, setOutboxPending] = useState(() => client.publicationOutbox.hasPending(publicationId));
  const [perPage, setPerPage] = useState('2');
  const tRef = useRef(t);
  tRef.current = t;

  const load = useCallback(async () => {
    try {
      const next = checked(publicationDocument, await client.publications.document(projectId, publicationId));
      client.publicationOutbox.see(publicationId, next.revision);
      setDoc(next);
      setLoadError(null);
    } catch (e) {
      setLoadError(describeFailure(e, tRef.current));
    } finally {
      setOutboxPending(client.publicationOutbox.hasPending(publicationId));
    }
  }, [client, projectId, publicationId]);
  useEffect(() => {
    void load();
  }, [load]);

  /** Sends one command; the layout is read again afterwards, also after a refusal. */
  const run = useCallback(
    async (actions: Record<string, unknown>[], done?: string): Promise<boolean> => {
      setBusy(true);
      try {
        await client.publications.edit(projectId, publicationId, actions);
        setStatus(done ? { text: done, error: false } : null);
        return true;
      } catch (e) {
        setStatus({ text: describeFailure(e, tRef.current), error: true });
        const code = (e as { code?: string }).code;
        // edits made on a layout that has changed since are not sent again unseen; edits whose
        // outcome is unknown now live in the outbox entry that "确认上次操作" sends again
        if (code === 'REVISION_CONFLICT' || (e as Error).message === PUBLICATION_AREA.texts.unconfirmed) setPending([]);
        return false;
      } finally {
        await load();
        setBusy(false);
      }
    },
    [client, load, projectId, publicationId],
  );

  /** A finalization refused for open review threads names them after the refusal. */
  const nameOpenThreads = async () => {
    try {
      const names = openThreadNames(await client.publications.review(projectId, publicationId), (revision) => fill(s('第 {revision} 版'), { revision }));
      if (names.length > 0)
        setStatus((st) => ({ text: `${st?.text ?? ''} ${fill(s('未解决的讨论：{threads}'), { threads: names.join('；') })}`.trim(), error: true }));
    } catch {
      // the refusal itself is already shown
    }
  };

  const confirmLast = async () => {
    setBusy(true);
    try {
      await client.publications.confirmPending(projectId, publicationId);
      setStatus({ text: s('上次操作已确认'), error: false });
    } catch (e) {
      setStatus({ text: describeFailure(e, t), error: true });
    } finally {
      await load();
      setBusy(false);
    }
  };

  const openVersion = async (versionId: string) => {
    try {
      setViewing(checked(publicationVersion, await client.publications.version(projectId, publicationId, versionId)));
      setPicked(null);
    } catch (e) {
      setStatus({ text: describeFailure(e, t), error: true });
    }
  };

  const exportWorklist = async () => {
    try {
      const reply = await client.publications.exportWorklist(projectId, publicationId);
      // a cancelled dialog answers null: nothing was written and nothing is said
      if (reply !== null) {
        setExported(checked(exportReceipt, reply));
        setStatus(null);
      }
    } catch (e) {
      setStatus({ text: describeFailure(e, t), error: true });
    }
  };

  const shownDoc = viewing ?? doc;
  const shown = useMemo(() => {
    if (!shownDoc) return null;
    return viewing ? shownDoc.layout : applyEdits(shownDoc.layout, pending);
  }, [shownDoc, viewing, pending]);
  const previewOf = useMemo(() => (shownDoc ? previewLookup(shownDoc, (p) => client.assetSrc(p)) : () => null), [shownDoc, client]);
  const pages = shown?.pages ?? [];
  const page: LayoutPage | null = pages.find((p) => p.id === pageId) ?? pages[0] ?? null;
  useEffect(() => {
    if (page && page.id !== pageId) setPageId(page.id);
  }, [page, pageId]);

  // a frame's photo is chosen among the photos placed in the publication
  const projectPhotos = useMemo(() => new Map(props.photos.map((p) => [p.id, p])), [props.photos]);
  const photos = useMemo(
    () => (doc ? photoChoices(doc, projectPhotos, (n) => fill(tRef.current.sentence('照片 {n}'), { n })) : []),
    [doc, projectPhotos, t], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const labelOf = useCallback((p: LayoutPage) => pageName(p.pageNumber, tRef.current.sentence), []);
  const choosePage = useCallback((id: string) => {
    setPageId(id);
    setPicked(null);
  }, []);

  if (!doc || !shown) {
    return (
      <div className="pub-editor loading">
        {loadError ? <p className="error" role="alert">{loadError}</p> : <p className="muted">{s('正在读取…')}</p>}
        <button className="link" onClick={props.onBack}>← {s('出版物')}</button>
      </div>
    );
  }

  const pub = doc.layout.publication;
  const canEdit = editable(pub.state) && !viewing && !busy;
  const oneOffReady = canEdit && pending.length === 0;
  // versions are saved and restored also while an older one is open for viewing
  const versionReady = editable(pub.state) && !busy && pending.length === 0;
  /** Adds an edit to the pending set; the 101st distinct edit is refused with a sentence. */
  const safeEdit = (e: Edit) => {
    try {
      setPending(addEdit(pending, e));
    } catch (err) {
      if (!(err instanceof EditLimit)) throw err;
      setStatus({ text: s(err.message), error: true });
    }
  };

  const frame = picked?.kind === 'frame' && page ? (page.frames.find((f) => f.id === picked.id) ?? null) : null;
  const text = picked?.kind === 'text' && page ? (page.texts.find((x) => x.id === picked.id) ?? null) : null;
  const pickIssue = (issue: PreflightIssue) => {
    const target = issue.frameId
      ? shown.pages.find((p) => p.frames.some((f) => f.id === issue.frameId))
      : issue.textId
        ? shown.pages.find((p) => p.texts.some((x) => x.id === issue.textId))
        : shown.pages.find((p) => p.pageNumber === issue.pageNumber);
    if (target) setPageId(target.id);
    setPicked(issue.frameId ? { kind: 'frame', id: issue.frameId } : issue.textId ? { kind: 'text', id: issue.textId } : null);
  };

  const exhibition = pub.pubType === 'exhibition' ? readExhibition(pub.specJson) : null;
  const sideItem = (panel: NonNullable<Side>, label: string): BarItem => ({
    id: panel,
    label: s(label),
    pressed: side === panel,
    onClick: () => setSide(side === panel ? null : panel),
  });
  // the views beside the page and the export: the bar keeps those it has room for, the rest go into its menu
  const barItems: BarItem[] = [
    sideItem('versions', '版本'),
    sideItem('preflight', '印前检查'),
    sideItem('review', '审稿讨论'),
    { id: 'export', label: s('导出作品清单'), disabled: busy, onClick: () => void exportWorklist() },
  ];

  return (
    <div
      className="pub-editor"
      data-testid="publication-editor"
      data-publication-id={publicationId}
      data-revision={doc.revision}
      data-state={pub.state}
    >
      <header className="pub-bar">
        <button className="link" onClick={props.onBack}>← {s('出版物')}</button>
        <h2 className="pub-title" title={pub.title}>{pub.title}</h2>
        <span className="muted">{s(TYPE_NAMES[pub.pubType] ?? pub.pubType)}</span>
        <span className="pub-state" data-testid="publication-state">{s(STATE_NAMES[pub.state])}</span>
        <span className="muted">{fill(s('第 {revision} 版'), { revision: doc.revision })}</span>
        <div className="pub-states" role="group" aria-label={s('状态')}>
          {nextStates(pub.state).map((n) => (
            <button key={n.state} disabled={busy || !!viewing || pending.length > 0} onClick={() => void run([{ type: 'UpdateState', data: { state: n.state } }]).then((ok) => {
              if (!ok && n.state === 'finalized') void nameOpenThreads();
            })}>
              {s(n.label)}
            </button>
          ))}
        </div>
        <OverflowBar items={barItems} moreLabel={t('workspace.more')} testId="pub-bar-more" />
        {outboxPending ? <button className="primary" onClick={() => void confirmLast()} disabled={busy}>{s('确认上次操作')}</button> : null}
        <button className="link" disabled={!canEdit || pending.length === 0} onClick={() => setPending([])}>{s('放弃修改')}</button>
        <button className="primary" disabled={!canEdit || pending.length === 0} onClick={() => void run(toActions(pending), s('版面已保存')).then((ok) => ok && setPending([]))}>
          {pending.length > 0 ? fill(s('保存（{count} 项）'), { count: pending.length }) : s('保存')}
        </button>
      </header>

      {viewing ? (
        <div className="banner" role="status" data-testid="version-banner">
          {fill(s('正在查看版本「{label}」，只读'), { label: viewing.version.label })}
          <button onClick={() => setViewing(null)}>{s('返回当前版面')}</button>
        </div>
      ) : null}
      {status ? (
        <p className={status.error ? 'pub-status error' : 'pub-status ok'} role="status" data-testid="publication-status">{status.text}</p>
      ) : null}
      {exported ? (
        <p className="pub-status ok" data-testid="worklist-export">
          {s('作品清单已写入')} <code>{exported.path}</code> · SHA-256 <code>{exported.sha256}</code>
        </p>
      ) : null}

      {exhibition && !viewing ? (
        <ExhibitionSettings
          key={pub.specJson}
          initial={exhibition}
          disabled={!oneOffReady}
          onSave={(spec) => run([{ type: 'UpdateSpec', data: spec }], s('展览设置已保存'))}
        />
      ) : null}

      {pages.length === 0 ? (
        <div className="pub-generate">
          <p className="muted">{s('还没有页面。可以按作品序列自动排版。')}</p>
          <label className="pub-field">
            <span>{s('每页照片数')}</span>
            <select value={perPage} onChange={(e) => setPerPage(e.target.value)} data-testid="photos-per-page" disabled={!oneOffReady}>
              {['1', '2', '4'].map((n) => (
                <option key={n} value={n}>{n}</option>
              ))}
            </select>
          </label>
          <button
            className="primary"
            disabled={!oneOffReady}
            onClick={() => void run([{ type: 'Generate', data: { photosPerPage: Number(perPage) } }], s('页面已生成'))}
          >
            {s('从作品序列生成')}
          </button>
          {side === 'review' ? (
            <PublicationReview projectId={projectId} publicationId={publicationId} revision={doc.revision} onClose={() => setSide(null)} />
          ) : null}
        </div>
      ) : (
        <div className="pub-body">
          <PageStrip pages={pages} chosenId={page?.id ?? null} labelOf={labelOf} previewOf={previewOf} onChoose={choosePage} />
          <section className="pub-center">
            <div className="pub-tools">
              <span>{page ? labelOf(page) : ''}</span>
              {page ? <span className="muted">{`${page.widthMm} × ${page.heightMm} mm`}</span> : null}
              <span className="spacer" />
              <button
                disabled={!canEdit || !page}
                onClick={() => {
                  if (!page) return;
                  const id = newId();
                  safeEdit({ type: 'AddText', data: newText(page, id, s('文字')) });
                  setPicked({ kind: 'text', id });
                }}
              >
                {s('添加文字')}
              </button>
            </div>
            {page ? <PageStage page={page} previewOf={previewOf} photos={projectPhotos} picked={picked} onPick={setPicked} /> : null}
          </section>
          <fieldset className="pub-inspectors" disabled={!canEdit}>
            {frame ? (
              <FrameInspector frame={frameState(frame)} photos={photos} onChange={(f) => safeEdit({ type: 'UpdateFrame', data: f })} />
            ) : text ? (
              <TextInspector
                text={textState(text)}
                onChange={(x) => safeEdit({ type: 'UpdateText', data: x })}
                onDelete={() => {
                  safeEdit({ type: 'DeleteText', data: { textId: text.id } });
                  setPicked(null);
                }}
              />
            ) : page ? (
              <PageInspector page={pageState(page)} onChange={(p) => safeEdit({ type: 'UpdatePage', data: p })} />
            ) : null}
          </fieldset>
          {side === 'versions' ? (
            <PublicationVersions
              projectId={projectId}
              publicationId={publicationId}
              revision={doc.revision}
              canCapture={versionReady}
              canRestore={versionReady}
              openedId={viewing?.version.id ?? null}
              onOpen={(id) => void openVersion(id)}
              onCapture={(label) => run([{ type: 'CaptureVersion', data: { label } }], s('版本已保存'))}
              onRestore={async (versionId) => {
                if (await run([{ type: 'RestoreVersion', data: { versionId } }], s('已恢复此版本'))) setViewing(null);
              }}
              onClose={() => setSide(null)}
            />
          ) : null}
          {side === 'review' ? (
            <PublicationReview projectId={projectId} publicationId={publicationId} revision={doc.revision} onClose={() => setSide(null)} />
          ) : null}
          {side === 'preflight' ? (
            <PublicationPreflight
              projectId={projectId}
              publicationId={publicationId}
              revision={doc.revision}
              onPick={pickIssue}
              photoOf={(issue) => {
                const frame = issue.frameId ? doc.layout.pages.flatMap((p) => p.frames).find((f) => f.id === issue.frameId) : undefined;
                return frame?.assetId ? (projectPhotos.get(frame.assetId)?.name ?? null) : null;
              }}
              onClose={() => setSide(null)}
            />
          ) : null}
        </div>
      )}
    </div>
  );
}

/** The chosen page to scale in the space left for it; it measures that space itself once mounted. */
function PageStage(props: {
  page: LayoutPage;
  previewOf: (f: LayoutFrame) => string | null;
  photos: ReadonlyMap<string, ProjectPhoto>;
  picked: Picked;
  onPick: (p: Picked) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const stage = useElementSize(ref, { width: 600, height: 700 });
  const { page, previewOf, photos } = props;
  const scale = useMemo(
    () => pageScale(page, Math.max(0, stage.width - 32), Math.max(0, stage.height - 32)),
    [page.widthMm, page.heightMm, page.bleedMm, stage.width, stage.height], // eslint-disable-line react-hooks/exhaustive-deps
  );
  // the page drawn large shows each frame's photo as sharp as the frame is on screen
  const sharpOf = useCallback(
    (f: LayoutFrame) => {
      const r = boxRect(scale, f);
      const drawn = Math.max(r.width, r.height) * Math.max(1, f.cropZoom) * (window.devicePixelRatio || 1);
      return frameImage(f, previewOf(f), drawn, photos);
    },
    [scale, previewOf, photos],
  );
  return (
    <div className="pub-stage" ref={ref}>
      <div className="pub-page" data-testid="page-view" data-page-id={page.id}>
        <PageDrawing page={page} scale={scale} previewOf={sharpOf} picked={props.picked} onPick={props.onPick} />
      </div>
    </div>
  );
}

function ExhibitionSettings(props: {
  initial: { viewingDistanceMm: number | null; hangCenterMm: number | null };
  disabled: boolean;
  onSave: (spec: { viewingDistanceMm: number | null; hangCenterMm: number | null }) => Promise<boolean>;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const [distance, setDistance] = useState(props.initial.viewingDistanceMm === null ? '' : String(props.initial.viewingDistanceMm));
  const [hang, setHang] = useState(props.initial.hangCenterMm === null ? '' : String(props.initial.hangCenterMm));
  const value = (text: string) => (text.trim() === '' ? null : Number(text));
  return (
    <form
      className="pub-row pub-exhibition"
      data-testid="exhibition-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void props.onSave({ viewingDistanceMm: value(distance), hangCenterMm: value(hang) });
      }}
    >
      <label className="pub-field">
        <span>{s('观看距离（毫米）')}</span>
        <input type="number" value={distance} onChange={(e) => setDistance(e.target.value)} disabled={props.disabled} data-testid="viewing-distance" />
      </label>
      <label className="pub-field">
        <span>{s('悬挂中心线（毫米）')}</span>
        <input type="number" value={hang} onChange={(e) => setHang(e.target.value)} disabled={props.disabled} data-testid="hang-center" />
      </label>
      <button type="submit" disabled={props.disabled}>{s('保存展览设置')}</button>
    </form>
  );
}
