import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { newId } from '../api/ids';
import { fill } from '../i18n/dictionaries';
import {
  type Edit, EditLimit, type Pending, addEdit, applyEdits, frameState, newText, pageState, textState, toActions,
} from './edits';
import { fitDraft, readDraft, writeDraft } from './draft';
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
import { useKeptText } from '../components/useKept';
import { useFollow } from '../components/useFollow';
import { frozenSentence, useFrozen } from '../sharing/authority';

/** A status line: `said` is a fixed sentence, shown in the language of the moment; `text` is shown as it is. */
type Status = { text: string; error: boolean } | { said: string; error: false } | null;
/** What is said once an edit is saved, fixed sentences shown in the language of the moment. */
export const DONE = {
  layout: '版面已保存',
  spec: '展览设置已保存',
  generated: '页面已生成',
  captured: '版本已保存',
  restored: '已恢复此版本',
} as const;
/** Said after a refusal for a newer layout: the pending edits are still there, over the new one. */
export const KEPT_OVER_NEWER = '你的修改仍在，已放到最新的版面上；请检查后再保存。';
type Side = 'versions' | 'preflight' | 'review' | null;

/**
 * One publication: the page strip, the chosen page to scale with its frames and text boxes, the
 * inspectors, the state bar, versions and preflight beside the page. Every change is a command
 * through the outbox; the layout is read again after each one, whatever its outcome.
 */
export function PublicationEditor(props: { projectId: string; publicationId: string; photos: readonly ProjectPhoto[]; onBack: () => void }) {
  const { client, t, kept: store } = useApp();
  const s = t.sentence;
  const { projectId, publicationId } = props;
  const frozen = useFrozen();
  const [doc, setDoc] = useState<PublicationDocument | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  // the edits not yet saved, as an earlier visit (a reload, "← 出版物", a stopped core) kept them
  const [kept] = useState(() => readDraft(store, projectId, publicationId));
  const [pending, setPending] = useState<Pending>(() => kept?.edits ?? []);
  /** The storage refused the edits: leaving asks first. */
  const [unkept, setUnkept] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [pageId, setPageId] = useState<string | null>(null);
  const [picked, setPicked] = useState<Picked>(null);
  const [side, setSide] = useState<Side>(null);
  const [viewing, setViewing] = useState<PublicationVersion | null>(null);
  const [status, setStatus] = useState<Status>(() =>
    kept ? { text: fill(t.sentence('已恢复上次未保存的修改（{count} 项），保存后才会写入。'), { count: kept.edits.length }), error: false } : null,
  );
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
      // kept edits of what is no longer there go; the rest stay over the layout read now
      setPending((p) => {
        const fitted = fitDraft(next.layout, p);
        return fitted.length === p.length ? p : fitted;
      });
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

  // what another tab or window saved shows; the pending edits stay, laid over the layout read then
  useFollow(publicationId, doc?.revision ?? null, () => void load());

  // every change of the pending edits is kept at once, on the revision they are made on
  const revision = doc?.revision ?? kept?.revision ?? 0;
  useEffect(() => {
    setUnkept(!writeDraft(store, projectId, publicationId, revision, pending) && pending.length > 0);
  }, [store, projectId, publicationId, revision, pending]);
  // only edits the storage refused make leaving the page ask
  useEffect(() => {
    if (!unkept) return;
    const ask = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [unkept]);

  /** Sends one command; the layout is read again afterwards, also after a refusal. */
  const run = useCallback(
    /** `done`: the fixed sentence said once the edit is saved, in the language shown when it is read. */
    async (actions: Record<string, unknown>[], done?: string): Promise<boolean> => {
      setBusy(true);
      try {
        await client.publications.edit(projectId, publicationId, actions);
        setStatus(done ? { said: done, error: false } : null);
        return true;
      } catch (e) {
        const code = (e as { code?: string }).code;
        // the pending edits stay (and stay kept) until a save of them is answered: refused for a
        // newer layout they are laid over the layout read below, to be looked at and saved again;
        // with the outcome unknown "确认上次操作" sends the stored command again
        const text = describeFailure(e, tRef.current);
        setStatus({ text: code === 'REVISION_CONFLICT' ? `${text} ${tRef.current.sentence(KEPT_OVER_NEWER)}` : text, error: true });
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
        setStatus((st) => ({ text: `${st && 'text' in st ? st.text : ''} ${fill(s('未解决的讨论：{threads}'), { threads: names.join('；') })}`.trim(), error: true }));
    } catch {
      // the refusal itself is already shown
    }
  };

  const confirmLast = useCallback(async () => {
    setBusy(true);
    try {
      await client.publications.confirmPending(projectId, publicationId);
      // the stored command was the save of the pending edits (nothing else is sent while any wait)
      setPending([]);
      setStatus({ text: tRef.current.sentence('上次操作已确认'), error: false });
    } catch (e) {
      const code = (e as { code?: string }).code;
      const text = describeFailure(e, tRef.current);
      setStatus({ text: code === 'REVISION_CONFLICT' ? `${text} ${tRef.current.sentence(KEPT_OVER_NEWER)}` : text, error: true });
    } finally {
      await load();
      setBusy(false);
    }
  }, [client, load, projectId, publicationId]);
  // a command stored by an earlier visit whose answer never came is sent again once the page is
  // back with its core (the core answers a repeat with its stored receipt)
  const resent = useRef(false);
  useEffect(() => {
    if (!doc || resent.current || !outboxPending) return;
    resent.current = true;
    void confirmLast();
  }, [doc, outboxPending, confirmLast]);
  const back = () => (unkept && pending.length > 0 ? setLeaving(true) : props.onBack());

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
    () => (doc ? photoChoices(doc, projectPhotos, (n) => fill(tRef.current.sentence('照片 {n}'), { n }), tRef.current) : []),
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
  // a shared project's publications are written by the cloud only (its edits kept here stay kept)
  const writable = editable(pub.state) && !frozen;
  const canEdit = writable && !viewing && !busy && !outboxPending;
  const oneOffReady = canEdit && pending.length === 0;
  // versions are saved and restored also while an older one is open for viewing
  const versionReady = writable && !busy && pending.length === 0;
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
        <button className="link" onClick={back}>← {s('出版物')}</button>
        <h2 className="pub-title" title={pub.title}>{pub.title}</h2>
        <span className="muted">{s(TYPE_NAMES[pub.pubType] ?? pub.pubType)}</span>
        <span className="pub-state" data-testid="publication-state">{s(STATE_NAMES[pub.state])}</span>
        <span className="muted">{fill(s('第 {revision} 版'), { revision: doc.revision })}</span>
        <div className="pub-states" role="group" aria-label={s('状态')}>
          {nextStates(pub.state).map((n) => (
            <button key={n.state} disabled={busy || !!viewing || !!frozen || pending.length > 0} onClick={() => void run([{ type: 'UpdateState', data: { state: n.state } }]).then((ok) => {
              if (!ok && n.state === 'finalized') void nameOpenThreads();
            })}>
              {s(n.label)}
            </button>
          ))}
        </div>
        <OverflowBar items={barItems} moreLabel={t('workspace.more')} testId="pub-bar-more" />
        {outboxPending ? <button className="primary" onClick={() => void confirmLast()} disabled={busy}>{s('确认上次操作')}</button> : null}
        <button className="link" disabled={!canEdit || pending.length === 0} onClick={() => setPending([])}>{s('放弃修改')}</button>
        <button className="primary" disabled={!canEdit || pending.length === 0} onClick={() => void run(toActions(pending), DONE.layout).then((ok) => ok && setPending([]))}>
          {pending.length > 0 ? fill(s('保存（{count} 项）'), { count: pending.length }) : s('保存')}
        </button>
      </header>

      {frozen ? <p className="pub-status" role="note" data-testid="publication-frozen">{s(frozenSentence(frozen))}</p> : null}
      {leaving ? (
        <div className="banner" role="alert" data-testid="leave-unkept">
          {fill(s('有 {count} 项修改未保存，也无法在本机保留；离开后会丢失。'), { count: pending.length })}
          <button onClick={() => setLeaving(false)}>{s('留下')}</button>
          <button onClick={props.onBack}>{s('仍然离开')}</button>
        </div>
      ) : null}
      {viewing ? (
        <div className="banner" role="status" data-testid="version-banner">
          {fill(s('正在查看版本「{label}」，只读'), { label: viewing.version.label })}
          <button onClick={() => setViewing(null)}>{s('返回当前版面')}</button>
        </div>
      ) : null}
      {status ? (
        <p className={status.error ? 'pub-status error' : 'pub-status ok'} role="status" data-testid="publication-status">{'said' in status ? s(status.said) : status.text}</p>
      ) : null}
      {exported ? (
        <p className="pub-status ok" data-testid="worklist-export">
          {s('作品清单已写入')} <code>{exported.path}</code> · SHA-256 <code>{exported.sha256}</code>
        </p>
      ) : null}

      {exhibition && !viewing ? (
        <ExhibitionSettings
          key={pub.specJson}
          publicationId={publicationId}
          initial={exhibition}
          disabled={!oneOffReady}
          onSave={(spec) => run([{ type: 'UpdateSpec', data: spec }], DONE.spec)}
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
            onClick={() => void run([{ type: 'Generate', data: { photosPerPage: Number(perPage) } }], DONE.generated)}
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
              onCapture={(label) => run([{ type: 'CaptureVersion', data: { label } }], DONE.captured)}
              onRestore={async (versionId) => {
                if (await run([{ type: 'RestoreVersion', data: { versionId } }], DONE.restored)) setViewing(null);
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
  publicationId: string;
  initial: { viewingDistanceMm: number | null; hangCenterMm: number | null };
  disabled: boolean;
  onSave: (spec: { viewingDistanceMm: number | null; hangCenterMm: number | null }) => Promise<boolean>;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const shown = (v: number | null) => (v === null ? '' : String(v));
  // what is typed is kept until it is saved (a stored value typed again is nothing to keep)
  const [distance, setDistance, savedDistance] = useKeptText(`exhibition-distance.${props.publicationId}`, shown(props.initial.viewingDistanceMm));
  const [hang, setHang, savedHang] = useKeptText(`exhibition-hang.${props.publicationId}`, shown(props.initial.hangCenterMm));
  const value = (text: string) => (text.trim() === '' ? null : Number(text));
  return (
    <form
      className="pub-row pub-exhibition"
      data-testid="exhibition-settings"
      onSubmit={(e) => {
        e.preventDefault();
        const spec = { viewingDistanceMm: value(distance), hangCenterMm: value(hang) };
        void props.onSave(spec).then((ok) => {
          if (!ok) return;
          // saved: the stored values are what the form shows from now on
          savedDistance();
          savedHang();
        });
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
