// The workspace's layout state and the rules by which it changes.
import { type Ids, asList, idsBetween } from '../components/idList';

export type View = 'grid' | 'sequence' | 'canvas';
export type Filter = 'all' | 'keep' | 'reject' | 'undecided' | 'rated' | 'marked' | 'missing';
export type Grouping = 'none' | 'status' | 'rating';

export interface WorkspaceState {
  view: View;
  panel: string;
  filter: Filter;
  grouping: Grouping;
  search: string;
  activeId: string | null;
  selectedIds: string[];
  anchorId: string | null;
  inspectorOpen: boolean;
  filmstripOpen: boolean;
  sidebarOpen: boolean;
  dense: boolean;
  aiOpen: boolean;
  aiMemoryOpen: boolean;
  aiMode: 'task' | 'chat';
  canvasBoardId: string | null;
  canvasTaskSource: string | null;
}

export const initialWorkspace: WorkspaceState = {
  view: 'grid',
  panel: 'photo',
  filter: 'all',
  grouping: 'none',
  search: '',
  activeId: null,
  selectedIds: [],
  anchorId: null,
  inspectorOpen: true,
  filmstripOpen: true,
  sidebarOpen: true,
  dense: false,
  aiOpen: false,
  aiMemoryOpen: false,
  aiMode: 'task',
  canvasBoardId: null,
  canvasTaskSource: null,
};

export type WorkspaceAction =
  | { type: 'setView'; view: View }
  | { type: 'setSearch'; search: string }
  | { type: 'setFilter'; filter: Filter }
  | { type: 'setGrouping'; grouping: Grouping }
  | { type: 'select'; id: string }
  | { type: 'selectRange'; id: string; order: Ids }
  | { type: 'toggleSelect'; id: string }
  /** `keepFocus`: the photo in focus stays so when it is among `ids` (and the view stays where it is). */
  | { type: 'selectAll'; ids: string[]; keepFocus?: boolean }
  /** The selection becomes `ids` (part of it); the focus stays. */
  | { type: 'narrow'; ids: string[] }
  /** The focus moves `delta` places along `order`, bounded at both ends; `range` widens the selection from the anchor. */
  | { type: 'move'; order: Ids; delta: number; range: boolean }
  | { type: 'clearSelection' }
  | { type: 'setPanel'; panel: string }
  | { type: 'toggle'; member: 'inspectorOpen' | 'filmstripOpen' | 'sidebarOpen' | 'dense' | 'aiOpen' | 'aiMemoryOpen' }
  | { type: 'openBoard'; boardId: string; taskSource?: string | null }
  /** The view's photos changed: `order` is the new order, `before` the one the focus was found in. */
  | { type: 'prune'; order: Ids; before: Ids };

const cleared = { activeId: null, selectedIds: [] as string[], anchorId: null };

export function workspaceReducer(s: WorkspaceState, a: WorkspaceAction): WorkspaceState {
  switch (a.type) {
    case 'setView': {
      const next = { ...s, view: a.view, aiOpen: false, aiMemoryOpen: false, panel: 'photo', inspectorOpen: true };
      return a.view === 'canvas' ? next : { ...next, selectedIds: [], anchorId: null };
    }
    case 'setSearch':
      return { ...s, search: a.search, ...cleared };
    case 'setFilter':
      // the photo in focus stays so while the new filter shows it (the view's prune drops it otherwise)
      return { ...s, filter: a.filter, selectedIds: s.activeId === null ? [] : [s.activeId], anchorId: s.activeId };
    case 'setGrouping':
      return { ...s, grouping: a.grouping };
    case 'select':
      return { ...s, activeId: a.id, selectedIds: [a.id], anchorId: a.id };
    case 'selectRange': {
      const order = asList(a.order);
      const anchor = s.anchorId ?? a.id;
      const from = order.indexOf(anchor);
      const to = order.indexOf(a.id);
      if (from < 0 || to < 0) return { ...s, activeId: a.id, selectedIds: [a.id], anchorId: a.id };
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      return { ...s, activeId: a.id, selectedIds: idsBetween(order, lo, hi), anchorId: anchor };
    }
    case 'toggleSelect': {
      const has = s.selectedIds.includes(a.id);
      const selectedIds = has ? s.selectedIds.filter((x) => x !== a.id) : [...s.selectedIds, a.id];
      return { ...s, selectedIds, activeId: has ? (selectedIds[0] ?? null) : a.id, anchorId: a.id };
    }
    case 'selectAll': {
      const focus = a.keepFocus && s.activeId !== null && a.ids.includes(s.activeId) ? s.activeId : (a.ids[0] ?? null);
      return { ...s, selectedIds: [...a.ids], activeId: focus, anchorId: focus };
    }
    case 'narrow': {
      // the place in the view is the photographer's: the focus stays where it is, also on a photo
      // the narrower selection leaves out
      const anchorId = s.anchorId !== null && a.ids.includes(s.anchorId) ? s.anchorId : (a.ids[0] ?? null);
      return { ...s, selectedIds: [...a.ids], anchorId };
    }
    case 'move': {
      const order = asList(a.order);
      if (order.length === 0) return s;
      const at = s.activeId === null ? -1 : order.indexOf(s.activeId);
      const next = at < 0 ? (a.delta > 0 ? 0 : order.length - 1) : Math.min(order.length - 1, Math.max(0, at + a.delta));
      const id = order.idAt(next);
      if (a.range) return workspaceReducer(s, { type: 'selectRange', id, order: a.order });
      return id === s.activeId && s.selectedIds.length === 1 && s.selectedIds[0] === id ? s : { ...s, activeId: id, selectedIds: [id], anchorId: id };
    }
    case 'clearSelection':
      return { ...s, selectedIds: [], anchorId: null };
    case 'setPanel':
      return { ...s, panel: a.panel, inspectorOpen: true };
    case 'toggle':
      return { ...s, [a.member]: !s[a.member] };
    case 'openBoard':
      return { ...s, view: 'canvas', canvasBoardId: a.boardId, canvasTaskSource: a.taskSource ?? null };
    case 'prune': {
      // photos that left the view leave the selection too; a focus that left it passes to the
      // photo now standing in its place, so culling a filtered view goes on without a click
      const order = asList(a.order);
      const has = (id: string) => order.has(id);
      const kept = s.selectedIds.filter(has);
      const selectedIds = kept.length === s.selectedIds.length ? s.selectedIds : kept;
      const anchorId = s.anchorId !== null && has(s.anchorId) ? s.anchorId : null;
      let activeId = s.activeId;
      if (activeId !== null && !has(activeId)) {
        const at = asList(a.before).indexOf(activeId);
        activeId = at >= 0 && order.length > 0 ? order.idAt(Math.min(at, order.length - 1)) : null;
        if (activeId !== null && selectedIds.length === 0) return { ...s, activeId, selectedIds: [activeId], anchorId: activeId };
      }
      if (selectedIds.length === s.selectedIds.length && activeId === s.activeId && anchorId === s.anchorId) return s;
      return { ...s, selectedIds, activeId, anchorId };
    }
  }
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
}

export const CHAT_LIMIT = 40;

export function appendChat(history: ChatMessage[], message: ChatMessage): ChatMessage[] {
  const next = [...history, message];
  return next.length > CHAT_LIMIT ? next.slice(next.length - CHAT_LIMIT) : next;
}

/** A streamed fragment grows the last assistant message in place. */
export function growAnswer(history: ChatMessage[], fragment: string): ChatMessage[] {
  const last = history[history.length - 1];
  if (last && last.role === 'assistant') return [...history.slice(0, -1), { role: 'assistant', content: last.content + fragment }];
  return appendChat(history, { role: 'assistant', content: fragment });
}
