// The workspace's keyboard shortcuts: the action table with its default keys, the key notation,
// rebound keys in local storage, and the rules by which a key press becomes an action.
import type { KeyValueStore } from '../api/outbox';

export type ActionId =
  | 'keep' | 'reject' | 'undecided'
  | 'rate1' | 'rate2' | 'rate3' | 'rate4' | 'rate5' | 'rate0'
  | 'viewGrid' | 'viewSequence'
  | 'compare' | 'enlarge'
  | 'clearSelection' | 'selectAll'
  | 'search' | 'toggleAgent' | 'commandPalette'
  | 'undo' | 'redo';

export type ShortcutGroup = 'Decide' | 'Rating' | 'View' | 'Inspect' | 'Selection' | 'Navigation' | 'History';

export interface Shortcut {
  id: ActionId;
  key: string;
  group: ShortcutGroup;
}

/** In table order; conflicts are reported in this order too. */
export const SHORTCUTS: readonly Shortcut[] = [
  { id: 'keep', key: 'k', group: 'Decide' },
  { id: 'reject', key: 'x', group: 'Decide' },
  { id: 'undecided', key: 'u', group: 'Decide' },
  { id: 'rate1', key: '1', group: 'Rating' },
  { id: 'rate2', key: '2', group: 'Rating' },
  { id: 'rate3', key: '3', group: 'Rating' },
  { id: 'rate4', key: '4', group: 'Rating' },
  { id: 'rate5', key: '5', group: 'Rating' },
  { id: 'rate0', key: '0', group: 'Rating' },
  { id: 'viewGrid', key: 'g', group: 'View' },
  { id: 'viewSequence', key: 's', group: 'View' },
  { id: 'compare', key: 'c', group: 'Inspect' },
  { id: 'enlarge', key: 'space', group: 'Inspect' },
  { id: 'clearSelection', key: 'escape', group: 'Selection' },
  { id: 'selectAll', key: 'mod+a', group: 'Selection' },
  { id: 'search', key: 'mod+f', group: 'Navigation' },
  { id: 'toggleAgent', key: 'mod+shift+a', group: 'Navigation' },
  { id: 'commandPalette', key: 'mod+k', group: 'Navigation' },
  { id: 'undo', key: 'mod+z', group: 'History' },
  { id: 'redo', key: 'mod+shift+z', group: 'History' },
];

export const SHORTCUTS_KEY = 'halvesta.shortcuts.v1';

const NOTATION = /^(?:mod\+|mod\+shift\+)?(?:[a-z0-9]|space|escape|arrowleft|arrowright|arrowup|arrowdown)$/;
const ACTION_IDS = new Set<string>(SHORTCUTS.map((s) => s.id));

export type KeyTable = Record<ActionId, string>;
export type Overrides = Partial<Record<ActionId, string>>;

/** A stored key text in the notation, or null when it is not one. */
export function normaliseKey(text: string): string | null {
  const key = text.trim().toLowerCase().replace(/\s+/g, '');
  return NOTATION.test(key) ? key : null;
}

export function defaultTable(): KeyTable {
  return Object.fromEntries(SHORTCUTS.map((s) => [s.id, s.key])) as KeyTable;
}

export function readOverrides(storage: KeyValueStore): Overrides {
  let parsed: unknown;
  try {
    const text = storage.getItem(SHORTCUTS_KEY);
    if (text === null) return {};
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
  const out: Overrides = {};
  for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (!ACTION_IDS.has(id) || typeof value !== 'string') continue;
    const key = normaliseKey(value);
    if (key !== null) out[id as ActionId] = key;
  }
  return out;
}

export function effectiveTable(overrides: Overrides): KeyTable {
  return { ...defaultTable(), ...overrides };
}

export type SaveResult =
  | { ok: true; overrides: Overrides }
  | { ok: false; action: ActionId; keys: string; clash: ActionId };

/**
 * Lays `changes` over the stored overrides and the defaults; saves only when no two actions share
 * a key. A conflict names the first action, in table order, whose key an earlier action holds.
 */
export function saveOverrides(storage: KeyValueStore, changes: Overrides): SaveResult {
  const merged: Overrides = { ...readOverrides(storage) };
  for (const [id, value] of Object.entries(changes)) {
    const key = value === undefined ? null : normaliseKey(value);
    if (ACTION_IDS.has(id) && key !== null) merged[id as ActionId] = key;
  }
  const table = effectiveTable(merged);
  const holder = new Map<string, ActionId>();
  for (const s of SHORTCUTS) {
    const key = table[s.id];
    const clash = holder.get(key);
    if (clash !== undefined) return { ok: false, action: s.id, keys: key, clash };
    holder.set(key, s.id);
  }
  storage.setItem(SHORTCUTS_KEY, JSON.stringify(merged));
  return { ok: true, overrides: merged };
}

export function resetOverrides(storage: KeyValueStore): void {
  storage.removeItem(SHORTCUTS_KEY);
}

/** The fields of a key press that matter here (a KeyboardEvent has them all). */
export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  repeat: boolean;
  isComposing: boolean;
  defaultPrevented: boolean;
}

/** A key press in the notation: "mod" is Command or Control; Shift counts only with it. */
export function pressNotation(e: Pick<KeyPress, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey'>): string {
  const name = e.key === ' ' ? 'space' : e.key.toLowerCase();
  if (e.metaKey || e.ctrlKey) return (e.shiftKey ? 'mod+shift+' : 'mod+') + name;
  return name;
}

/** Key notation as shown to the user: "mod" is ⌘ on a Mac and Ctrl elsewhere. */
export function showKeys(key: string): string {
  // the workspace shows some twenty keys at each of its renders: each is written out once
  let shown = keysShown.get(key);
  if (shown === undefined) keysShown.set(key, (shown = keysOf(key)));
  return shown;
}

const keysShown = new Map<string, string>();

function keysOf(key: string): string {
  const mac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);
  return key
    .split('+')
    .map((k) => (k === 'mod' ? (mac ? '⌘' : 'Ctrl') : k === 'shift' ? 'Shift' : k.length === 1 ? k.toUpperCase() : k[0].toUpperCase() + k.slice(1)))
    .join(mac ? '' : '+');
}

export function actionFor(table: KeyTable, press: string): ActionId | null {
  for (const s of SHORTCUTS) if (table[s.id] === press) return s.id;
  return null;
}

/** Where a key press came from, as far as the rules care. */
export interface PressOrigin {
  /** A text field, text area, selection list, editable element, dialog or drag handle. */
  editable: boolean;
  /** Inside the agent drawer. */
  inDrawer: boolean;
  /** A button or link that is not inside a photo tile. */
  plainControl: boolean;
}

export interface PressContext {
  table: KeyTable;
  blocked: boolean;
  dragging: boolean;
  photosInScope: boolean;
  view: 'grid' | 'sequence' | 'canvas';
  hasFocusPhoto: boolean;
}

export type PressOutcome =
  | { kind: 'none' }
  | { kind: 'action'; action: ActionId }
  | { kind: 'decision'; status: 'keep' | 'reject' | 'undecided' }
  | { kind: 'rating'; rating: number }
  | { kind: 'moveFocus'; step: -1 | 1; range: boolean }
  /** A row of the grid up or down. */
  | { kind: 'moveRow'; step: -1 | 1; range: boolean }
  | { kind: 'moveInSequence'; step: -1 | 1 }
  /** A decision key with no photo in focus: nothing is decided, and the page says why. */
  | { kind: 'noFocus' };

const NONE: PressOutcome = { kind: 'none' };

/** Decides what a key press in the workspace does, by the rules in their fixed order. */
export function resolvePress(e: KeyPress, origin: PressOrigin, ctx: PressContext): PressOutcome {
  const press = pressNotation(e);
  if (!e.repeat && !e.defaultPrevented && press === ctx.table.commandPalette) return { kind: 'action', action: 'commandPalette' };
  if (ctx.dragging) return NONE;
  if (origin.inDrawer) {
    if (press === ctx.table.toggleAgent && !e.repeat && !e.isComposing && !ctx.blocked) return { kind: 'action', action: 'toggleAgent' };
    return NONE;
  }
  if (ctx.blocked || e.defaultPrevented || e.altKey || e.isComposing || origin.editable || !ctx.photosInScope) {
    return NONE;
  }
  const action = actionFor(ctx.table, press);
  if (action === null) {
    // a held arrow key moves the focus at the key's own rate; nothing else acts on a repeat
    const base = e.key.toLowerCase();
    if (base === 'arrowleft' || base === 'arrowright') return { kind: 'moveFocus', step: base === 'arrowleft' ? -1 : 1, range: e.shiftKey };
    if (base === 'arrowup' || base === 'arrowdown') {
      const step = base === 'arrowup' ? -1 : 1;
      if (ctx.view === 'grid') return { kind: 'moveRow', step, range: e.shiftKey };
      if (ctx.view === 'sequence' && !e.repeat) return { kind: 'moveInSequence', step };
    }
    return NONE;
  }
  if (e.repeat) return NONE;
  switch (action) {
    case 'keep':
    case 'reject':
    case 'undecided':
      return ctx.hasFocusPhoto ? { kind: 'decision', status: action } : { kind: 'noFocus' };
    case 'rate0':
    case 'rate1':
    case 'rate2':
    case 'rate3':
    case 'rate4':
    case 'rate5':
      return { kind: 'rating', rating: Number(action.slice(4)) };
    case 'compare':
      return ctx.hasFocusPhoto ? { kind: 'action', action } : NONE;
    case 'enlarge':
      return ctx.hasFocusPhoto && origin.plainControl ? NONE : { kind: 'action', action };
    default:
      return { kind: 'action', action };
  }
}

/**
 * A key press while the large view is open: it steps with ←/→ and decides and rates the photo it
 * shows, whatever has focus inside it; everything else is left to the view (Escape closes it).
 */
export function resolveLargeViewPress(e: KeyPress, ctx: Omit<PressContext, 'blocked'>): PressOutcome {
  const outcome = resolvePress(e, { editable: false, inDrawer: false, plainControl: false }, { ...ctx, blocked: false });
  switch (outcome.kind) {
    case 'decision':
    case 'rating':
      return outcome;
    case 'moveFocus':
      return { ...outcome, range: false };
    default:
      return NONE;
  }
}
