// The system dialogs of a process without a window (the harness's browser mode): the core announces
// each file, folder or save dialog on its event stream, the page shows its own chooser over the
// core's guarded folder listing, and answers that dialog by its number.
import type { Unlisten } from './shim';

export type DialogKind = 'openFile' | 'openFiles' | 'folder' | 'save';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** A dialog a command opened and waits on. */
export interface DialogRequest {
  id: number;
  kind: DialogKind;
  title: string;
  filters: DialogFilter[];
  defaultName: string | null;
  /** Several items may be picked. */
  multiple: boolean;
}

export interface FolderEntry {
  name: string;
  kind: 'folder' | 'file';
  size: number | null;
  /** Milliseconds since 1970. */
  modified: number | null;
}

/** One page of a folder: folders first, then the files the query allows. */
export interface FolderListing {
  path: string;
  parent: string | null;
  entries: FolderEntry[];
  offset: number;
  total: number;
  next: number | null;
}

export interface ListingQuery {
  /** An absolute path; none for the folder a chooser starts in. */
  path?: string;
  offset?: number;
  hidden?: boolean;
  extensions?: string[];
}

export interface PageDialogs {
  /**
   * Follows dialogs as they open and as they get their answer (from the page or elsewhere); the
   * dialogs already waiting (a page loaded again while one was open) come first.
   */
  watch(onOpen: (request: DialogRequest) => void, onClose: (id: number) => void): Unlisten;
  /** Rejects with the core's error ({code, message}) for a folder it cannot list. */
  list(query: ListingQuery): Promise<FolderListing>;
  /** The picked paths, or null for a cancel. Resolves false when that dialog is no longer open. */
  answer(id: number, items: string[] | null): Promise<boolean>;
}

const isRequest = (v: unknown): v is DialogRequest => {
  const r = v as Partial<DialogRequest> | null;
  return !!r && typeof r.id === 'number' && typeof r.kind === 'string' && typeof r.title === 'string' && Array.isArray(r.filters);
};

const asRequest = (r: DialogRequest): DialogRequest => ({ ...r, multiple: r.multiple === true });

/** Where a page that closes leaves the dialogs it still had open, for the page loaded next in its tab. */
const LEFT_KEY = 'halvesta-dialogs-left';

type TabStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const tabStore = (): TabStore | null => {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
};

/** The dialogs of this core start (`base` names it) that the page closed before in this tab left open. */
function takeLeft(tab: TabStore | null, base: string): number[] {
  try {
    const kept = tab?.getItem(LEFT_KEY);
    if (!kept) return [];
    tab!.removeItem(LEFT_KEY);
    const left = JSON.parse(kept) as { base?: unknown; ids?: unknown };
    return left.base === base && Array.isArray(left.ids) ? left.ids.filter((id): id is number => typeof id === 'number') : [];
  } catch {
    return [];
  }
}

/**
 * The dialogs over the harness's guarded address; `line` takes each event-stream message. `tab` is
 * the browser tab's own storage (its session storage), which outlives a reload of the page.
 */
export function harnessDialogs(
  at: string | (() => string),
  connect: () => unknown,
  scope: Pick<Window, 'addEventListener'> | null = typeof window === 'undefined' ? null : window,
  tab: TabStore | null = tabStore(),
) {
  // the core's address as of now: a page that stays open over a new start of the core follows it
  const address = typeof at === 'string' ? () => at : at;
  const base = address();
  const watchers = new Set<{ onOpen: (r: DialogRequest) => void; onClose: (id: number) => void }>();
  const post = async (path: string, body: unknown, keepalive = false) =>
    fetch(`${address()}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), keepalive });
  // The dialogs opened while this page lives: the page that closes cancels them, since the command
  // that waits on one answers a page that is gone and a page loaded again could not take its answer.
  // The cancel posted as the page goes may never reach the core (Chromium drops such a request of a
  // page its service worker controls, now and then), so the page closing also leaves the numbers in
  // its tab: the page loaded next there cancels them at once and never shows them. A dialog of
  // another tab is in none of this tab's storage.
  const opened = new Set<number>();
  const closed = new Set<number>();
  scope?.addEventListener('pagehide', () => {
    try {
      if (opened.size > 0) tab?.setItem(LEFT_KEY, JSON.stringify({ base: address(), ids: [...opened] }));
    } catch {
      // no storage for the tab: the cancel below is all there is
    }
    for (const id of opened) void post('dialog', { dialog: null, id }, true).catch(() => {});
    opened.clear();
  });
  for (const id of takeLeft(tab, base)) {
    closed.add(id);
    void post('dialog', { dialog: null, id }).catch(() => {});
  }
  const dialogs: PageDialogs = {
    watch(onOpen, onClose) {
      const w = { onOpen, onClose };
      watchers.add(w);
      void Promise.resolve(connect())
        .then(() => fetch(`${address()}dialogs`))
        .then((res) => (res.ok ? (res.json() as Promise<{ resolve: unknown[] }>) : { resolve: [] }))
        .then((reply) => {
          // a dialog whose close came on the stream while the list was on its way stays closed
          for (const r of reply.resolve) if (watchers.has(w) && isRequest(r) && !closed.has(r.id)) onOpen(asRequest(r));
        })
        .catch(() => {});
      return () => watchers.delete(w);
    },
    async list(query) {
      const res = await post('folder', query);
      if (!res.ok) throw new Error(`harness answered ${res.status}`);
      const reply = (await res.json()) as { resolve: FolderListing } | { reject: unknown };
      if ('reject' in reply) throw reply.reject;
      return reply.resolve;
    },
    async answer(id, items) {
      const res = await post('dialog', { dialog: items, id });
      if (res.status === 409) return false;
      if (!res.ok) throw new Error(`harness answered ${res.status}`);
      return true;
    },
  };
  const line = (msg: { dialogOpened?: unknown; dialogClosed?: unknown }) => {
    if (isRequest(msg.dialogOpened)) {
      opened.add(msg.dialogOpened.id);
      for (const w of watchers) w.onOpen(asRequest(msg.dialogOpened));
    }
    const gone = msg.dialogClosed as { id?: unknown } | undefined;
    if (gone && typeof gone.id === 'number') {
      opened.delete(gone.id);
      closed.add(gone.id);
      for (const w of watchers) w.onClose(gone.id);
    }
  };
  return { dialogs, line };
}
