/**
 * What the page keeps in the browser mode (its language, rebound shortcuts, outboxes, drafts, typed
 * work, the account name) lives in the page's memory and in its core's copy, never in the browser's
 * storage: whatever holds the port while the core does not shares the page's origin and would read
 * and write that storage. A page starts from its core's copy; it sends the core what it changed
 * every two seconds while the core answers, and as it leaves. It sends only the entries it changed,
 * so an entry only another page kept is never removed; one the core refused (a full disk) is sent
 * again with the next.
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

/** A `Storage` of the page's own memory, holding `entries` to begin with. */
export function memoryStorage(entries: Entries = {}): Storage {
  const held = new Map(Object.entries(entries));
  const store = {
    get length() {
      return held.size;
    },
    key: (i: number) => [...held.keys()][i] ?? null,
    getItem: (name: string) => held.get(name) ?? null,
    setItem: (name: string, value: string) => void held.set(String(name), String(value)),
    removeItem: (name: string) => void held.delete(name),
    clear: () => held.clear(),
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

const isEntries = (v: unknown): v is Entries =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string');

/** A send the page made as it left: its name and the send's place in its order. */
export interface Leaving {
  page: string;
  order: number;
}

/**
 * The copy the core behind `base` holds, once it took `after` (the send the page before this one
 * in the tab made as it left; a few seconds at most); null when it does not answer with one.
 */
export async function askCopy(base: string, fetcher: typeof fetch = (...a) => fetch(...a), after: Leaving | null = null): Promise<Entries | null> {
  try {
    const query = after ? `?page=${encodeURIComponent(after.page)}&order=${after.order}` : '';
    const res = await fetcher(`${base}kept${query}`, { cache: 'no-store', credentials: 'omit', redirect: 'error' });
    if (!res.ok) return null;
    const { entries } = (await res.json()) as { entries?: unknown };
    return isEntries(entries) ? entries : null;
  } catch {
    return null;
  }
}

/** Sends the core what changed in the page's kept entries since it last took them. */
export interface CopyKeeper {
  /** True once the core holds every entry as the storage has it now. */
  send(): Promise<boolean>;
  /** The same, at the page's leaving (a request the browser finishes after the page has gone). */
  sendOnLeave(): void;
  /** What changed since the core last took the entries (null for what went). */
  unsent(): Record<string, string | null>;
}

/** Where the tab keeps the name and place of the send its page made as it left. */
const LEAVING = 'halvesta.leaving';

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
    return left && typeof left.page === 'string' && /^[0-9a-f-]{36}$/.test(left.page) && Number.isSafeInteger(left.order) ? (left as Leaving) : null;
  } catch {
    return null;
  }
}

/** The largest body a request sent as the page leaves may carry. */
const LEAVING_BODY = 60_000;

/**
 * A keeper that sends to `link.base()` (the core's guarded address) what changed since `sent`,
 * the copy as the core holds it, only while the core answers (whatever holds the port while it does
 * not gets nothing). Sends are one at a time; a failed one is sent again with the next.
 */
export function copyKeeper(
  link: Pick<CopyLink, 'base' | 'answering' | 'mayLeave'>,
  storage: Storage,
  sent: Entries,
  fetcher: typeof fetch = (...a) => fetch(...a),
  tab: Pick<Storage, 'setItem'> | null = tabStorage(),
): CopyKeeper {
  const base = link.base;
  let held = { ...sent };
  let running: Promise<boolean> | null = null;
  // each send names this page and its place in the page's order: the core takes none after a later
  // one (a send still on its way to a core that does not answer, and the one sent as the page leaves)
  const page = globalThis.crypto.randomUUID();
  let order = 0;
  const bodyOf = (entries: Record<string, string | null>) => JSON.stringify({ entries, page, order: ++order });
  const once = async (): Promise<boolean> => {
    if (!link.answering()) return false;
    const now = keptEntries(storage);
    const changed = changes(held, now);
    if (Object.keys(changed).length === 0) return true;
    try {
      const res = await fetcher(`${base()}kept`, {
        method: 'POST',
        body: bodyOf(changed),
        cache: 'no-store',
        credentials: 'omit',
        redirect: 'error',
      });
      if (!res.ok) return false;
      held = now;
      return true;
    } catch {
      return false;
    }
  };
  return {
    unsent: () => changes(held, keptEntries(storage)),
    send() {
      // one at a time: a send asked while one runs follows it
      const next: Promise<boolean> = (running ?? Promise.resolve(true)).then(once, once);
      running = next;
      return next;
    },
    sendOnLeave() {
      if (!(link.mayLeave ?? link.answering)()) return;
      const changed = changes(held, keptEntries(storage));
      if (Object.keys(changed).length === 0) return;
      const body = bodyOf(changed);
      if (new TextEncoder().encode(body).length > LEAVING_BODY) return;
      void fetcher(`${base()}kept`, { method: 'POST', body, keepalive: true, credentials: 'omit', redirect: 'error' }).catch(() => {});
      // the page loaded next in this tab asks for the copy once the core took this send (the tab's
      // storage holds only its name and place: nothing of what it carries)
      try {
        tab?.setItem(LEAVING, JSON.stringify({ page, order }));
      } catch {
        // no storage for the tab: the next page takes the copy as it is
      }
    },
  };
}

/** How often the page looks for changes to send. */
const SEND_EVERY_MS = 2000;

/** The entries of a tab's own place in its projects (the screen it shows), which it carries to a new start. */
const OWN_PLACE = 'halvesta.place.';

/**
 * The page's store of kept entries: the core's copy in the page's memory, kept up to date at the
 * core every two seconds and as the page leaves. A page that goes to a start that proved itself
 * after a silence carries what it had not sent and its own place (the screen it shows, whatever
 * another tab of the same project showed last) to the page there, which takes it back.
 */
export async function keptStorage(
  link: CopyLink,
  scope: Pick<Window, 'addEventListener'> = window,
  tab: Storage | null = tabStorage(),
): Promise<Storage> {
  const copy = link.answering() ? await askCopy(link.base(), undefined, leftBefore(tab)) : null;
  const storage = memoryStorage(copy ?? {});
  const keeper = copyKeeper(link, storage, copy ?? {}, undefined, tab);
  // what the page before this one in the tab carried here: what it kept and had not sent, its place
  for (const [name, value] of Object.entries((await link.carried?.()) ?? {})) value === null ? storage.removeItem(name) : storage.setItem(name, value);
  const ownPlace = () => Object.fromEntries(Object.entries(keptEntries(storage)).filter(([name]) => name.startsWith(OWN_PLACE)));
  link.carryOver?.(() => ({ ...ownPlace(), ...keeper.unsent() }));
  setInterval(() => void keeper.send(), SEND_EVERY_MS);
  scope.addEventListener('pagehide', () => keeper.sendOnLeave());
  return storage;
}
