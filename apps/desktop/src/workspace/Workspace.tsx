import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { GuiCommand, PhotoView, ProjectView } from '../api/client';
import { concerns, listening } from '../api/events';
import { placeIn } from '../api/viewChanges';
import type { ImportJob } from '../api/check';
import type { KeptCommand, KeptEdit } from '../api/editOutbox';
import { LOCALES } from '../i18n/locale';
import { FILTERS, SELECTION_LIMIT, dropInSequence, moveInSequence } from './photos';
import { type PhotoIndex, inOrder, indexPhotos, photoOf, sameScope, shownIds } from './photoIndex';
import {
  type ActionId, type PressOrigin, type PressOutcome, SHORTCUTS, effectiveTable, readOverrides, resolveLargeViewPress, resolvePress, showKeys,
} from './shortcuts';
import { type Filter, type WorkspaceState, initialWorkspace, workspaceReducer } from './state';
import { LiveState } from './liveState';
import { EditQueue, Pauses } from './editQueue';
import { MEMBER_WORDS, changeText, changedNothing } from './history';
import { readPlace, writePlace } from './place';
import { HeldAnswers, type Mark, type PendingChange, markPending, noPending, settlePending, withMark, withPending } from './pending';
import { SavingStatus } from './SavingStatus';
import { AgentDrawer } from '../assistant/AgentDrawer';
import { CanvasView } from '../canvas/CanvasView';
import { CommandPalette, type PaletteEntry } from './CommandPalette';
import { CompareDialog } from './CompareDialog';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { ClientFailure } from '../api/errors';
import { PhotoPanel, type PhotoActions } from './PhotoPanel';
import { useFrameAfter } from '../components/useFrameAfter';
import { LargeView } from './LargeView';
import { PhotoTile } from './PhotoTile';
import { ProjectDialog } from '../projects/ProjectDialog';
import { HistoryDialog } from './HistoryDialog';
import { SharingDialog } from '../sharing/SharingDialog';
import { AuthorityContext, frozenSentence, isFrozen, useAuthority } from '../sharing/authority';
import { readSharingStatus } from '../sharing/sharing';
import { ImportDialog } from './ImportDialog';
import { useImportJob } from './useImportJob';
import { VersionsDialog } from './VersionsDialog';
import { ExportDialog } from './ExportDialog';
import { askExport, keysHeld, type ExportPlace } from './exportPlace';
import { PublicationsPanel } from '../publications/PublicationsPanel';
import { recheckSentence } from '../assistant/DraftEvidence';
import { MemoryPanel } from '../memory/MemoryPanel';
import { ProposalList } from '../reviews/ProposalList';
import { takeImportRequest } from '../projects/quickStart';
import { shownBrief } from '../projects/demo';
import { ShortcutSettings } from './ShortcutSettings';
import { VirtualGrid, VirtualStrip } from '../components/VirtualGrid';
import type { GridPlace } from '../components/gridPlace';
import { itemIds } from '../components/idList';
import { type BarItem, OverflowBar, textRoom, useNarrowWindow } from '../components/OverflowBar';
import { SideColumn } from '../components/SideColumn';

type Dialog = 'palette' | 'shortcuts' | 'large' | 'compare' | 'editProject' | 'import' | 'versions' | 'history' | 'publications' | 'sharing' | 'memory' | 'proposals' | null;
type Status = { text: string; error: boolean } | null;

const EDITABLE = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"], [data-drag-handle]';
/** How often an open workspace looks for kept edits that nothing sends. */
const UNSENT_LOOK_MS = 2000;

function originOf(target: EventTarget | null): PressOrigin {
  const el = target instanceof Element ? target : null;
  return {
    editable: el !== null && el.closest(EDITABLE) !== null,
    inDrawer: el !== null && el.closest('[data-agent-drawer]') !== null,
    plainControl: el !== null && el.closest('button, a') !== null && el.closest('[data-photo-tile]') === null,
  };
}

export function Workspace({ projectId, onLeave }: { projectId: string; onLeave: () => void }) {
  const { client, t, storage, kept, setLocale } = useApp();
  const [project, setProject] = useState<ProjectView | null>(() => client.views.get(projectId) ?? null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const narrow = useNarrowWindow();
  // the screen and the photo in focus when the project was last open in this page's storage (a
  // reload, a new tab, the window opened again)
  const [place] = useState(() => readPlace(storage, projectId));
  const [ws, setWs] = useState((): WorkspaceState => {
    const { activeId } = place;
    const initial = { ...initialWorkspace, view: place.screen ?? initialWorkspace.view, filter: place.filter ?? initialWorkspace.filter, canvasBoardId: place.boardId ?? null };
    return activeId === null ? initial : { ...initial, activeId, selectedIds: [activeId], anchorId: activeId };
  });
  // every key and click acts on the state the ones before it left (`live.current`), whether or not
  // the page has drawn it yet; `ws` is the state as drawn
  const [live] = useState(() => new LiveState(ws, workspaceReducer, setWs));
  useEffect(() => () => live.dispose(), [live]);
  const dispatch = live.dispatch;
  const [busyNow, setBusy] = useState(false);
  // an edit running is shown from the frame after it starts (so not at all when it ends within a frame):
  // disabling the header's and the inspector's buttons in a decision's own frame would repaint the whole page
  const busy = useFrameAfter(busyNow);
  const [status, setStatus] = useState<Status>(null);
  const [dialog, setDialog] = useState<Dialog>(() => (takeImportRequest(kept, projectId) ? 'import' : place.publications ? 'publications' : null));
  // the export stands apart from the other dialogs: once it stepped aside (writing, then how it
  // ended) it shows only a line, which stays beside them and leaves the keys to the workspace; each
  // dialog it opens anew has a new key (exportPlace.ts)
  const [exportPlace, setExportPlace] = useState<ExportPlace>('none');
  const [exportKey, setExportKey] = useState<number | null>(null);
  const openExport = () => {
    setDialog(null);
    if (askExport(exportPlace) === 'open') {
      setExportPlace('dialog');
      setExportKey((k) => (k ?? 0) + 1);
    }
  };
  const closeExport = useCallback(() => {
    setExportPlace('none');
    setExportKey(null);
  }, []);
  const [dragging, setDragging] = useState<string | null>(null);
  const [table, setTable] = useState(() => effectiveTable(readOverrides(storage)));
  const [job, setJob] = useState<ImportJob | null>(null);
  // ratings and decisions sent but not yet answered, shown on their tiles meanwhile
  const [pending, setPending] = useState(noPending);
  const edits = useRef(0);
  const resumed = useRef(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const [queue] = useState(() => new EditQueue());
  const [pauses] = useState(() => new Pauses());
  // a project being shared, or shared, is not written here: what the gate would refuse is off
  const [sharingRound, setSharingRound] = useState(0);
  const authority = useAuthority(projectId, sharingRound);
  const frozen = isFrozen(authority) ? authority : null;
  const frozenRef = useRef(frozen);
  frozenRef.current = frozen;
  // the language may change while the project is open; that alone reads nothing again
  const tRef = useRef(t);
  tRef.current = t;

  // the first window of the project shows at once; the rest comes window after window
  const load = useCallback(async () => {
    try {
      const first = await client.projects.open(projectId);
      // a later window may have come in already
      setProject(client.views.get(projectId) ?? first);
      setLoadError(null);
    } catch (e) {
      setLoadError(describeFailure(e, tRef.current));
    }
  }, [client, projectId]);

  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => client.watchView(projectId, setProject), [client, projectId]);

  // a change made elsewhere (another window, an agent) brings a newer revision; the event of an own
  // edit comes before its reply, so the revision is compared once the edits queued by then are done
  useEffect(
    () =>
      listening(client.listen.bind(client), 'project:changed', (payload) => {
        if (!concerns(payload, projectId)) return;
        const revision = (payload as { revision?: unknown }).revision;
        void queue.idle().then(() => {
          const cached = client.views.get(projectId);
          if (typeof revision !== 'number' || !cached || revision > cached.revision) void load();
        });
      }),
    [client, projectId, load, queue],
  );

  // the photos of the view, filter and search, followed edit by edit (photoIndex.ts)
  const scope = useMemo(() => ({ view: ws.view, filter: ws.filter, search: ws.search }), [ws.view, ws.filter, ws.search]);
  const indexed = useRef<PhotoIndex | null>(null);
  const index = useMemo(() => (project ? indexPhotos(indexed.current, project, scope) : null), [project, scope]);
  indexed.current = index;
  // the moves in the sequence typed and not yet answered: the order the last one left is drawn as
  // its key is handled (as a rating's tile is), and the next move is made on it, so that the moves
  // are stored in the order typed; it goes once the last of them is answered
  const [typedOrder, setTypedOrder] = useState<{ order: string[]; edit: number } | null>(null);
  const orderTyped = useRef(typedOrder);
  const typedShown = useMemo(() => (typedOrder && index?.sequenceAt ? inOrder(index, typedOrder.order) : null), [typedOrder, index]);
  const photos = typedShown?.shown ?? index?.shown ?? [];
  const list = useMemo(() => typedShown?.list ?? (index ? shownIds(index) : itemIds([])), [typedShown, index]);
  // after an edit the focus passes on to the next photo of the same view; a new view, filter or
  // search starts without it
  const previous = useRef<PhotoIndex | null>(null);
  useEffect(() => {
    // nothing is pruned before the project is read whole: a kept focus on a photo of a later
    // window waits for that window
    if (!index || index.project.loading) return;
    const before = previous.current && sameScope(previous.current.scope, index.scope) ? shownIds(previous.current) : [];
    previous.current = index;
    // most edits leave every selected photo in view, and then nothing changes and nothing is drawn
    dispatch({ type: 'prune', order: list, before });
  }, [index, list]); // eslint-disable-line react-hooks/exhaustive-deps
  // the photo in focus is kept as each key leaves it, not once it is drawn: a window closed right
  // behind a move comes back on the photo the move went to
  useEffect(
    () =>
      live.follow((now, before) => {
        if (now.activeId !== before.activeId) writePlace(storage, projectId, { activeId: now.activeId });
      }),
    [live, storage, projectId],
  );
  useEffect(
    () => writePlace(storage, projectId, { screen: ws.view, filter: ws.filter, boardId: ws.canvasBoardId }),
    [storage, projectId, ws.view, ws.filter, ws.canvasBoardId],
  );
  useEffect(() => writePlace(storage, projectId, { publications: dialog === 'publications' }), [storage, projectId, dialog]);
  // the filters' counts: while the rest of the project is read, the core's
  const tally = project ? (project.loading ? project.loading.counts : index!.counts) : null;
  // the sidebar's and the status line's counts change in the frame after a decision's tile
  const tallyShown = useFrameAfter(tally);
  const sequenceShown = typedOrder?.order ?? project?.sequence;
  const sequencePosition = useMemo(() => new Map((sequenceShown ?? []).map((id, i) => [id, i + 1])), [sequenceShown]);
  const selectAllWhenWhole = useRef(false);
  const whole = project !== null && !project.loading;
  useEffect(() => {
    if (!whole || !selectAllWhenWhole.current) return;
    selectAllWhenWhole.current = false;
    dispatch({ type: 'selectAll', ids: photos.map((p) => p.id), keepFocus: true });
  }, [whole, photos]); // eslint-disable-line react-hooks/exhaustive-deps
  // The export dialog says how large a long export's file will be before it starts.
  const exportEstimate = useCallback((format: string) => client.projects.estimateExport(projectId, format), [client, projectId]);
  const nameOf = useCallback((id: string) => (index ? photoOf(index, id)?.name : undefined), [index]);
  const nameOfRef = useRef(nameOf);
  nameOfRef.current = nameOf;
  const confirmed = ws.activeId !== null && index ? (photoOf(index, ws.activeId) ?? null) : null;
  const active = confirmed ? withPending(confirmed, pending) : null;
  const selected = useMemo(
    () => (index ? ws.selectedIds.map((id) => photoOf(index, id)).filter((p): p is PhotoView => !!p) : []),
    [ws.selectedIds, index],
  );
  // the inspector follows a key in the frame after the tiles' (see useFrameAfter)
  const inspected = useFrameAfter(useMemo(() => ({ photo: active, selected }), [active, selected]));
  const inspectorShown = ws.inspectorOpen && !(ws.aiOpen && !active && selected.length <= 1);
  const selectedSet = useMemo(() => new Set(ws.selectedIds), [ws.selectedIds]);

  /**
   * Edits run one after another, each on the revision the previous one produced; a failure rejects.
   * An edit refused because the project moved on meanwhile (an import, the assistant, another
   * window) says so in plain words, and the project is read again for the next try.
   */
  const enqueueOrThrow = useCallback(
    (work: () => Promise<void>) =>
      queue.run(async () => {
        // nothing is sent that the promotion gate refuses; the sentence says where editing happens
        const held = frozenRef.current;
        if (held) throw new ClientFailure(tRef.current.sentence(frozenSentence(held)), { code: 'AUTHORITY_MISMATCH' });
        setBusy(true);
        try {
          await work();
        } catch (e) {
          // refused by the gate: the project went to sharing meanwhile (another window); the refusal
          // is said as the promotion stands now, and the workspace follows it
          if (e instanceof ClientFailure && e.code === 'AUTHORITY_MISMATCH') {
            setSharingRound((n) => n + 1);
            const now = await client.sharing.status(projectId).then(readSharingStatus, () => null);
            if (isFrozen(now)) throw new ClientFailure(tRef.current.sentence(frozenSentence(now)), { code: e.code });
          }
          if (!(e instanceof ClientFailure) || e.code !== 'REVISION_CONFLICT') throw e;
          void load();
          throw new ClientFailure(tRef.current('workspace.revisionMoved'), { code: e.code, currentRevision: e.currentRevision });
        } finally {
          setBusy(false);
        }
      }),
    [client, load, projectId, queue],
  );

  /** A queued edit whose failure is shown in the status line. */
  const enqueue = useCallback(
    (work: () => Promise<void>) => enqueueOrThrow(work).catch((e) => setStatus({ text: describeFailure(e, t), error: true })),
    [enqueueOrThrow, t],
  );

  const commit = useCallback(
    async (command: GuiCommand, done?: string) => {
      const { view } = await client.projects.execute(projectId, command);
      setProject(view);
      setStatus(done ? { text: done, error: false } : null);
    },
    [client, projectId],
  );
  const edit = useCallback((command: GuiCommand, done?: string) => enqueue(() => commit(command, done)), [commit, enqueue]);
  /**
   * A kept edit sent until the core answers it: while the call fails without an answer (the core
   * has gone) it is sent again after a pause, the edits typed meanwhile kept behind it, also once
   * the workspace is left. Its tiles show its change until then; a refusal takes it back off them.
   */
  // an answer with more kept edits queued behind it is drawn with the last of them (pending.ts)
  const answers = useMemo(() => new HeldAnswers<ProjectView>(setProject, () => client.views.get(projectId)), [client, projectId]);
  const sendKept = useCallback(
    (kept: KeptEdit) => {
      const command = kept.command;
      const photoIds = command.type === 'SetPhotoBookMark' ? [] : command.photoIds;
      const change: PendingChange | null =
        command.type === 'SetPhotoDecision' ? { status: command.status } : command.type === 'SetPhotoRating' ? { rating: command.rating } : null;
      const token = ++edits.current;
      const settle = () => setPending((p) => settlePending(p, photoIds, token));
      let answered = false;
      // queued first: with nothing before it, it is sent within the key's handler, before the tile is drawn
      const sent = enqueue(async () => {
        for (let attempt = 0; ; attempt++) {
          try {
            const view = await client.projects.deliver(projectId, kept);
            answered = true;
            answers.answer(view, settle, queue.queued <= 1);
            setStatus(null);
            return;
          } catch (e) {
            if (!client.edits.has(kept)) throw e;
            await pauses.pause(Math.min(10000, 500 * 2 ** attempt));
          }
        }
      });
      if (change) setPending((p) => markPending(p, photoIds, change, token));
      void sent.finally(() => {
        client.edits.release(kept);
        if (!answered) settle();
        // the queue ran dry: the last edit failed, or the last one queued was no kept edit
        if (queue.queued === 0 && answers.holding) answers.drain();
      });
    },
    [client, enqueue, projectId, pauses, queue, answers],
  );
  /** A photo edit typed now: kept at once, then sent in its turn. */
  const keptEdit = useCallback(
    (command: KeptCommand) => {
      const first = command.type === 'SetPhotoBookMark' ? command.photoId : command.photoIds[0];
      sendKept(client.edits.keep(projectId, command, nameOfRef.current(first)));
    },
    [client, projectId, sendKept],
  );
  // the edits kept by an earlier page (a reload, a closed tab) go first, once the project is read;
  // those this page is still sending from an earlier visit of the project are left to it
  const opened = project !== null;
  useEffect(() => {
    if (!opened || resumed.current) return;
    resumed.current = true;
    for (const kept of client.edits.unsent(projectId)) sendKept(kept);
    // and the board commands an earlier page stored but never had answered
    void client.canvas.resendStored(projectId, storage);
  }, [opened, client, projectId, sendKept, storage]);
  // an edit the page keeps is sent until it is answered: one whose sending ended unanswered while
  // the project is open (the sending of the project's kept edits at the page's start gives up after
  // one try, while this workspace leaves them to it) goes again
  useEffect(() => {
    if (!opened) return;
    const look = setInterval(() => {
      // a project being shared takes no edit here (the gate would refuse it): they wait, kept
      if (frozenRef.current) return;
      for (const kept of client.edits.unsent(projectId)) sendKept(kept);
    }, UNSENT_LOOK_MS);
    return () => clearInterval(look);
  }, [opened, client, projectId, sendKept]);
  /** For dialogs that show the failure themselves and stay open. */
  const editOrThrow = (command: GuiCommand, done?: string) => enqueueOrThrow(() => commit(command, done));

  /** What the newest undo (or redo) event of `view` changed: " · 评分 · 3 星 → 无评分 · DSC_0001.jpg", or '' when it cannot say. */
  const undoneText = useCallback(
    async (view: ProjectView, way: 'undo' | 'redo') => {
      const event = view.events.filter((e) => e.kind === way).reduce<ProjectView['events'][number] | null>((a, e) => (a === null || e.at >= a.at ? e : a), null);
      if (!event) return '';
      const [read] = await client.projects.eventChanges(projectId, [event.id]);
      const changes = read?.changes ?? [];
      if (changes.length === 0) return '';
      const nameOf = (id: string) => view.photos[placeIn(view, id)]?.name ?? '';
      return ` · ${t.sentence(MEMBER_WORDS[changes[0].member])}${changeText(changes, true, t.sentence, nameOf)}`;
    },
    [client, projectId, t],
  );
  const history = useCallback(
    (way: 'undo' | 'redo') =>
      enqueue(async () => {
        const before = client.views.get(projectId);
        const { view } = way === 'undo' ? await client.projects.undo(projectId) : await client.projects.redo(projectId);
        setProject(view);
        if (before && changedNothing(before, view)) {
          setStatus({ text: t(way === 'undo' ? 'workspace.undoneNothing' : 'workspace.redoneNothing'), error: false });
          return;
        }
        const done = t(way === 'undo' ? 'workspace.undone' : 'workspace.redone');
        setStatus({ text: done, error: false });
        // then what it took back or made again, as the history says it, once the core has read it
        const what = await undoneText(view, way).catch(() => '');
        if (what) setStatus((now) => (now?.text === done ? { text: `${done}${what}`, error: false } : now));
      }),
    [client, enqueue, projectId, t, undoneText],
  );

  const actions: PhotoActions = useMemo(
    () => ({
      decide: (photoIds, status) => keptEdit({ type: 'SetPhotoDecision', photoIds, status }),
      rate: (photoIds, rating) => keptEdit({ type: 'SetPhotoRating', photoIds, rating }),
      mark: (photoId, mark) => keptEdit({ type: 'SetPhotoBookMark', photoId, mark }),
      note: (photoId, note) => edit({ type: 'SetPhotoNote', photoId, note }, t('workspace.noteSaved')),
      relink: (photoId) =>
        void enqueue(async () => {
          setProject(await client.projects.relink(projectId, photoId));
        }),
      enlarge: () => setDialog('large'),
    }),
    [client, edit, keptEdit, enqueue, projectId, t],
  );

  // photo nodes chosen on the board select their photos: one selection for the filmstrip, the
  // inspector and "放置照片"
  const selectPhotos = useCallback((ids: string[]) => dispatch({ type: 'selectAll', ids }), [dispatch]);
  // the keys read the focus and the selection as the keys before them left them, not as drawn
  const focusedNow = (): PhotoView | null => {
    const id = live.current.activeId;
    const photo = id !== null && index ? photoOf(index, id) : undefined;
    return photo ? withPending(photo, pending) : null;
  };
  /** A decision's photos: the selection, or the photo in focus when nothing is selected. */
  const decisionTargets = (focusId: string) => {
    const { selectedIds } = live.current;
    return selectedIds.length > 0 ? selectedIds : [focusId];
  };
  const ratingTargets = () => {
    const { selectedIds, activeId } = live.current;
    return selectedIds.length > 0 ? selectedIds : activeId ? [activeId] : [];
  };

  // the view's order through a ref, so that a new project view (an edit) leaves `pick` and so every
  // tile that did not change as it is
  const order = useRef(list);
  order.current = list;
  const columns = useRef(1);
  const onColumns = useCallback((n: number) => void (columns.current = n), []);
  // a move is made at once and drawn at the next frame: held keys repeat faster than a grid draws
  const move = (places: number, range: boolean) => dispatch({ type: 'move', order: order.current, delta: places, range }, true);
  const moveFocus = (step: -1 | 1, range: boolean) => move(step, range);
  // a key that acts on the photo in focus shows it, wherever the grid was scrolled to
  const [reveal, setReveal] = useState(0);
  const show = () => {
    // drawn together with what the key did: a move typed just before it too
    if (live.waiting) live.flush();
    setReveal((n) => n + 1);
  };

  /** The sequence as the moves typed so far left it. */
  const sequenceNow = () => orderTyped.current?.order ?? project?.sequence ?? [];
  const moves = useRef(0);
  const reorder = (next: string[] | null) => {
    if (!next) return;
    const typed = { order: next, edit: ++moves.current };
    orderTyped.current = typed;
    setTypedOrder(typed);
    void edit({ type: 'ReorderSequence', orderedPhotoIds: next }).finally(() => {
      if (orderTyped.current !== typed) return;
      orderTyped.current = null;
      setTypedOrder(null);
    });
  };

  /**
   * The two photos compared, left then right: the first two selected, in the order they were
   * selected; with fewer, the photo in focus and the one after it (or before it, at the end).
   */
  const comparedNow = (): [PhotoView, PhotoView] | null => {
    if (!index) return null;
    const chosen = live.current.selectedIds.map((id) => photoOf(index, id)).filter((p): p is PhotoView => !!p);
    if (chosen.length >= 2) return [chosen[0], chosen[1]];
    const focus = focusedNow();
    if (!focus) return null;
    const at = list.indexOf(focus.id);
    const other = at < 0 ? null : (photos[at + 1] ?? photos[at - 1] ?? null);
    return other ? [focus, other] : null;
  };
  const [compared, setCompared] = useState<{ ids: [string, string]; selected: number } | null>(null);

  // a selection over the limit takes no decision or rating: the inspector says why and narrows it
  const overLimit = () => live.current.selectedIds.length > SELECTION_LIMIT;
  // its sentence shows in one place: the open inspector, else the status line
  const limitSentence = t('workspace.selectionLimit', { limit: SELECTION_LIMIT });
  const refuseOverLimit = () => {
    const over = overLimit();
    if (over && !live.current.inspectorOpen) setStatus({ text: limitSentence, error: true });
    return over;
  };
  const keepFirst = () => {
    const selectedNow = new Set(live.current.selectedIds);
    dispatch({ type: 'narrow', ids: photos.filter((p) => selectedNow.has(p.id)).slice(0, SELECTION_LIMIT).map((p) => p.id) });
    setStatus((now) => (now?.text === limitSentence ? null : now));
  };

  /** A key whose edit the promotion gate would refuse is not taken: the status line says why. */
  const refuseFrozen = () => {
    if (frozen) setStatus({ text: t.sentence(frozenSentence(frozen)), error: true });
    return frozen !== null;
  };
  // a decision or rating key that finds no photo to act on says so, instead of changing nothing silently
  const refuseNoFocus = () => setStatus({ text: t('workspace.noFocus'), error: true });
  // and stops saying so once a photo is in focus
  const noFocusText = t('workspace.noFocus');
  useEffect(() => {
    if (ws.activeId !== null) setStatus((now) => (now?.text === noFocusText ? null : now));
  }, [ws.activeId, noFocusText]);
  const decide = (status: 'keep' | 'reject' | 'undecided') => {
    const focus = focusedNow();
    if (!focus) return refuseNoFocus();
    if (refuseFrozen() || refuseOverLimit()) return;
    actions.decide(decisionTargets(focus.id), status);
    show();
  };
  const rate = (rating: number) => {
    if (refuseFrozen() || refuseOverLimit()) return;
    const ids = ratingTargets();
    if (ids.length === 0) return refuseNoFocus();
    actions.rate(ids, rating);
    show();
  };

  const perform = (action: ActionId) => {
    const view = live.current.view;
    switch (action) {
      case 'undo':
      case 'redo':
        if (view !== 'canvas') void history(action);
        break;
      case 'search':
        searchRef.current?.focus();
        searchRef.current?.select();
        break;
      case 'selectAll':
        // all the photos of the view: those not read yet too, once they are
        if (project?.loading) selectAllWhenWhole.current = true;
        else dispatch({ type: 'selectAll', ids: photos.map((p) => p.id), keepFocus: true });
        break;
      case 'toggleAgent':
        dispatch({ type: 'toggle', member: 'aiOpen' });
        break;
      case 'viewGrid':
        dispatch({ type: 'setView', view: 'grid' });
        break;
      case 'viewSequence':
        dispatch({ type: 'setView', view: 'sequence' });
        break;
      case 'clearSelection':
        dispatch({ type: 'clearSelection' });
        break;
      case 'compare': {
        const pair = comparedNow();
        if (!pair) break;
        setCompared({ ids: [pair[0].id, pair[1].id], selected: live.current.selectedIds.length });
        setDialog('compare');
        show();
        break;
      }
      case 'enlarge':
        if (!focusedNow() && photos[0]) dispatch({ type: 'select', id: photos[0].id });
        if (focusedNow()) {
          setDialog('large');
          show();
        }
        break;
      case 'commandPalette':
        setDialog('palette');
        break;
      case 'keep':
      case 'reject':
      case 'undecided':
        decide(action);
        break;
      default:
        if (action.startsWith('rate')) rate(Number(action.slice(4)));
    }
  };

  const apply = (outcome: PressOutcome) => {
    switch (outcome.kind) {
      case 'action':
        perform(outcome.action);
        break;
      case 'decision':
        decide(outcome.status);
        break;
      case 'rating':
        rate(outcome.rating);
        break;
      case 'moveFocus':
        moveFocus(outcome.step, outcome.range);
        break;
      case 'moveRow':
        move(outcome.step * columns.current, outcome.range);
        break;
      case 'moveInSequence': {
        const focus = focusedNow();
        if (focus && project) reorder(moveInSequence(sequenceNow(), focus.id, outcome.step));
        break;
      }
      case 'noFocus':
        refuseNoFocus();
        break;
      case 'none':
        break;
    }
  };

  const onKey = useRef<(e: KeyboardEvent) => void>(() => {});
  onKey.current = (e: KeyboardEvent) => {
    const now = live.current;
    const context = {
      table,
      dragging: dragging !== null,
      photosInScope: photos.length > 0,
      view: now.view,
      hasFocusPhoto: now.activeId !== null && list.has(now.activeId),
    };
    const outcome = dialog === 'large' ? resolveLargeViewPress(e, context) : resolvePress(e, originOf(e.target), { ...context, blocked: keysHeld(dialog !== null, exportPlace) });
    if (outcome.kind === 'none') return;
    // while the canvas view is shown its keys undo and redo the open board, which handles them
    if (now.view === 'canvas' && outcome.kind === 'action' && (outcome.action === 'undo' || outcome.action === 'redo')) return;
    e.preventDefault();
    apply(outcome);
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  // an import runs in the background; its job is read every half second until it ends
  const importRunning = job?.status === 'running';
  useImportJob(
    importRunning ? job.jobId : null,
    500,
    (next) => {
      setJob(next);
      if (next.status !== 'running') {
        void load().then(() =>
          setStatus({ text: t('import.done', { imported: next.imported, skipped: next.skipped, failed: next.failures.length }), error: false }),
        );
      }
    },
    (e) => {
      setJob(null);
      setStatus({ text: describeFailure(e, t), error: true });
    },
    () => void load(),
  );
  // a second import waits until the running one ends
  const openImport = () => {
    if (!importRunning && !refuseFrozen()) setDialog('import');
  };

  const pick = useCallback((id: string, e: React.MouseEvent) => {
    if (e.shiftKey) dispatch({ type: 'selectRange', id, order: order.current });
    else if (e.metaKey || e.ctrlKey) dispatch({ type: 'toggleSelect', id });
    else dispatch({ type: 'select', id });
  }, []);
  const open = useCallback((id: string) => {
    dispatch({ type: 'select', id });
    setDialog('large');
  }, []);
  const placedView = ws.view === 'sequence' ? 'sequence' : 'grid';
  const startPlace = useMemo(
    () => readPlace(storage, projectId).tops[placedView] ?? null,
    // read again when a grid is made anew: another view, or photos again after none
    [storage, projectId, placedView, photos.length === 0],
  );
  const keepTop = useCallback((top: GridPlace) => writePlace(storage, projectId, { view: placedView, top }), [storage, projectId, placedView]);
  // a tile shows its photo with the edit not yet answered laid over it: the grid hands each tile
  // its own mark, focus and selection, so an edit or a move renders again only the tiles it changes
  const renderGridTile = useCallback(
    (p: PhotoView, _index: number, still: boolean, mark: Mark | undefined, active: boolean, selected: boolean) => (
      <PhotoTile photo={withMark(p, mark)} selected={selected} active={active} loadImage={still} onPick={pick} onOpen={open} />
    ),
    [pick, open],
  );
  const renderStripTile = useCallback(
    (p: PhotoView, _index: number, mark: Mark | undefined, active: boolean, selected: boolean) => (
      <PhotoTile photo={withMark(p, mark)} compact selected={selected} active={active} onPick={pick} onOpen={open} />
    ),
    [pick, open],
  );

  if (!project) {
    return (
      <main className="workspace loading">
        {loadError ? (
          <div className="load-error">
            <p className="error" role="alert">{loadError}</p>
            <button onClick={onLeave}>{t('workspace.back')}</button>
          </div>
        ) : (
          <p className="muted">{t('common.loading')}</p>
        )}
      </main>
    );
  }

  const c = tallyShown ?? tally!;
  /** The project-wide re-check of every agent draft's evidence; its outcome is a sentence in the status bar. */
  const recheckProjectEvidence = async () => {
    try {
      const r = await client.projects.recheckProjectEvidence(projectId);
      setStatus({ text: recheckSentence(r, t), error: false });
    } catch (e) {
      setStatus({ text: describeFailure(e, t), error: true });
    }
  };
  // made only while the palette is open: some forty entries, each with its words and keys
  const paletteEntries = (): PaletteEntry[] => [
    ...SHORTCUTS.filter((s) => s.id !== 'commandPalette').map((s) => ({
      id: s.id,
      label: t(`shortcut.${s.id}`),
      keys: showKeys(table[s.id]),
      run: () => perform(s.id),
    })),
    { id: 'projects', label: t('palette.projects'), run: onLeave },
    { id: 'editProject', label: t('palette.editProject'), run: () => setDialog('editProject') },
    { id: 'publications', label: t.sentence('出版物'), run: () => setDialog('publications') },
    { id: 'memory', label: t('nav.memory'), run: () => setDialog('memory') },
    { id: 'recheckProjectEvidence', label: t.sentence('重新核对全部草案证据'), run: () => void recheckProjectEvidence() },
    { id: 'export', label: t.sentence('导出项目'), run: openExport },
    { id: 'importFiles', label: t('palette.importFiles'), run: openImport },
    { id: 'importFolder', label: t('palette.importFolder'), run: openImport },
    { id: 'sidebar', label: t('palette.sidebar'), run: () => dispatch({ type: 'toggle', member: 'sidebarOpen' }) },
    { id: 'inspector', label: t('palette.inspector'), run: () => dispatch({ type: 'toggle', member: 'inspectorOpen' }) },
    { id: 'filmstrip', label: t('palette.filmstrip'), run: () => dispatch({ type: 'toggle', member: 'filmstripOpen' }) },
    { id: 'dense', label: t('palette.dense'), run: () => dispatch({ type: 'toggle', member: 'dense' }) },
    { id: 'shortcuts', label: t('palette.shortcuts'), run: () => setDialog('shortcuts') },
    ...LOCALES.map((l) => ({ id: `lang-${l}`, label: `${t('palette.language')}: ${t(`lang.${l}`)}`, run: () => setLocale(l) })),
  ];
  const toggleDialog = (d: Dialog) => setDialog(dialog === d ? null : d);
  // most used first: the bar hides from the end what it has no room for
  const barItems: BarItem[] = [
    ...(ws.view !== 'canvas'
      ? [
        { id: 'undo', icon: '↶', label: t('workspace.undo'), keys: showKeys(table.undo), disabled: busy || !!frozen || project.history.undoCount === 0, testId: 'undo', keep: true, onClick: () => perform('undo') },
        { id: 'redo', icon: '↷', label: t('workspace.redo'), keys: showKeys(table.redo), disabled: busy || !!frozen || project.history.redoCount === 0, testId: 'redo', keep: true, onClick: () => perform('redo') },
      ]
      : []),
    { id: 'import', label: t('workspace.import'), disabled: busy || !!frozen || importRunning, testId: 'import-open', keep: true, onClick: () => setDialog('import') },
    { id: 'publications', label: t.sentence('出版物'), pressed: dialog === 'publications', onClick: () => toggleDialog('publications') },
    { id: 'versions', label: t.sentence('作品版本'), disabled: busy || !!frozen, testId: 'versions-open', onClick: () => setDialog('versions') },
    { id: 'history', label: t.sentence('操作历史'), testId: 'history-open', onClick: () => setDialog('history') },
    { id: 'export', label: t.sentence('导出项目'), testId: 'export-open', onClick: openExport },
    { id: 'sharing', label: t('nav.shared'), testId: 'sharing-open-dialog', onClick: () => setDialog('sharing') },
    { id: 'memory', label: t('nav.memory'), pressed: dialog === 'memory', onClick: () => toggleDialog('memory') },
    ...(ws.view === 'sequence' ? [{ id: 'proposals', label: t.sentence('提案'), pressed: dialog === 'proposals', onClick: () => toggleDialog('proposals') }] : []),
    // a narrow window keeps the title and the search field whole: the assistant and the palette go to the menu's end
    ...(narrow
      ? [
        { id: 'agent', label: t('nav.ai'), keys: showKeys(table.toggleAgent), pressed: ws.aiOpen, testId: 'agent-open', onClick: () => perform('toggleAgent') },
        { id: 'palette', label: t('workspace.palette'), keys: showKeys(table.commandPalette), onClick: () => setDialog('palette') },
      ]
      : []),
  ];
  const pair = dialog === 'compare' && compared && index ? compared.ids.map((id) => photoOf(index, id)) : [];
  const [left, right] = pair.length === 2 && pair[0] && pair[1] ? [withPending(pair[0], pending), withPending(pair[1], pending)] : [null, null];
  const tileWidth = ws.dense ? 132 : 196;

  return (
    <AuthorityContext.Provider value={authority}>
    <main className={ws.dense ? 'workspace dense' : 'workspace'} data-testid="workspace" data-revision={project.revision} data-authority={authority?.authority ?? ''}>
      <header className="ws-bar">
        <button className="link back" onClick={onLeave} title={t('nav.projects')}>← <span className="back-label">{t('nav.projects')}</span></button>
        <h1 title={project.title}>{project.title}</h1>
        <span className="revision" data-testid="revision">{t('workspace.revision', { revision: project.revision })}</span>
        <div className="segmented" role="tablist">
          <button role="tab" aria-selected={ws.view === 'grid'} onClick={() => perform('viewGrid')}>
            {t('workspace.grid')} <kbd>{showKeys(table.viewGrid)}</kbd>
          </button>
          <button role="tab" aria-selected={ws.view === 'sequence'} onClick={() => perform('viewSequence')}>
            {t('workspace.sequence')} <span className="count sequence-count">{project.sequence.length}</span> <kbd>{showKeys(table.viewSequence)}</kbd>
          </button>
          <button role="tab" aria-selected={ws.view === 'canvas'} onClick={() => dispatch({ type: 'setView', view: 'canvas' })}>
            {t('canvas.tab')}
          </button>
        </div>
        <input
          ref={searchRef}
          className="search"
          type="search"
          value={ws.search}
          placeholder={t('workspace.search')}
          title={t('workspace.search')}
          // a narrow window keeps the field as wide as its placeholder with its padding (an empty field shows no clear button)
          style={{ '--search-room': `calc(${textRoom(t('workspace.search')).toFixed(2)}em + 24px)` } as React.CSSProperties}
          onChange={(e) => dispatch({ type: 'setSearch', search: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Escape') (e.target as HTMLInputElement).blur();
          }}
          data-testid="search"
        />
        <OverflowBar items={barItems} moreLabel={t('workspace.more')} />
        {narrow ? null : (
          <>
            <button className="agent-open" aria-pressed={ws.aiOpen} data-testid="agent-open" title={showKeys(table.toggleAgent)} onClick={() => perform('toggleAgent')}>
              {t('nav.ai')} <kbd>{showKeys(table.toggleAgent)}</kbd>
            </button>
            <button className="palette-open" title={showKeys(table.commandPalette)} onClick={() => setDialog('palette')}>
              {t('workspace.palette')} <kbd>{showKeys(table.commandPalette)}</kbd>
            </button>
          </>
        )}
      </header>

      {frozen ? (
        <div className="banner frozen" role="status" data-testid="project-frozen" data-authority={frozen.authority}>
          <span>{t.sentence(frozenSentence(frozen))}</span>
          {frozen.authority === 'shared' ? (
            <button onClick={() => void client.sharing.openSharedReview(projectId).catch((e) => setStatus({ text: describeFailure(e, t), error: true }))}>
              {t.sentence('打开评审')}
            </button>
          ) : (
            <button onClick={() => setDialog('sharing')}>{t('nav.shared')}</button>
          )}
        </div>
      ) : null}
      {importRunning ? (
        <div className="banner" role="status">
          {t('import.running', { completed: job.completed, total: job.total })}
          <button onClick={() => void client.projects.cancelImport(job.jobId).catch((e) => setStatus({ text: describeFailure(e, t), error: true }))}>
            {t('common.cancel')}
          </button>
        </div>
      ) : null}

      <div className={ws.view === 'canvas' ? 'ws-body canvas' : 'ws-body'}>
        {dialog === 'publications' ? <PublicationsPanel projectId={projectId} photos={project.photos} onClose={() => setDialog(null)} /> : null}
        {ws.sidebarOpen && ws.view !== 'canvas' ? (
          <aside className="sidebar" data-testid="sidebar">
            <h3>{t('workspace.filters')}</h3>
            <ul className="filters">
              {FILTERS.map((f: Filter) => (
                <li key={f}>
                  <button aria-pressed={ws.filter === f && ws.view === 'grid'} onClick={() => {
                    if (ws.view !== 'grid') dispatch({ type: 'setView', view: 'grid' });
                    dispatch({ type: 'setFilter', filter: f });
                  }}>
                    <span>{t(`filter.${f}`)}</span>
                    <span className="count">{c[f]}</span>
                  </button>
                </li>
              ))}
            </ul>
            <h3>{t('workspace.brief')}</h3>
            <p className="brief">{project.brief ? shownBrief(project, t.sentence) : t('workspace.noBrief')}</p>
            {project.tags.length > 0 ? (
              <p className="tags">{project.tags.map((tag) => <span key={tag} className="tag">{tag}</span>)}</p>
            ) : null}
            <button className="link" onClick={() => setDialog('editProject')}>{t('palette.editProject')}</button>
          </aside>
        ) : null}

        <section className="ws-main">
          {ws.view === 'canvas' ? (
            <CanvasView
              projectId={projectId}
              boardId={ws.canvasBoardId}
              onOpen={(boardId) => dispatch({ type: 'openBoard', boardId })}
              selectedPhotos={selected}
              undoKey={table.undo}
              redoKey={table.redo}
              onSelectPhotos={selectPhotos}
              onDelegate={() => !ws.aiOpen && dispatch({ type: 'toggle', member: 'aiOpen' })}
            />
          ) : photos.length === 0 ? (
            <div className="empty">
              {ws.view === 'sequence' ? t('workspace.emptySequence') : project.photos.length === 0 ? t('workspace.emptyProject') : t('workspace.emptyFilter')}
            </div>
          ) : (
            <VirtualGrid
              key={ws.view}
              testId={ws.view}
              items={photos}
              indexOf={list.indexOf}
              minTileWidth={tileWidth}
              captionHeight={30}
              gap={12}
              activeId={ws.activeId}
              selected={selectedSet}
              onColumns={onColumns}
              scope={`${ws.filter}\n${ws.search}`}
              reveal={reveal}
              startPlace={startPlace}
              onPlace={keepTop}
              marks={pending}
              renderTile={
                ws.view === 'sequence'
                  ? (p, _index, still, mark, active, selected) => (
                  <PhotoTile
                    photo={withMark(p, mark)}
                    loadImage={still}
                    selected={selected}
                    active={active}
                    position={sequencePosition.get(p.id)}
                    draggable
                    onPick={pick}
                    onOpen={open}
                    onDragStart={setDragging}
                    onDragEnd={() => setDragging(null)}
                    onDropOn={(target) => {
                      if (dragging) reorder(dropInSequence(sequenceNow(), dragging, target));
                      setDragging(null);
                    }}
                  />
                    )
                  : renderGridTile
              }
            />
          )}
          {ws.filmstripOpen && photos.length > 0 ? (
            <div className="filmstrip" data-testid="filmstrip">
              <VirtualStrip
                items={photos}
                indexOf={list.indexOf}
                itemWidth={96}
                activeId={ws.activeId}
                selected={selectedSet}
                marks={pending}
                renderItem={renderStripTile}
              />
            </div>
          ) : null}
        </section>

        {/* with the drawer open an empty inspector gives its width to the photos */}
        {inspectorShown && ws.view === 'canvas' ? (
          <SideColumn id="inspector" name={t('canvas.inspector')} side="right" className="side-panel">
            {(fold) => (
              <>
                <header className="column-head">
                  {fold}
                  <h3>{t('canvas.inspector')}</h3>
                </header>
                <PhotoPanel project={project} photo={inspected.photo} selected={inspected.selected} busy={busy || !!frozen} actions={actions} onKeepFirst={keepFirst} />
              </>
            )}
          </SideColumn>
        ) : inspectorShown ? (
          <aside className="side-panel">
            <PhotoPanel project={project} photo={inspected.photo} selected={inspected.selected} busy={busy || !!frozen} actions={actions} onKeepFirst={keepFirst} />
          </aside>
        ) : null}

        {dialog === 'memory' ? <MemoryPanel project={project} onClose={() => setDialog(null)} /> : null}
        {dialog === 'proposals' ? <ProposalList project={project} onClose={() => setDialog(null)} /> : null}
        {ws.aiOpen ? (
          <AgentDrawer project={project} selectedIds={ws.selectedIds} boardId={ws.view === 'canvas' ? ws.canvasBoardId : null}
            onOpenBoard={(boardId) => dispatch({ type: 'openBoard', boardId })} onEdit={(command) => editOrThrow(command)}
            onClose={() => dispatch({ type: 'toggle', member: 'aiOpen' })} />
        ) : null}
      </div>

      <footer className="ws-status">
        <span>{t('workspace.tally', { keep: c.keep, reject: c.reject, undecided: c.undecided, total: c.all })}</span>
        {ws.selectedIds.length > 1 ? (
          <span className={ws.selectedIds.length > SELECTION_LIMIT ? 'error' : undefined} data-testid="selection-count">
            {t('inspector.selection', { count: ws.selectedIds.length })}
            {ws.selectedIds.length > SELECTION_LIMIT && !ws.inspectorOpen ? ` · ${limitSentence}` : ''}
          </span>
        ) : null}
        <SavingStatus projectId={projectId} nameOf={nameOf} />
        <span className={status?.error ? 'error' : 'ok'} role="status" data-testid="status">
          {status?.text ?? ''}
        </span>
      </footer>

      {dialog === 'palette' ? <CommandPalette entries={paletteEntries()} onClose={() => setDialog(null)} /> : null}
      {dialog === 'shortcuts' ? (
        <ShortcutSettings onClose={() => setDialog(null)} onChanged={() => setTable(effectiveTable(readOverrides(storage)))} />
      ) : null}
      {dialog === 'large' && active ? <LargeView projectId={projectId} photo={active} onClose={() => setDialog(null)} onStep={(s) => moveFocus(s, false)} /> : null}
      {dialog === 'compare' && left && right ? (
        <CompareDialog
          projectId={projectId}
          left={left}
          right={right}
          selected={compared?.selected ?? 0}
          onClose={() => setDialog(null)}
          onRecord={async (preference, reason) => {
            await editOrThrow({ type: 'RecordComparison', leftId: left.id, rightId: right.id, preference, reason }, t.sentence('比较已记录'));
            setDialog(null);
          }}
        />
      ) : null}
      {dialog === 'import' ? (
        <ImportDialog
          projectId={projectId}
          hasPhotos={project.photos.length > 0}
          onChanged={(view) => (view ? setProject(view) : void load())}
          onBackground={(running) => {
            setJob(running);
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === 'versions' ? (
        <VersionsDialog
          project={project}
          onSave={(label) => editOrThrow({ type: 'SaveSequenceVersion', label }, t.sentence('版本已保存'))}
          onRestore={async (versionId) => {
            await editOrThrow({ type: 'RestoreSequenceVersion', versionId }, t.sentence('已恢复此版本'));
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {exportKey !== null ? (
        <ExportDialog
          key={exportKey}
          run={async (format, includePaths, follow) => {
            const receipt = await client.projects.export(projectId, format, includePaths, follow);
            return receipt ? { path: String(receipt.path ?? ''), bytes: Number(receipt.bytes ?? 0) } : null;
          }}
          estimate={exportEstimate}
          cancel={(exportId) => client.projects.cancelExport(exportId)}
          onPlace={setExportPlace}
          onClose={closeExport}
        />
      ) : null}
      {dialog === 'history' ? (
        <HistoryDialog
          project={project}
          readChanges={(eventIds) => client.projects.eventChanges(projectId, eventIds)}
          onShowPhotos={(ids) => {
            dispatch({ type: 'setView', view: 'grid' });
            dispatch({ type: 'setFilter', filter: 'all' });
            dispatch({ type: 'selectAll', ids });
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === 'sharing' ? (
        <SharingDialog projectId={project.id} revision={project.revision} onClose={() => setDialog(null)} onChanged={() => {
          void load();
          setSharingRound((n) => n + 1);
        }} />
      ) : null}
      {dialog === 'editProject' ? (
        <ProjectDialog
          initial={{ title: project.title, brief: project.brief, tags: project.tags }}
          keptAs={`project-edit.${project.id}`}
          onClose={() => setDialog(null)}
          onSave={async (title, brief, tags) => {
            await enqueueOrThrow(async () => {
              const { view } = await client.projects.execute(projectId, { type: 'UpdateProject', title, brief });
              await client.projects.setTags(projectId, tags);
              setProject(await client.projects.get(projectId).catch(() => view));
            });
            setDialog(null);
            setStatus({ text: t.sentence('项目已保存到本地'), error: false });
          }}
        />
      ) : null}
    </main>
    </AuthorityContext.Provider>
  );
}
