/**
 * What the page keeps in the browser mode (its language, rebound shortcuts, outboxes, drafts, typed
 * work, the account name) lives in the page's memory and in its core's copy, never in the browser's
 * storage: whatever holds the port while the core does not shares the page's origin and would read
 * and write that storage. A page starts from its core's copy; it sends the core what it changed
 * shortly after each change and at least every two seconds while the core answers, and as it leaves
 * (what fits in a send the browser finishes after the page has gone). It sends only the entries it
 * changed, so an entry only another page kept is never removed; one the core could not write (a full
 * disk) is sent again with the next, one it refuses for good (over its limits) is said on screen and
 * holds back none of the others.
 *
 * Each tab keeps its own outboxes, drafts, typed work and place (`isTabOwn`): the copy holds them
 * under the tab's name, so two tabs of one project never replace or send each other's unanswered
 * edits, and a new tab opens on its own first screen. A reload keeps the tab's name (the tab's own
 * storage holds it, and nothing else of the page's), a tab that goes to a start that proved itself
 * after a silence carries its name there (shell/carry.ts), and what a tab kept once it is gone
 * (closed) becomes the next page's to send, the core's copy deciding which page (page_copy.h).
 */

import type { CopyLink } from './shim';

/** Every entry the page keeps is named so. */
const KEPT = 'halvesta';

export type Entries = Record<string, string>;

/** The page's kept entries in `storage`. */
export function keptEntries(storage: Storage): Entries {
  const out: Entries = {};
  for (let i = 0; i < storage.length; i++) {
    const name = storage.key(i);
    if (name === null || !name.startsWith(KEPT)) continue;
    const value = storage.getItem(name);
    if (value !== null) out[name] = value;
  }
  return out;
}

/** A `Storage` of the page's own memory, holding `entries` to begin with; `changed` hears each change. */
export function memoryStorage(entries: Entries = {}, changed: () => void = () => {}): Storage {
  const held = new Map(Object.entries(entries));
  const store = {
    get length() {
      return held.size;
    },
    key: (i: number) => [...held.keys()][i] ?? null,
    getItem: (name: string) => held.get(name) ?? null,
    setItem: (name: string, value: string) => {
      if (held.get(String(name)) === String(value)) return;
      held.set(String(name), String(value));
      changed();
    },
    removeItem: (name: string) => {
      if (held.delete(name)) changed();
    },
    clear: () => {
      held.clear();
      changed();
    },
  };
  return store as Storage;
}

/** What changed from `sent` to `now`: new and changed values, and null for what went. */
export function changes(sent: Entries, now: Entries): Record<string, string | null> {
  const out: Record<string, string | null> = {};
  for (const [name, value] of Object.entries(now)) if (sent[name] !== value) out[name] = value;
  for (const name of Object.keys(sent)) if (!(name in now)) out[name] = null;
  return out;
}

/** The entries a tab keeps as its own: its outboxes, drafts, typed work and place. */
const TAB_OWN = [
  'halvesta.edits.pending.',
  'halvesta.canvas.pending.',
  'halvesta.canvas.refused.',
  'halvesta.publication.pending.',
  'halvesta.publication.draft.',
  'halvesta.typed.',
  'halvesta.place.',
  'halvesta.route',
];
export const isTabOwn = (name: string) => TAB_OWN.some((p) => name.startsWith(p));
/** The copy keeps a tab's own entries under `halvesta.tab.<tab>/<name>`. */
const TAB_PREFIX = 'halvesta.tab.';
const ownPrefix = (tab: string) => `${TAB_PREFIX}${tab}/`;
/** Where a tab that left for a later start's address kept its place (before tabs kept their own): swept. */
const AFRESH_ENTRY = 'halvesta.afresh.';

/**
 * The entries of the copy that tab `tab` holds: those of every tab, its own, and own entries kept
 * before tabs kept their own (which it takes over, under its name).
 */
export function tabHeld(copy: Entries, tab: string): Entries {
  const own = ownPrefix(tab);
  return Object.fromEntries(Object.entries(copy).filter(([name]) => !name.startsWith(TAB_PREFIX) || name.startsWith(own)));
}

/** The copy's entries as tab `tab` sees them: its own under their own names (and without the swept ones). */
export function tabView(copy: Entries, tab: string): Entries {
  const own = ownPrefix(tab);
  const out: Entries = {};
  for (const [name, value] of Object.entries(tabHeld(copy, tab)))
    if (!name.startsWith(own) && !name.startsWith(AFRESH_ENTRY)) out[name] = value;
  for (const [name, value] of Object.entries(copy)) if (name.startsWith(own) && isTabOwn(name.slice(own.length))) out[name.slice(own.length)] = value;
  return out;
}

/** A tab's view under the names the copy keeps it by. */
export function inCopy(view: Entries, tab: string): Entries {
  return Object.fromEntries(Object.entries(view).map(([name, value]) => [isTabOwn(name) ? ownPrefix(tab) + name : name, value]));
}

const isEntries = (v: unknown): v is Entries =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string');

/** A send the page made as it left: its name and the send's place in its order. */
export interface Leaving {
  page: string;
  order: number;
}

const isUuid = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f-]{36}$/.test(v);

/**
 * The copy the core behind `base` holds, once it took `after` (the send the page before this one
 * in the tab made as it left; a few seconds at most); null when it does not answer with one. With
 * `tab`, what tabs gone kept becomes that tab's first.
 */
export async function askCopy(
  base: string,
  fetcher: typeof fetch = (...a) => fetch(...a),
  after: Leaving | null = null,
  tab: string | null = null,
): Promise<Entries | null> {
  try {
    const query = new URLSearchParams();
    if (after) {
      query.set('page', after.page);
      query.set('order', String(after.order));
    }
    if (tab) query.set('tab', tab);
    const q = query.toString();
    const res = await fetcher(`${base}kept${q ? `?${q}` : ''}`, { cache: 'no-store', credentials: 'omit', redirect: 'error' });
    if (!res.ok) return null;
    const { entries } = (await res.json()) as { entries?: unknown };
    return isEntries(entries) ? entries : null;
  } catch {
    return null;
  }
}

/** Sends the core what changed in the page's kept entries since it last took them. */
export interface CopyKeeper {
  /** True once the core holds every entry as the storage has it now (but those it refused for good). */
  send(): Promise<boolean>;
  /** The same, at the page's leaving (a request the browser finishes after the page has gone). */
  sendOnLeave(): void;
  /** What changed since the core last took the entries (null for what went), as the tab sees them. */
  unsent(): Record<string, string | null>;
}

/** Where the tab keeps the name and place of the send its page made as it left. */
const LEAVING = 'halvesta.leaving';
/** Where the tab keeps its name, and that its page left it (the next page in the tab takes it up). */
const TAB_NAME = 'halvesta.tab';
const TAB_LEFT = 'halvesta.tab.left';

const tabStorage = (): Storage | null => {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
};

/** The send the page before this one in the tab made as it left (taken once), or null. */
function leftBefore(tab: Storage | null): Leaving | null {
  try {
    const left = JSON.parse(tab?.getItem(LEAVING) ?? 'null') as Partial<Leaving> | null;
    tab?.removeItem(LEAVING);
    return left && isUuid(left.page) && Number.isSafeInteger(left.order) ? (left as Leaving) : null;
  } catch {
    return null;
  }
}

/** The largest body a request sent as the page leaves may carry. */
export const LEAVING_BODY = 60_000;
/** A page sends at least this often while its core answers, so that the core knows its tab open. */
const HEARD_EVERY_MS = 20_000;

/** How far a page's places move on when the core took a later one of its place. */
const LATER_PLACES = 1e9;

/** What the keeper is told of the entries the core refused for good (their names; none: all taken). */
export type RefusedListener = (names: string[]) => void;

/** The keeper's side of the page: its tab, and the copy as the core holds it, once read. */
export interface KeeperStart {
  /** The page's tab. */
  tab: string;
  /** The copy's entries this page holds (under the copy's names); null: the copy could not be read yet. */
  held: Entries | null;
  /** Hears the entries the core refused for good. */
  refused?: RefusedListener;
}

/**
 * A keeper that sends to `link.base()` (the core's guarded address) what changed since `start.held`,
 * the copy as the core holds it, only while the core answers (whatever holds the port while it does
 * not gets nothing). Sends are one at a time; a failed one is sent again with the next. A page
 * that could not read the copy as it started sends nothing until it has: the entries it never read
 * are taken in then, beside those it changed meanwhile, and never written over.
 */
export function copyKeeper(
  link: Pick<CopyLink, 'base' | 'answering' | 'mayLeave'>,
  storage: Storage,
  start: KeeperStart,
  fetcher: typeof fetch = (...a) => fetch(...a),
  tabKept: Pick<Storage, 'setItem'> | null = tabStorage(),
  now: () => number = Date.now,
): CopyKeeper {
  const base = link.base;
  const { tab } = start;
  let held: Entries | null = start.held === null ? null : { ...start.held };
  /** Values the core refused for good, by name: not sent again until they change. */
  const refused = new Map<string, string>();
  let running: Promise<boolean> | null = null;
  // the first look says at once that the tab is open (a tab that left and comes back is heard again)
  let lastSent = -Infinity;
  // each send names this page and its place in the page's order, which begins at the page's start
  // time so that a later page's places come after the earlier pages' (the core refuses a send after
  // a later one of the same page, and one at or below the places of pages it no longer keeps)
  const page = globalThis.crypto.randomUUID();
  let order = now();
  const bodyOf = (entries: Record<string, string | null>, left = false) =>
    JSON.stringify({ entries, page, order: ++order, tab, ...(left ? { left } : {}) });
  const post = (body: string) =>
    fetcher(`${base()}kept`, { method: 'POST', body, cache: 'no-store', credentials: 'omit', redirect: 'error' });
  const tell = () => start.refused?.([...refused.keys()]);
  /** The entries changed since the core took them, but those it refused as they are. */
  const pending = (kept: Entries): Record<string, string | null> => {
    const changed = changes(kept, inCopy(keptEntries(storage), tab));
    for (const [name, value] of Object.entries(changed)) if (value !== null && refused.get(name) === value) delete changed[name];
    return changed;
  };
  const apply = (kept: Entries, changed: Record<string, string | null>) => {
    for (const [name, value] of Object.entries(changed)) {
      if (value === null) delete kept[name];
      else kept[name] = value;
      if (refused.delete(name)) tell();
    }
  };
  /** Reads the copy a page started without: what it never read is taken in, what it changed stays. */
  const readLate = async (): Promise<Entries | null> => {
    const copy = await askCopy(base(), fetcher);
    if (copy === null) return null;
    const mine = tabHeld(copy, tab);
    for (const [name, value] of Object.entries(tabView(copy, tab))) if (storage.getItem(name) === null) storage.setItem(name, value);
    return mine;
  };
  const once = async (): Promise<boolean> => {
    if (!link.answering()) return false;
    held ??= await readLate();
    if (held === null) return false;
    const kept = held;
    const changed = pending(kept);
    const names = Object.keys(changed);
    try {
      if (names.length === 0) {
        if (now() - lastSent < HEARD_EVERY_MS) return true;
        // nothing to send: the core still hears that the tab is open
        const res = await post(JSON.stringify({ entries: {}, tab }));
        if (res.ok) lastSent = now();
        return res.ok;
      }
      const res = await post(bodyOf(changed));
      if (res.ok) {
        apply(kept, changed);
        lastSent = now();
        return true;
      }
      // the core took a later send of a page of this place (a clock set back): later places next time
      if (res.status === 409) order += LATER_PLACES;
      // refused for the body (over the copy's limits): each entry on its own, so that one the
      // core cannot take holds back none of the others; a core that could not write keeps them all
      if ((res.status !== 400 && res.status !== 413) || names.length === 0) return false;
      let all = true;
      for (const name of names) {
        const one = { [name]: changed[name] };
        const alone = names.length === 1 ? res : await post(bodyOf(one));
        if (alone.ok) apply(kept, one);
        else if (alone.status === 400 || alone.status === 413) {
          if (changed[name] !== null) refused.set(name, changed[name] as string);
        } else all = false;
      }
      tell();
      lastSent = now();
      return all;
    } catch {
      return false;
    }
  };
  return {
    // under the names the page's tab sees them by; all of it for a page that never read the copy
    unsent: () => changes(held === null ? {} : tabView(held, tab), keptEntries(storage)),
    send() {
      // one at a time: a send asked while one runs follows it
      const next: Promise<boolean> = (running ?? Promise.resolve(true)).then(once, once);
      running = next;
      return next;
    },
    sendOnLeave() {
      // a page that never read the copy writes over nothing it has not read
      if (!(link.mayLeave ?? link.answering)() || held === null) return;
      const changed = pending(held);
      // what fits in the one send the browser finishes after the page has gone, the smallest first
      const room: Record<string, string | null> = {};
      let size = bodyOf({}, true).length + 16;
      const bytes = (name: string, value: string | null) => new TextEncoder().encode(JSON.stringify({ [name]: value })).length;
      for (const [name, value] of Object.entries(changed).sort(([a, x], [b, y]) => bytes(a, x) - bytes(b, y))) {
        const more = bytes(name, value);
        if (size + more > LEAVING_BODY) break;
        room[name] = value;
        size += more;
      }
      // sent also with nothing in it: the core learns that the tab left
      const body = bodyOf(room, true);
      void fetcher(`${base()}kept`, { method: 'POST', body, keepalive: true, credentials: 'omit', redirect: 'error' }).catch(() => {});
      // the page loaded next in this tab asks for the copy once the core took this send (the tab's
      // storage holds only its name and place: nothing of what it carries)
      try {
        tabKept?.setItem(LEAVING, JSON.stringify({ page, order }));
      } catch {
        // no storage for the tab: the next page takes the copy as it is
      }
    },
  };
}

/** How often the page looks for changes to send. */
const SEND_EVERY_MS = 2000;
/** How soon after a change the page sends it. */
const SEND_SOON_MS = 200;

/** The entries of a tab's own place in its projects (the screen it shows), which it carries to a new start. */
const OWN_PLACE = 'halvesta.place.';

/** The sentence over the page while the core refuses some of what the page keeps. */
export const COPY_REFUSED =
  '此页保存的部分内容超过了 Halvesta 能为它保存的大小，没有保存（其余内容照常保存）：请缩短或删除过大的草稿或输入。';

/** A line over the page saying that entries were refused, while any are; none: it goes. */
function refusedNote(doc: Document | null): RefusedListener {
  let line: HTMLElement | null = null;
  return (names) => {
    if (!doc?.body) return;
    if (names.length === 0) {
      line?.remove();
      line = null;
      return;
    }
    if (!line) {
      line = doc.createElement('div');
      line.setAttribute('role', 'alert');
      line.className = 'core-gone copy-refused';
      line.dataset.testid = 'copy-refused';
      line.textContent = COPY_REFUSED;
      doc.body.appendChild(line);
    }
  };
}

/**
 * The page's store of kept entries: the core's copy in the page's memory, as the page's tab sees
 * it, kept up to date at the core shortly after each change and as the page leaves. A page that
 * goes to a start that proved itself after a silence carries its tab's name, what it had not sent
 * and its own place to the page there, which goes on as that tab, on its own screen.
 */
export async function keptStorage(
  link: CopyLink,
  scope: Pick<Window, 'addEventListener'> = window,
  tabKept: Storage | null = tabStorage(),
  doc: Document | null = globalThis.document ?? null,
): Promise<Storage> {
  // what the page before this one in the tab carried here (from an earlier start's address): its
  // tab's name, what it kept and had not sent, its place
  const { [TAB_NAME]: carriedTab, ...carried } = (await link.carried?.()) ?? {};
  // the tab's name, when the page before this one in the tab left it (a reload); a tab made a copy of
  // another (its storage copied with it, while the other page is open) takes a name of its own
  let known: string | null = null;
  try {
    if (tabKept?.getItem(TAB_LEFT) !== null) known = tabKept?.getItem(TAB_NAME) ?? null;
    tabKept?.removeItem(TAB_LEFT);
  } catch {
    // no storage for the tab: a name of its own
  }
  let tab = isUuid(carriedTab) ? carriedTab : isUuid(known) ? known : globalThis.crypto.randomUUID();
  const copy = link.answering() ? await askCopy(link.base(), undefined, leftBefore(tabKept), tab) : null;
  // a page that could not read the copy goes on as a tab of its own, whose entries meet none kept before
  if (copy === null) tab = globalThis.crypto.randomUUID();
  try {
    tabKept?.setItem(TAB_NAME, tab);
  } catch {
    // no storage for the tab: a reload is a tab of its own
  }
  let soon: ReturnType<typeof setTimeout> | null = null;
  const storage = memoryStorage(copy ? tabView(copy, tab) : {}, () => {
    soon ??= setTimeout(() => {
      soon = null;
      void keeper.send();
    }, SEND_SOON_MS);
  });
  const keeper = copyKeeper(link, storage, { tab, held: copy ? tabHeld(copy, tab) : null, refused: refusedNote(doc) }, undefined, tabKept);
  for (const [name, value] of Object.entries(carried)) value === null ? storage.removeItem(name) : storage.setItem(name, value);
  const ownPlace = () => Object.fromEntries(Object.entries(keptEntries(storage)).filter(([name]) => name.startsWith(OWN_PLACE)));
  link.carryOver?.(() => ({ ...ownPlace(), ...keeper.unsent(), [TAB_NAME]: tab }));
  setInterval(() => void keeper.send(), SEND_EVERY_MS);
  scope.addEventListener('pagehide', () => {
    keeper.sendOnLeave();
    try {
      tabKept?.setItem(TAB_LEFT, '1');
    } catch {
      // no storage for the tab: the next page is a tab of its own
    }
  });
  // a tab hidden may be closed next: what it changed goes now, while the core answers
  scope.addEventListener('visibilitychange', () => {
    if (doc?.visibilityState === 'hidden') void keeper.send();
  });
  return storage;
}
