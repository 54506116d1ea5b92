// One board: pan and zoom, the tools, moving and resizing, comments, undo and redo. Every edit is
// one canvas command through the client's outbox; after each reply, refusals included, the board
// is read again (canvas commands send no event).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Board } from '../api/check';
import type { PhotoView } from '../api/client';
import { adoptionHeld, boardAccess } from './access';
import {
  type Annotation, type CanvasNode, type PhotoSource, TEXT_TYPES, hasBox, readAnnotation, readNode, readPhotoSource, nodeText,
} from './content';
import {
  type Point, type Rect, type Viewport, bounds, chooseLevel, clampZoom, fitView, intersects, pan, tilesInView, toBoard, visibleBoard, zoomAt,
} from './geometry';
import * as act from './payloads';
import { followChosenPhotos, selectedPhotoIds } from './selection';
import { TileLoader, tileKey } from './tiles';
import { pressNotation, showKeys } from '../workspace/shortcuts';
import { CanvasNodes, type DrawnTile, type PhotoLook } from './CanvasNodes';
import { useApp } from '../app/context';
import { concerns } from '../api/events';
import { CANVAS_AREA } from '../api/outbox';
import { frozenSentence, useFrozen } from '../sharing/authority';
import { DraftPanels } from './review/DraftPanels';
import { EditorialHistory } from './review/EditorialHistory';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { type BarItem, OverflowBar } from '../components/OverflowBar';
import { SideColumn } from '../components/SideColumn';
import { useFollow } from '../components/useFollow';

export const TOOLS = ['select', 'text', 'sticky', 'shape', 'reference', 'arrow', 'ink', 'comment'] as const;
export type Tool = (typeof TOOLS)[number];

interface Snapshot {
  board: Board;
  nodes: CanvasNode[];
  annotations: Annotation[];
  sources: Map<string, PhotoSource>;
}

type Gesture =
  | { kind: 'pan'; start: Point; view: Viewport; moved: boolean; clear: boolean }
  | { kind: 'move'; start: Point; ids: string[]; moved: boolean }
  | { kind: 'resize'; start: Point; node: CanvasNode; size: { width: number; height: number } }
  | { kind: 'ink'; points: Point[] }
  | { kind: 'arrow'; from: string }
  | { kind: 'click'; start: Point };

type Editor =
  | { kind: 'add'; nodeType: 'text' | 'sticky' | 'shape'; at: Point }
  | { kind: 'edit'; node: CanvasNode }
  | { kind: 'comment'; at: Point };

const CLICK_SLOP = 4;
const ZOOM_STEP = 1.25;
const TILE_SETTLE_MS = 120;
/** The thumbnails of the cache have a long edge of 320 pixels: tiles add detail only above it. */
const THUMB_EDGE = 320;
const EDITABLE = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"]';

const read = <T,>(list: unknown[], f: (v: unknown) => T | null) => list.map(f).filter((v): v is T => v !== null);

export function BoardView(props: {
  projectId: string;
  listed: Board;
  selectedPhotos: PhotoView[];
  undoKey: string;
  redoKey: string;
  onChanged: () => void;
  /** The photos (by id) of the selected photo nodes, whenever they change to other photos. */
  onSelectPhotos?: (photoIds: string[]) => void;
  /** Hands this board to Tamsel AI (the drawer opens over it and starts from it). */
  onDelegate?: () => void;
}) {
  const { client, t } = useApp();
  const { projectId } = props;
  const boardId = props.listed.id;
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [pending, setPending] = useState(() => client.canvasOutbox.hasPending(boardId));
  // a command refused for a newer revision, kept to be offered again on the board as it is now
  const [refused, setRefused] = useState(() => client.canvasOutbox.refused(projectId, boardId));
  const [busy, setBusy] = useState(false);
  const [tool, setTool] = useState<Tool>('select');
  const [selection, setSelection] = useState<string[]>([]);
  const [view, setView] = useState<Viewport>({ panX: 0, panY: 0, zoom: 1 });
  const [tileView, setTileView] = useState<Viewport | null>(null);
  const [screen, setScreen] = useState({ width: 0, height: 0 });
  const [editor, setEditor] = useState<Editor | null>(null);
  const [inkDraft, setInkDraft] = useState<Point[] | null>(null);
  const [arrowFrom, setArrowFrom] = useState<string | null>(null);
  const [referenceAt, setReferenceAt] = useState<Point | null>(null);
  const [grouping, setGrouping] = useState(false);
  const [thumbFailed, setThumbFailed] = useState<ReadonlySet<string>>(new Set());
  const [tileVersion, setTileVersion] = useState(0);
  const [historyOpen, setHistoryOpen] = useState(false);
  const surface = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const fitted = useRef(false);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const moved = useRef<string[]>([]);
  const preloaded = useRef(new Map<string, HTMLImageElement>());
  const tRef = useRef(t);
  tRef.current = t;

  const loader = useMemo(
    () =>
      new TileLoader(
        async (assetId, level, x, y) => client.assetSrc((await client.canvas.photoTile(projectId, assetId, level, x, y)).path as string),
        () => setTileVersion((v) => v + 1),
      ),
    [client, projectId],
  );

  const reload = useCallback(async () => {
    try {
      const s = await client.canvas.getSnapshot(projectId, boardId);
      const sources = read(s.photoSources, readPhotoSource);
      // the thumbnails start loading before a thousand nodes are drawn; the drawn images reuse them
      for (const p of sources) {
        const src = client.assetSrc(p.thumbnailPath);
        if (src === '' || preloaded.current.has(src)) continue;
        const img = new Image();
        img.decoding = 'async';
        img.src = src;
        preloaded.current.set(src, img);
      }
      const next = {
        board: s.board,
        nodes: read(s.nodes, readNode),
        annotations: read(s.annotations, readAnnotation),
        sources: new Map(sources.map((p) => [p.assetId, p])),
      };
      // two reads may be answered out of turn: the older revision is not laid over the newer one
      setSnap((shown) => (shown !== null && shown.board.id === next.board.id && shown.board.revision > next.board.revision ? shown : next));
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    } finally {
      setPending(client.canvasOutbox.hasPending(boardId));
      setRefused(client.canvasOutbox.refused(projectId, boardId));
    }
  }, [client, projectId, boardId]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // the board follows what another tab of the page, or another window, made of it
  useFollow(boardId, snap?.board.revision ?? null, () => void reload());
  // and the commands an earlier page kept for it, resent at the project's opening, once they are answered
  useEffect(
    () =>
      client.canvas.onResent((id) => {
        if (id === boardId) void reload();
      }),
    [client, boardId, reload],
  );

  // a node moved by a drag stays where it was dropped until the board read after the receipt
  useLayoutEffect(() => {
    if (moved.current.length === 0) return;
    for (const id of moved.current) {
      const el = surface.current?.querySelector<HTMLElement | SVGElement>(`[data-node-id="${CSS.escape(id)}"]`);
      if (el) el.style.translate = '';
    }
    moved.current = [];
  }, [snap]);

  useLayoutEffect(() => {
    const el = surface.current;
    if (!el) return;
    const measure = () => setScreen({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const contentBounds = useCallback((nodes: CanvasNode[]) => bounds(nodes.filter(hasBox)), []);

  // opened fitted to its content, once the surface has a size
  useLayoutEffect(() => {
    if (fitted.current || !snap || screen.width === 0) return;
    fitted.current = true;
    setView(fitView(contentBounds(snap.nodes), screen));
  }, [snap, screen, contentBounds]);

  // tiles follow the view once it rests, so panning asks for nothing until it stops
  useEffect(() => {
    const timer = setTimeout(() => setTileView(view), tileView === null ? 0 : TILE_SETTLE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view]);

  const frozen = useFrozen();
  const access = snap ? boardAccess(snap.board) : boardAccess(props.listed);
  // a shared project's boards are written by the cloud only: every tool is off, and the note says so
  const editable = access.editable && !frozen;
  const reason = frozen ? frozenSentence(frozen) : access.reason;
  const taskState = useOwningTaskState(projectId, access.canAdopt ? (snap?.board ?? props.listed).owning_task_id : null);
  const adoptHeld = adoptionHeld(taskState);

  /** Sends `actions` in as few commands as carry them; the board is read again whatever the outcome. */
  const run = useCallback(
    (actions: act.Action[] | (() => Promise<unknown>)) => {
      const work = queue.current.then(async () => {
        setBusy(true);
        // a refusal kept to be offered again is offered beside it, on the board read below; the
        // promotion gate's refusal is said there in the promotion's own words; of a change sent in
        // parts, the status says how much landed before the part that failed
        const say = (failure: unknown, parts: act.PartsSent | null) => {
          const said = (failure as { code?: string }).code === 'AUTHORITY_MISMATCH' ? null : describeFailure(failure, tRef.current);
          const landed = parts && parts.total > 1 ? tRef.current('canvas.partsSent', { sent: parts.sent, total: parts.total }) : null;
          setStatus([said, landed].filter((x) => x !== null).join(' ') || null);
        };
        try {
          if (typeof actions === 'function') {
            await actions();
            setStatus(null);
          } else {
            // more than one command carries goes as several, one after the other; the first failure stops the rest
            const parts = await act.sendInCommands(actions, (command) => client.canvas.edit(projectId, boardId, command));
            if (parts.failure === undefined) setStatus(null);
            else say(parts.failure, parts);
          }
        } catch (e) {
          say(e, null);
        } finally {
          await reload();
          setBusy(false);
        }
      });
      queue.current = work;
      return work;
    },
    [client, projectId, boardId, reload],
  );

  const nodeById = useMemo(() => new Map((snap?.nodes ?? []).map((n) => [n.id, n])), [snap]);
  const selectedSet = useMemo(() => new Set(selection), [selection]);
  const selectedNodes = selection.map((id) => nodeById.get(id)).filter((n): n is CanvasNode => !!n);
  const single = selectedNodes.length === 1 ? selectedNodes[0] : null;

  // the photos of the selected photo nodes become the selected photos (filmstrip and inspector);
  // reported when they change, not on every new board read, and not when no photo node is selected
  const onSelectPhotos = useRef(props.onSelectPhotos);
  onSelectPhotos.current = props.onSelectPhotos;
  const photoKey = useMemo(() => selectedPhotoIds(selection, nodeById).join('\n'), [selection, nodeById]);
  useEffect(() => {
    if (photoKey !== '') onSelectPhotos.current?.(photoKey.split('\n'));
  }, [photoKey]);
  // other photos chosen in the filmstrip take the nodes of the photos no longer chosen out of the
  // board's selection; only then, so a report still on its way is not undone by the older choice
  const nodesRef = useRef(nodeById);
  nodesRef.current = nodeById;
  const chosenKey = props.selectedPhotos.map((p) => p.id).join('\n');
  useEffect(() => {
    const chosen = new Set(chosenKey === '' ? [] : chosenKey.split('\n'));
    setSelection((s) => followChosenPhotos(s, nodesRef.current, chosen));
  }, [chosenKey]);

  // keep the selection to nodes that are still on the board
  useEffect(() => {
    setSelection((s) => {
      const kept = s.filter((id) => nodeById.has(id));
      return kept.length === s.length ? s : kept;
    });
  }, [nodeById]);

  // ---- photos: the thumbnail first, tiles of the level matching the zoom once drawn larger than it ----

  const looks = useMemo(() => {
    const out = new Map<string, PhotoLook>();
    if (!snap) return out;
    const dpr = typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1;
    const seen = tileView && screen.width > 0 ? visibleBoard(tileView, screen) : null;
    const onThumbFailed = (assetId: string) => setThumbFailed((f) => (f.has(assetId) ? f : new Set([...f, assetId])));
    for (const n of snap.nodes) {
      if (n.nodeType !== 'photo' || !n.assetId) continue;
      const source = snap.sources.get(n.assetId);
      const thumbSrc = source ? client.assetSrc(source.thumbnailPath) : '';
      const tiles: DrawnTile[] = [];
      if (source && seen && tileView) {
        const drawn = Math.max(n.width, n.height) * tileView.zoom * dpr;
        if (drawn > THUMB_EDGE || thumbFailed.has(n.assetId) || !thumbSrc) {
          const level = chooseLevel(source.width, source.height, drawn);
          for (const ref of tilesInView(n, source, level, seen)) {
            const state = loader.state(tileKey(n.assetId, ref.level, ref.x, ref.y));
            tiles.push({ ...ref, src: state && 'src' in state ? state.src : '' });
          }
        }
      }
      out.set(n.id, { thumbSrc, tiles, onThumbFailed });
    }
    return out;
    // tileVersion: a tile arrived
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snap, tileView, screen, thumbFailed, tileVersion, loader, client]);

  useEffect(() => {
    const wanted = new Set<string>();
    const asks: [string, number, number, number][] = [];
    for (const [nodeId, look] of looks) {
      const assetId = nodeById.get(nodeId)?.assetId;
      if (!assetId) continue;
      for (const tile of look.tiles) {
        if (tile.src) continue;
        const key = tileKey(assetId, tile.level, tile.x, tile.y);
        if (!wanted.has(key)) asks.push([assetId, tile.level, tile.x, tile.y]);
        wanted.add(key);
      }
    }
    loader.keepOnly(wanted);
    for (const a of asks) loader.request(...a);
  }, [looks, loader, nodeById]);

  const drawnLooks = useMemo(() => {
    // a tile that has not arrived (or failed) is not drawn; the thumbnail shows meanwhile
    const out = new Map<string, PhotoLook>();
    for (const [id, look] of looks) out.set(id, { ...look, tiles: look.tiles.filter((tile) => tile.src !== '') });
    return out;
  }, [looks]);

  // ---- pointer gestures ----

  const local = (e: { clientX: number; clientY: number }): Point => {
    const r = surface.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const boardPoint = (e: { clientX: number; clientY: number }) => toBoard(view, local(e));
  const nodeAt = (target: EventTarget | null): CanvasNode | null => {
    const el = target instanceof Element ? target.closest('[data-node-id]') : null;
    return el ? (nodeById.get(el.getAttribute('data-node-id') ?? '') ?? null) : null;
  };

  const shiftNodes = (ids: string[], dx: number, dy: number) => {
    for (const id of ids) {
      const el = surface.current?.querySelector<HTMLElement | SVGElement>(`[data-node-id="${CSS.escape(id)}"]`);
      if (el) el.style.translate = dx === 0 && dy === 0 ? '' : `${dx}px ${dy}px`;
    }
  };

  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || editor) return;
    const target = e.target as Element;
    if (target.closest('.canvas-editor')) return;
    const p = local(e);
    const node = nodeAt(e.target);
    try {
      surface.current?.setPointerCapture(e.pointerId);
    } catch {
      // a pointer the browser does not track (a synthetic event) is followed without capture
    }
    if (target.closest('[data-resize-handle]') && single && editable) {
      gesture.current = { kind: 'resize', start: p, node: single, size: { width: single.width, height: single.height } };
      return;
    }
    if (!editable || tool === 'select') {
      if (node && editable) {
        let next = selection;
        if (e.shiftKey) next = selectedSet.has(node.id) ? selection.filter((id) => id !== node.id) : [...selection, node.id];
        else if (!selectedSet.has(node.id)) next = [node.id];
        setSelection(next);
        const ids = next.filter((id) => {
          const n = nodeById.get(id);
          return n !== undefined && !n.locked;
        });
        gesture.current = { kind: 'move', start: p, ids: node.locked || !next.includes(node.id) ? [] : ids, moved: false };
      } else {
        gesture.current = { kind: 'pan', start: p, view, moved: false, clear: !node };
      }
      return;
    }
    if (tool === 'ink') {
      const start = [boardPoint(e)];
      gesture.current = { kind: 'ink', points: start };
      setInkDraft(start);
      return;
    }
    if (tool === 'arrow') {
      if (node && node.nodeType !== 'arrow') gesture.current = { kind: 'arrow', from: arrowFrom ?? node.id };
      return;
    }
    gesture.current = { kind: 'click', start: p };
  };

  const onPointerMove = (e: React.PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g) return;
    const p = local(e);
    switch (g.kind) {
      case 'pan': {
        const dx = p.x - g.start.x;
        const dy = p.y - g.start.y;
        if (!g.moved && Math.hypot(dx, dy) < CLICK_SLOP) return;
        g.moved = true;
        setView(pan(g.view, dx, dy));
        return;
      }
      case 'move': {
        const dx = p.x - g.start.x;
        const dy = p.y - g.start.y;
        if (!g.moved && Math.hypot(dx, dy) < CLICK_SLOP) return;
        g.moved = true;
        // the nodes follow the pointer in the same frame, before any command is sent
        shiftNodes(g.ids, dx / view.zoom, dy / view.zoom);
        return;
      }
      case 'resize': {
        const size = act.resizedBox({ width: g.node.width, height: g.node.height }, { x: p.x - g.start.x, y: p.y - g.start.y }, view.zoom);
        g.size = size;
        const el = surface.current?.querySelector<HTMLElement>(`[data-node-id="${CSS.escape(g.node.id)}"]`);
        if (el) {
          el.style.width = `${size.width}px`;
          el.style.height = `${size.height}px`;
        }
        return;
      }
      case 'ink': {
        g.points.push(boardPoint(e));
        setInkDraft([...g.points]);
        return;
      }
      default:
        return;
    }
  };

  const onPointerUp = (e: React.PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    gesture.current = null;
    if (!g) return;
    const p = local(e);
    switch (g.kind) {
      case 'pan':
        if (!g.moved && g.clear) setSelection([]);
        return;
      case 'move': {
        if (!g.moved) return;
        const a = act.moveNodes(boardId, g.ids, { x: p.x - g.start.x, y: p.y - g.start.y }, view.zoom);
        if (!a) {
          shiftNodes(g.ids, 0, 0);
          return;
        }
        moved.current = [...moved.current, ...g.ids];
        void run([a]);
        return;
      }
      case 'resize': {
        const a = act.resizeNode(boardId, g.node.id, g.node, g.size);
        if (a) void run([a]);
        return;
      }
      case 'ink': {
        setInkDraft(null);
        const a = act.addInk(boardId, g.points);
        if (a) void run([a]);
        return;
      }
      case 'arrow': {
        const to = nodeAt(document.elementFromPoint(e.clientX, e.clientY));
        if (to && to.nodeType !== 'arrow' && to.id !== g.from) {
          setArrowFrom(null);
          void run([act.addArrow(boardId, g.from, to.id)]);
        } else {
          // a click on one node starts the arrow; the next node clicked ends it
          setArrowFrom(g.from);
        }
        return;
      }
      case 'click': {
        if (Math.hypot(p.x - g.start.x, p.y - g.start.y) > CLICK_SLOP) return;
        const at = toBoard(view, p);
        if (tool === 'text' || tool === 'sticky' || tool === 'shape') setEditor({ kind: 'add', nodeType: tool, at });
        else if (tool === 'comment') setEditor({ kind: 'comment', at });
        else if (tool === 'reference') setReferenceAt(at);
        return;
      }
    }
  };

  const onDoubleClick = (e: React.MouseEvent) => {
    const node = nodeAt(e.target);
    if (editable && node && TEXT_TYPES.has(node.nodeType) && !node.locked) setEditor({ kind: 'edit', node });
  };

  // wheel: pan; with the mod key, zoom about the pointer (a listener that may cancel the page's own zoom)
  const viewRef = useRef(view);
  viewRef.current = view;
  useEffect(() => {
    const el = surface.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const r = el.getBoundingClientRect();
      const at = { x: e.clientX - r.left, y: e.clientY - r.top };
      const v = viewRef.current;
      if (e.ctrlKey || e.metaKey) setView(zoomAt(v, v.zoom * Math.exp(-e.deltaY * 0.002), at));
      else setView(pan(v, -e.deltaX, -e.deltaY));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  const zoomBy = (factor: number) => setView((v) => zoomAt(v, clampZoom(v.zoom * factor), { x: screen.width / 2, y: screen.height / 2 }));
  const fit = () => snap && setView(fitView(contentBounds(snap.nodes), screen));

  // ---- commands from buttons and keys ----

  const history = (way: 'undo' | 'redo') => void run([way === 'undo' ? act.undo(boardId) : act.redo(boardId)]);
  const deleteSelection = () => {
    const ids = selectedNodes.filter((n) => !n.locked).map((n) => n.id);
    if (ids.length > 0) void run(act.deleteNodes(boardId, ids));
  };
  const placePhotos = () => {
    if (props.selectedPhotos.length === 0) return;
    const centre = toBoard(view, { x: screen.width / 2, y: screen.height / 2 });
    const at = { x: centre.x - act.PHOTO_LONG_EDGE / 2, y: centre.y - act.PHOTO_LONG_EDGE / 2 };
    const actions = act.placePhotos(boardId, props.selectedPhotos, at, (snap?.nodes ?? []).filter((n) => hasBox(n) && n.visible));
    void run(actions);
    // the placed photos are brought into view when they landed beyond it, with what was in view
    const block = bounds(actions.map((a) => a.data as unknown as Rect));
    const seen = visibleBoard(view, screen);
    if (block && !(block.x >= seen.x && block.y >= seen.y && block.x + block.width <= seen.x + seen.width && block.y + block.height <= seen.y + seen.height)) {
      const shown = bounds((snap?.nodes ?? []).filter((n) => hasBox(n) && n.visible && intersects(n, seen)));
      setView(fitView(bounds(shown ? [block, shown] : [block]), screen));
    }
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.isComposing || e.repeat) return;
    const el = e.target instanceof Element ? e.target : null;
    if (el && el.closest(EDITABLE)) return;
    if (document.querySelector('[role="dialog"]')) return;
    const press = pressNotation(e);
    if (editable && press === props.undoKey) {
      e.preventDefault();
      history('undo');
    } else if (editable && press === props.redoKey) {
      e.preventDefault();
      history('redo');
    } else if (editable && (e.key === 'Delete' || e.key === 'Backspace') && selection.length > 0) {
      e.preventDefault();
      deleteSelection();
    } else if (!e.ctrlKey && !e.metaKey && !e.altKey && (e.key === '=' || e.key === '+')) {
      e.preventDefault();
      zoomBy(ZOOM_STEP);
    } else if (!e.ctrlKey && !e.metaKey && !e.altKey && (e.key === '-' || e.key === '_')) {
      e.preventDefault();
      zoomBy(1 / ZOOM_STEP);
    } else if (!e.ctrlKey && !e.metaKey && !e.altKey && e.shiftKey && (e.code === 'Digit1' || e.key === '!')) {
      e.preventDefault();
      fit();
    }
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  const confirm = () =>
    void run(async () => {
      await client.canvas.confirmPending(projectId, boardId);
    });
  const redoRefused = () =>
    void run(async () => {
      await client.canvas.retryRefused(projectId, boardId);
    });
  const dropRefused = () => {
    client.canvasOutbox.dropRefused(boardId);
    setRefused(null);
  };
  const refusedWords = refused ? act.typedWords(refused.actions) : null;
  // made while an earlier command waited: sent after it, or (that one refused) offered like a refusal
  const held = refused?.code === CANVAS_AREA.pendingCode;

  const commitEditor = (text: string) => {
    const ed = editor;
    setEditor(null);
    if (!ed) return;
    if (ed.kind === 'add') {
      if (text.trim() !== '') void run([act.addText(boardId, ed.nodeType, ed.at, text)]);
    } else if (ed.kind === 'edit') {
      if (text !== nodeText(ed.node)) void run([act.setNodeText(boardId, ed.node.id, text)]);
    } else if (text.trim() !== '') {
      void run([act.addAnnotation(boardId, ed.at, text.trim())]);
    }
  };

  const pins = (snap?.annotations ?? []).map((a) => {
    let at: Point | null = a.x !== null && a.y !== null ? { x: a.x, y: a.y } : null;
    const anchor = a.nodeId ? nodeById.get(a.nodeId) : undefined;
    if (anchor && a.anchorType !== 'board') {
      at = a.nx !== null && a.ny !== null ? { x: anchor.x + a.nx * anchor.width, y: anchor.y + a.ny * anchor.height } : { x: anchor.x, y: anchor.y };
    }
    return { a, at };
  });

  const label = (key: string) => ({ 'aria-label': t(key) });
  const toolItem = (k: Tool, group?: boolean): BarItem => ({
    id: k,
    label: t(`canvas.tool.${k}`),
    pressed: tool === k,
    disabled: !editable && k !== 'select',
    group,
    onClick: () => {
      setTool(k);
      setArrowFrom(null);
    },
  });
  // most used first: the bar hides from the end what it has no room for
  const barItems: BarItem[] = [
    toolItem('select'),
    toolItem('text'),
    toolItem('sticky'),
    toolItem('comment'),
    { id: 'place', label: t('canvas.placePhotos'), disabled: !editable || props.selectedPhotos.length === 0, group: true, onClick: placePhotos },
    { id: 'undo', label: t('canvas.undo'), keys: showKeys(props.undoKey), disabled: !editable, group: true, onClick: () => history('undo') },
    { id: 'redo', label: t('canvas.redo'), keys: showKeys(props.redoKey), disabled: !editable, onClick: () => history('redo') },
    { id: 'delete', label: t('canvas.delete'), keys: showKeys('delete'), disabled: !editable || selectedNodes.every((n) => n.locked), onClick: deleteSelection },
    { id: 'fit', label: t('canvas.fit'), keys: 'Shift+1', group: true, onClick: fit },
    { id: 'zoomOut', label: t('canvas.zoomOut'), keys: '-', onClick: () => zoomBy(1 / ZOOM_STEP) },
    { id: 'zoomIn', label: t('canvas.zoomIn'), keys: '+', onClick: () => zoomBy(ZOOM_STEP) },
    toolItem('shape', true),
    toolItem('arrow'),
    toolItem('ink'),
    toolItem('reference'),
    { id: 'group', label: t('canvas.group'), disabled: !editable || selectedNodes.length === 0, group: true, onClick: () => setGrouping(true) },
    {
      id: 'lock',
      label: t('canvas.lock'),
      disabled: !editable || !single || single.locked,
      onClick: () => single && void run([act.setNodeLocked(boardId, single.id, true)]),
    },
    {
      id: 'unlock',
      label: t('canvas.unlock'),
      disabled: !editable || !single || !single.locked,
      onClick: () => single && void run([act.setNodeLocked(boardId, single.id, false)]),
    },
    ...(!access.isAgentDraft
      ? [{ id: 'history', label: t.sentence('编辑历史'), pressed: historyOpen, group: true, onClick: () => setHistoryOpen((o) => !o) }]
      : []),
    ...(!access.isAgentDraft && props.onDelegate
      ? [{ id: 'delegate', label: t.sentence('交给 Tamsel AI'), testId: 'board-delegate', onClick: props.onDelegate }]
      : []),
  ];
  const layerStyle = { transform: `translate(${view.panX}px, ${view.panY}px) scale(${view.zoom})` };

  return (
    <div className="board-view">
      <div className="board-toolbar" role="toolbar">
        <strong className="board-name" title={snap?.board.title ?? props.listed.title}>{snap?.board.title ?? props.listed.title}</strong>
        <span className="muted">{t('canvas.revision', { revision: snap?.board.revision ?? props.listed.revision })}</span>
        <OverflowBar items={barItems} moreLabel={t('workspace.more')} testId="board-bar-more" />
        <span className="zoom" data-testid="zoom">{view.zoom < 0.01 ? (view.zoom * 100).toFixed(1) : Math.round(view.zoom * 100)}%</span>
      </div>
      {reason || pending || refused || status ? (
        <div className="board-notes">
          {reason ? <p className="muted" role="note" data-testid="board-reason">{t.sentence(reason)}</p> : null}
          {access.canAdopt ? (
            <button {...label('canvas.adopt')} disabled={busy || adoptHeld !== null} data-testid="board-adopt"
              title={adoptHeld ? t.sentence(adoptHeld) : undefined} onClick={() => void run([act.adoptBoard(boardId)]).then(props.onChanged)}>
              {t('canvas.adopt')}
            </button>
          ) : null}
          {access.canAdopt && adoptHeld ? <p className="muted" data-testid="board-adopt-held">{t.sentence(adoptHeld)}</p> : null}
          {pending ? (
            <>
              <p className="muted" data-testid="board-pending">{t('canvas.pendingNote')}</p>
              <button {...label('canvas.confirmPending')} className="primary" disabled={busy} onClick={confirm}>{t('canvas.confirmPending')}</button>
            </>
          ) : null}
          {refused ? (
            <div className="board-refused" role="alert" data-testid="board-refused">
              <p>
                {t(refused.code === 'AUTHORITY_MISMATCH' ? 'canvas.refusedShared' : !held ? 'canvas.refusedNewer' : pending ? 'canvas.heldBehind' : 'canvas.heldNotSent')}
                {refusedWords ? <q>{refusedWords}</q> : null}
              </p>
              {refused.code !== 'AUTHORITY_MISMATCH' && !(held && pending) ? (
                <button className="primary" disabled={busy || pending || !editable} onClick={redoRefused} data-testid="board-redo-refused">{t('canvas.redoRefused')}</button>
              ) : null}
              <button disabled={busy} onClick={dropRefused} data-testid="board-drop-refused">{t('canvas.dropRefused')}</button>
            </div>
          ) : null}
          {status ? <p className="error" role="alert" data-testid="board-status">{status}</p> : null}
        </div>
      ) : null}
      <div className="board-body">
        <div
          ref={surface}
          className={`board-surface tool-${editable ? tool : 'select'}`}
          data-testid="board"
          data-board-id={boardId}
          data-board-revision={snap?.board.revision ?? ''}
          data-zoom={view.zoom}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={() => (gesture.current = null)}
          onDoubleClick={onDoubleClick}
        >
          <div className="board-layer" style={layerStyle}>
            {snap ? <CanvasNodes nodes={snap.nodes} selected={selectedSet} looks={drawnLooks} /> : null}
            {inkDraft ? (
              <svg className="ink-draft" style={{ left: 0, top: 0 }} width={1} height={1}>
                <polyline points={inkDraft.map((p) => `${p.x},${p.y}`).join(' ')} fill="none" stroke="#ff6b6b" strokeWidth={2 / view.zoom} />
              </svg>
            ) : null}
            {single && editable && !single.locked && single.nodeType !== 'arrow' ? (
              <div
                className="resize-handle"
                data-resize-handle
                style={{ left: single.x + single.width, top: single.y + single.height, transform: `translate(-50%, -50%) scale(${1 / view.zoom})` }}
              />
            ) : null}
            {pins.map(({ a, at }) =>
              at ? (
                <div
                  key={a.id}
                  className={a.resolved ? 'pin resolved' : 'pin'}
                  data-annotation-id={a.id}
                  title={a.body}
                  style={{ left: at.x, top: at.y, transform: `translate(-50%, -100%) scale(${1 / view.zoom})` }}
                />
              ) : (
                <div key={a.id} className="pin" data-annotation-id={a.id} hidden />
              ),
            )}
          </div>
          {editor ? <InlineEditor editor={editor} view={view} onDone={commitEditor} onCancel={() => setEditor(null)} /> : null}
          {arrowFrom ? <p className="board-hint">{t('canvas.arrowHint')}</p> : null}
        </div>
        <SideColumn id="comments" name={t('canvas.comments')} side="right" className="comment-list" testId="comment-list">
          {(fold) => (
            <>
              <header className="column-head">
                {fold}
                <h3>{t('canvas.comments')}</h3>
              </header>
              {pins.length === 0 ? <p className="muted">{t('canvas.noComments')}</p> : null}
              <ul>
                {pins.map(({ a }) => (
                  <li key={a.id} data-comment-id={a.id} className={a.resolved ? 'resolved' : ''}>
                    <p className="comment-body">{a.body}</p>
                    {a.resolved ? <span className="muted">{t('canvas.resolved')}</span> : null}
                    <button
                      {...label(a.resolved ? 'canvas.reopen' : 'canvas.resolve')}
                      disabled={!editable}
                      onClick={() => void run([act.resolveAnnotation(a.id, !a.resolved)])}
                    >
                      {t(a.resolved ? 'canvas.reopen' : 'canvas.resolve')}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </SideColumn>
        {access.isAgentDraft && snap ? <DraftPanels projectId={projectId} board={snap.board} /> : null}
        {historyOpen && !access.isAgentDraft ? (
          <EditorialHistory projectId={projectId} boardId={boardId} onChanged={() => void reload()} onClose={() => setHistoryOpen(false)} />
        ) : null}
      </div>
      {referenceAt ? (
        <ReferenceDialog
          onClose={() => setReferenceAt(null)}
          onAdd={(fields) => {
            const at = referenceAt;
            setReferenceAt(null);
            void run([act.addReference(boardId, at, fields)]);
          }}
        />
      ) : null}
      {grouping ? (
        <GroupDialog
          onClose={() => setGrouping(false)}
          onGroup={(text) => {
            setGrouping(false);
            // one group names at most as many nodes as one action carries: more is refused before anything is sent
            if (selection.length > act.MAX_NODE_IDS) setStatus(t('canvas.groupLimit', { max: act.MAX_NODE_IDS }));
            else void run([act.groupNodes(boardId, selection, text)]);
          }}
        />
      ) : null}
    </div>
  );
}

/** Typing writes the text; Enter or leaving the field ends the edit, Escape drops it. */
function InlineEditor(props: { editor: Editor; view: Viewport; onDone: (text: string) => void; onCancel: () => void }) {
  const { t } = useApp();
  const { editor, view } = props;
  const done = useRef(false);
  const at = editor.kind === 'edit' ? { x: editor.node.x, y: editor.node.y } : editor.at;
  const initial = editor.kind === 'edit' ? nodeText(editor.node) : '';
  const finish = (text: string) => {
    if (done.current) return;
    done.current = true;
    props.onDone(text);
  };
  return (
    <textarea
      className="canvas-editor"
      autoFocus
      defaultValue={initial}
      aria-label={t(editor.kind === 'comment' ? 'canvas.commentField' : 'canvas.textField')}
      style={{ left: at.x * view.zoom + view.panX, top: at.y * view.zoom + view.panY }}
      onBlur={(e) => finish(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
          e.preventDefault();
          finish(e.currentTarget.value);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          done.current = true;
          props.onCancel();
        }
      }}
    />
  );
}

function ReferenceDialog(props: { onClose: () => void; onAdd: (f: act.ReferenceFields) => void }) {
  const { t } = useApp();
  const [f, setF] = useState<act.ReferenceFields>({ kind: 'note', title: '', url: '', author: '', source: '', content: '' });
  const field = (key: 'title' | 'url' | 'author' | 'source') => (
    <label>
      {t(`canvas.reference.${key}`)}
      <input value={f[key]} maxLength={key === 'url' ? 2000 : 200} onChange={(e) => setF({ ...f, [key]: e.target.value })} />
    </label>
  );
  return (
    <Modal title={t('canvas.reference.add')} onClose={props.onClose}>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          if (f.title.trim() !== '') props.onAdd(f);
        }}
      >
        <label>
          {t('canvas.reference.kind')}
          <select value={f.kind} onChange={(e) => setF({ ...f, kind: e.target.value as 'link' | 'note' })}>
            <option value="note">{t('canvas.reference.note')}</option>
            <option value="link">{t('canvas.reference.link')}</option>
          </select>
        </label>
        {field('title')}
        {field('url')}
        {field('author')}
        {field('source')}
        <div className="form-actions">
          <button type="button" onClick={props.onClose}>{t('common.cancel')}</button>
          <button type="submit" className="primary" disabled={f.title.trim() === ''}>{t('canvas.reference.add')}</button>
        </div>
      </form>
    </Modal>
  );
}

function GroupDialog(props: { onClose: () => void; onGroup: (label: string) => void }) {
  const { t } = useApp();
  const [text, setText] = useState('');
  return (
    <Modal title={t('canvas.group')} onClose={props.onClose}>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() !== '') props.onGroup(text);
        }}
      >
        <label>
          {t('canvas.groupLabel')}
          <input autoFocus value={text} maxLength={50} onChange={(e) => setText(e.target.value)} />
        </label>
        <div className="form-actions">
          <button type="button" onClick={props.onClose}>{t('common.cancel')}</button>
          <button type="submit" className="primary" disabled={text.trim() === ''}>{t('canvas.group')}</button>
        </div>
      </form>
    </Modal>
  );
}

/**
 * The state of the agent task that owns a draft board, from the agent projection, read again when
 * the task changes; null while unknown or without a task.
 */
function useOwningTaskState(projectId: string, taskId: string | null): string | null {
  const { client } = useApp();
  const [state, setState] = useState<string | null>(null);
  useEffect(() => {
    if (!taskId) return setState(null);
    let live = true;
    const read = () =>
      void client.agent.query(projectId).then(
        (projection) => {
          const tasks = (projection as { tasks?: unknown } | null)?.tasks;
          const task = (Array.isArray(tasks) ? tasks : []).find((x) => (x as { id?: unknown })?.id === taskId) as { state?: unknown } | undefined;
          if (live) setState(typeof task?.state === 'string' ? task.state : null);
        },
        () => {},
      );
    read();
    let off: (() => void) | null = null;
    void client.listen('agent:task:updated', (payload) => { if (concerns(payload, projectId)) read(); }).then((f) => (live ? (off = f) : f()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, [client, projectId, taskId]);
  return state;
}
