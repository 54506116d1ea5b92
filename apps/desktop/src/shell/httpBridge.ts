// The bridge used when the page is served by the headless harness over HTTP (browser tests and
// scripted runs): the shell's object rebuilt over the harness's token-guarded address.
import { reloadByItself } from '../api/editOutbox';
import { CORE_GONE, CORE_SILENT, ClientFailure, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { CORE_BACK } from '../api/events';
import { makeTranslate } from '../i18n/dictionaries';
import { localeOfLang } from '../i18n/locale';
import { harnessDialogs } from './pageDialogs';
import { type Reader, startReader } from './replyReader';
import type { ShellChannel, ShellEvent, Shim, Unlisten } from './shim';

const encoder = new TextEncoder();
export const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
/** The bytes of lower-case hexadecimal digits (an even number of them). */
export const fromHex = (text: string) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));

/** HMAC-SHA256 of `message` under `key` (both as text), by the browser's WebCrypto. */
export async function hmac(key: string, message: string): Promise<Uint8Array> {
  const k = await globalThis.crypto.subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await globalThis.crypto.subtle.sign('HMAC', k, encoder.encode(message)));
}

/** Compares two texts in time that does not depend on where they differ. */
export function sameText(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

type Workers = Partial<Pick<ServiceWorkerContainer, 'controller' | 'getRegistrations' | 'addEventListener'>>;
const serviceWorkers = (): Workers | undefined => globalThis.navigator?.serviceWorker;

/**
 * Whether a service worker controls the page now or did at any time since it started. The page
 * registers none: whatever holds the port while the core does not can put one in at the page's
 * origin, which sees every request of the page it controls. So the answer is looked at right
 * before every request that carries the token or the key, and once it was yes it stays yes: such a
 * page never sends either again (`onTaken` is told once, also when the worker takes the page over).
 */
export function workerWatch(onTaken: () => void, container: Workers | undefined = serviceWorkers()): () => boolean {
  let taken = false;
  const look = () => {
    if (!taken && container?.controller) {
      taken = true;
      onTaken();
    }
    return taken;
  };
  container?.addEventListener?.('controllerchange', look);
  return look;
}

/**
 * Unregisters every service worker registration of the origin (the page keeps none), and waits
 * until each is gone: a navigation or reload after it is answered by none of them.
 */
export async function dropWorkers(container: Workers | undefined = serviceWorkers()): Promise<void> {
  for (const r of (await container?.getRegistrations?.()) ?? []) await r.unregister();
}

/** Points the page's images at a guarded address of its origin to the core's address `base` now. */
export function followImages(doc: Document, base: string): void {
  const { origin } = new URL(base);
  const guarded = /^\/[0-9a-f]{64}\/(file\?.*)$/;
  for (const img of Array.from(doc.images ?? [])) {
    const at = img.getAttribute('src');
    if (!at) continue;
    let url: URL;
    try {
      url = new URL(at, base);
    } catch {
      continue;
    }
    const m = guarded.exec(`${url.pathname}${url.search}`);
    if (url.origin === origin && m && !url.href.startsWith(base)) img.setAttribute('src', `${base}${m[1]}`);
  }
}

type Reply = { resolve: unknown } | { reject: unknown };

/** The guarded base address: the page's own address up to and including the token segment. */
export function harnessBase(location: { origin: string; pathname: string }): string | null {
  const m = /^\/([^/]+)\//.exec(location.pathname);
  return m ? `${location.origin}/${m[1]}/` : null;
}

const utf8 = new TextDecoder();
/** Replies above this size are read, and handed on, each in a task of its own. */
const LARGE = 256 * 1024;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The body's bytes, taken piece by piece as they arrive. A project of 10,000 photos is a reply of
 * ~9 MB: Chromium's own `json()` or `arrayBuffer()` gathers such a body in one long task on the
 * page's thread, during which no key press or frame is handled; read in pieces, each is short.
 */
async function bodyBytes(res: Response): Promise<Uint8Array> {
  if (!res.body) return new Uint8Array(await res.arrayBuffer());
  const reader = res.body.getReader();
  const pieces: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pieces.push(value);
    size += value.length;
  }
  if (pieces.length === 1) return pieces[0];
  const all = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    all.set(piece, at);
    at += piece.length;
  }
  return all;
}

/** A call's status and body text, fetched and decoded on the page's own thread. */
async function readHere(url: string, body: string): Promise<{ status: number; text: string }> {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  if (!res.ok) return { status: res.status, text: '' };
  const bytes = await bodyBytes(res);
  if (bytes.length > LARGE) await nextTask();
  return { status: res.status, text: utf8.decode(bytes) };
}

/** What a call's reply is: its command, and the reply it asks for (a whole project, or its changes). */
const replyKind = (cmd: string, args: Record<string, unknown>) => (typeof args.reply === 'string' ? `${cmd}\u0001${args.reply}` : cmd);

/** How long a page about to start afresh waits for its kept entries to reach the core. */
const AFRESH_WAIT_MS = 5000;

/** Runs `f` once the page's thread is idle (at most two seconds later). */
const whenIdle = (f: () => void) =>
  typeof requestIdleCallback === 'function' ? void requestIdleCallback(f, { timeout: 2000 }) : void setTimeout(f, 0);

/** How the page learns that the core has gone and comes back (see `httpShim`). */
export interface GoneWatch {
  /** Called once when a call could not reach the core or the event stream closed. */
  onGone: () => void;
  /**
   * The core that answers at the page's origin when it holds the page key `key` (this start, or a
   * later start of the same data folder), else null.
   */
  probe: (key: string) => Promise<Found | null>;
  /**
   * Called once the core answers again, with its token and its guarded address, which the page
   * has taken over: the page stays open where it was (its focus, its place, the keys typed
   * meanwhile), as the screens that listen to CORE_BACK go on there. Else `afresh` comes instead.
   */
  onBack: (token: string, base: string) => void;
  /** Starts the page afresh at the core's address (what it kept is sent again after it). */
  afresh: (base: string) => void;
  /**
   * Called once a service worker controls the page (none is the page's): it sends no token or key
   * from then on, keeps what was typed, and says to open the address the core printed.
   */
  onTaken?: () => void;
  /** Called once the page, which never got its key, finds its own start gone: it can find no later one. */
  onKeyless?: () => void;
  /** Time between probes. */
  retryMs: number;
  /** How the page learns that a core still there stopped answering (it was stopped, or hangs). */
  silence?: SilenceWatch;
}

/**
 * The core's event stream carries a beat after every second without lines; none for `silentMs`
 * means the core does not answer (a long command does not hold the beat up, the harness writes it
 * beside its commands). It is told once, and once more when the stream goes on. The beat comes on
 * the stream the page holds already, so no stranger's connections to the port can hold it up.
 */
export interface SilenceWatch {
  onSilent: () => void;
  onAnswering: () => void;
  silentMs: number;
}

/**
 * A core found at the page's origin: its token, and the origin of the address its start printed
 * (each start has a loopback host of its own; it also answers at the hosts of the last few starts,
 * for the pages left open there).
 */
export interface Found {
  token: string;
  home: string;
}

/** An origin a start prints: http, a loopback address, a port. */
const isHome = (v: unknown): v is string => typeof v === 'string' && /^http:\/\/127\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{1,5}$/.test(v);

const ownToken = (base: string) => new URL(base).pathname.split('/')[1] ?? '';
const isHex = (v: unknown, digits: number): v is string => typeof v === 'string' && v.length === digits && /^[0-9a-f]+$/.test(v);

/**
 * The core at the origin of `base` (the guarded address), when that core holds the page key `key`:
 * its token and its start's own origin. It is asked without a token: the harness's open address
 * answers a new random challenge with an HMAC-SHA256 under the key of the challenge, the origin it
 * was asked at, its start and its start's origin, which only a core of this data folder can give,
 * and with its token masked by another such HMAC, which only a page holding the key can take off.
 * So a page left open never sends a token to whatever took the port after the core stopped, finds
 * the next start there, whose token is another, by itself, and is not taken in by a core's answers
 * passed on from another host or port.
 */
export const probeAddress =
  (base: string, fetcher: typeof fetch = (...a) => fetch(...a)) =>
  async (key: string): Promise<Found | null> => {
    try {
      const { origin } = new URL(base);
      const challenge = hex(globalThis.crypto.getRandomValues(new Uint8Array(32)));
      const res = await fetcher(`${origin}/alive?challenge=${challenge}`, { cache: 'no-store', credentials: 'omit', redirect: 'error' });
      if (!res.ok) return null;
      const { proof, start, token, home } = (await res.json()) as { proof?: unknown; start?: unknown; token?: unknown; home?: unknown };
      if (!isHex(proof, 64) || !isHex(start, 32) || !isHex(token, 64) || !isHome(home)) return null;
      const bound = `${origin} ${start} ${challenge}`;
      if (!sameText(proof, hex(await hmac(key, `alive ${bound} ${home}`)))) return null;
      const mask = await hmac(key, `token ${bound}`);
      return { token: hex(fromHex(token).map((b, i) => b ^ mask[i])), home };
    } catch {
      return null;
    }
  };

/** What the core hands its page at the guarded address: the page key. */
export interface Session {
  key: string;
}

/** The session of the core behind `base`, asked at its guarded address; null when it does not answer so. */
export async function askSession(base: string, fetcher: typeof fetch = (...a) => fetch(...a)): Promise<Session | null> {
  try {
    const res = await fetcher(`${base}session`, { cache: 'no-store', credentials: 'omit', redirect: 'error' });
    if (!res.ok) return null;
    const { key } = (await res.json()) as { key?: unknown };
    return isHex(key, 64) ? { key } : null;
  } catch {
    return null;
  }
}

/**
 * A watch that shows the sentence over the page while the core is gone and takes it off when the
 * core is back; the address shown becomes the core's (the next start's has another token), and the
 * page's images follow it. A page started afresh there (the next start's address) does not ask
 * before leaving: what it kept was sent to the core first. Before the page takes a core back, every
 * service worker registration of the origin is dropped (`drop`): whatever held the port while the
 * core was gone may have registered one, which a reload of the address shown would meet. A page a
 * worker took over says so and what to do (`onTaken`).
 */
export function pageWatch(
  base: string,
  doc: Document = document,
  go = (url: string | null) => (url ? window.location.replace(url) : window.location.reload()),
  drop: () => Promise<void> = () => dropWorkers(),
  show = (url: string) => window.history.replaceState(window.history.state, '', url),
): GoneWatch {
  let silentNote: HTMLElement | null = null;
  let goneNote: HTMLElement | null = null;
  /** One line over the page, in the page's language. */
  const note = (className: string, testid: string, text: string) => {
    const line = doc.createElement('div');
    line.setAttribute('role', 'alert');
    line.className = className;
    line.dataset.testid = testid;
    line.textContent = makeTranslate(localeOfLang(doc.documentElement.lang)).sentence(text);
    doc.body.appendChild(line);
    return line;
  };
  let takenNote: HTMLElement | null = null;
  return {
    onGone() {
      if (!takenNote) goneNote ??= note('core-gone', 'core-gone', CORE_GONE);
    },
    onTaken() {
      goneNote?.remove();
      goneNote = null;
      takenNote ??= note('core-gone core-taken', 'core-taken', PAGE_TAKEN);
    },
    onKeyless() {
      goneNote?.remove();
      goneNote = null;
      takenNote ??= note('core-gone core-keyless', 'core-keyless', PAGE_KEYLESS);
    },
    probe: async (key) => {
      const found = await probeAddress(base)(key);
      if (!found) return null;
      try {
        await drop();
      } catch (e: unknown) {
        console.warn('the page stays: its service workers are not dropped:', String(e));
        return null;
      }
      return found;
    },
    onBack: (_token, now) => {
      goneNote?.remove();
      goneNote = null;
      show(`${now}${doc.location?.hash ?? ''}`);
      followImages(doc, now);
    },
    afresh: (now) => reloadByItself(() => go(now === base ? null : `${now}${doc.location?.hash ?? ''}`)),
    retryMs: 2000,
    silence: {
      onSilent() {
        silentNote = note('core-gone core-silent', 'core-silent', CORE_SILENT);
      },
      onAnswering() {
        silentNote?.remove();
        silentNote = null;
      },
      silentMs: 3000,
    },
  };
}

/**
 * `startReading` starts where calls are fetched once it is ready (by default a worker running this
 * bundle, see replyReader.ts; a start that answers null keeps every call on the page's thread). It
 * starts once the page is idle after its first large reply (the open project), so that loading the
 * bundle a second time does not compete with the page's own start and its first view. It reads
 * the calls whose last reply was large (the project's reads), told apart by their command and the
 * reply they ask for (a whole project, or what an edit changed); the others, the edits a key sends
 * among them, are fetched on the page's thread, which answers them sooner than a trip through the
 * worker does (after an edit of many photos, the next edit goes through the worker once).
 */
export function httpShim(
  base: string,
  startReading: () => Reader | null = () => startReader(import.meta.url),
  watch: GoneWatch = pageWatch(base),
): Shim {
  let reader: Reader | null | undefined;
  /** The calls whose last reply was large, by `replyKind`. */
  const largeReplies = new Set<string>();
  let token = ownToken(base);
  // Nothing carries the token or the key once a service worker controls the page.
  const taken = workerWatch(() => {
    // the stream's address carries the token: closed (after the declarations below, in a page taken at its start)
    queueMicrotask(() => {
      source?.close();
      source = null;
    });
    watch.onTaken?.();
  });
  /** The core's guarded address, or an address of the origin without the token in a page taken over. */
  const guarded = () => (taken() ? `${new URL(base).origin}/-/` : base);
  // The page key, asked once at the guarded address and kept in this page's memory only.
  let key: string | null = null;
  let keyed = (_key: string) => {};
  const pageKey = new Promise<string>((resolve) => (keyed = resolve));
  const learnKey = async () => {
    if (key === null && !taken()) {
      key = (await askSession(base))?.key ?? null;
      if (key) keyed(key);
    }
    return key;
  };
  /** The core at the page's origin, if it is this data folder's. */
  const probe = async (): Promise<Found | null> => {
    if (key) return watch.probe(key);
    // Before the page has its key, only its own start can take it back: its address is asked again
    // (and the page says that it can find no later start).
    if (await learnKey()) return { token, home: new URL(base).origin };
    if (gone) watch.onKeyless?.();
    return null;
  };
  // A call that cannot reach the core, or an event stream that closed, means the core has gone:
  // the watch says so once and probes until the core answers again. Calls meanwhile fail with the
  // same sentence, never the browser's own text.
  let gone = false;
  /** The core's address failed to prove it is the core since the page last took a start. */
  let unproven = false;
  let beforeAfresh: (() => Promise<unknown>) | null = null;
  const lost = () => {
    if (gone) return;
    gone = true;
    watch.onGone();
    const retry = async () => {
      if (taken()) return;
      const back = await probe();
      if (!back) unproven = true;
      if (back && !taken()) resume(back);
      else if (!taken()) setTimeout(retry, watch.retryMs);
    };
    setTimeout(retry, watch.retryMs);
  };
  // The core answers again (the same start, or a later one with a token of its own): the page goes
  // on at its address as it is, its event stream opened again there, and the screens that listen
  // are told, so that what failed meanwhile is done now; a screen that cannot go on in place asks
  // for the page afresh (`afresh` in the event's payload), as does a page with no screen listening.
  // A page that starts afresh goes to the address the start printed, at that start's own origin:
  // a navigation carrying the new token never goes to an earlier start's host, where another user
  // may have registered a worker while the core was stopped.
  const resume = (found: Found) => {
    const next = found.token;
    base = `${new URL(base).origin}/${next}/`;
    token = next;
    gone = false;
    unproven = false;
    const streaming = source !== null || handlers.size > 0;
    source?.close();
    source = null;
    const told = [...(handlers.get(CORE_BACK) ?? [])];
    let started = false;
    const afresh = () => {
      if (started) return;
      started = true;
      // what the page keeps goes to the core first: the page at the start's own origin starts from it
      // (its answer, when text, is the query that brings the tab back on its own screen there)
      const go = (query: unknown = '') => (taken() ? undefined : watch.afresh(`${found.home}/${next}/${typeof query === 'string' ? query : ''}`));
      if (!beforeAfresh) return go();
      void Promise.race([beforeAfresh().catch(() => ''), new Promise((r) => setTimeout(() => r(''), AFRESH_WAIT_MS))]).then(go);
    };
    if (told.length === 0) return afresh();
    for (const h of told) h({ event: CORE_BACK, payload: { afresh } });
    if (started) return;
    watch.onBack(next, base);
    if (streaming || silence) connect();
  };
  void learnKey().then((found) => found ?? lost());
  const goneFailure = () => new ClientFailure(CORE_GONE, { code: 'CORE_GONE' });
  const silence = watch.silence;
  let beat = () => {};
  if (silence) {
    let silent = false;
    let last = Date.now();
    beat = () => {
      last = Date.now();
      if (!silent) return;
      silent = false;
      silence.onAnswering();
    };
    const look = () => {
      if (gone) return;
      if (!silent && Date.now() - last >= silence.silentMs) {
        silent = true;
        silence.onSilent();
      }
      setTimeout(look, Math.min(500, silence.silentMs));
    };
    setTimeout(look, Math.min(500, silence.silentMs));
  }
  const handlers = new Map<string, Set<(e: ShellEvent) => void>>();
  const channels = new Map<number, ShellChannel>();
  let source: EventSource | null = null;
  let nextChannel = 1;

  // settles once the stream first opened or failed: the dialogs already waiting are read after it,
  // so that a dialog closed meanwhile is seen closing
  let opened: Promise<void> | null = null;
  let settle = () => {};
  const connect = () => {
    opened ??= new Promise<void>((resolve) => {
      settle = resolve;
      setTimeout(resolve, 2000);
    });
    if (source || taken()) return opened;
    source = new EventSource(`${base}events`);
    source.onopen = () => {
      beat();
      settle();
    };
    source.addEventListener('alive', () => beat());
    // A stream that fails is closed at once: the browser would otherwise try its address again by
    // itself, token and all, whatever answers there now. It is opened again when the core proves it
    // is still this start; a later start's address is the page's to go to; else the core has gone.
    source.onerror = () => {
      source?.close();
      void probe().then((back) => {
        settle();
        if (taken()) return;
        if (!back) {
          unproven = true;
          return lost();
        }
        if (back.token !== token) return resume(back);
        source = null;
        setTimeout(connect, watch.retryMs);
      });
    };
    source.onmessage = (e) => {
      beat();
      // {"event", "payload"} for an event; {"channel": N, "message"} for a message on the page's channel N
      let line: { event?: unknown; payload?: unknown; channel?: unknown; message?: unknown; dialogOpened?: unknown; dialogClosed?: unknown };
      try {
        line = JSON.parse(e.data);
      } catch {
        return;
      }
      if (typeof line.event === 'string') for (const h of handlers.get(line.event) ?? []) h({ event: line.event, payload: line.payload });
      if (typeof line.channel === 'number') channels.get(line.channel)?.onmessage(line.message);
      pageDialogs.line(line);
    };
  };
  const pageDialogs = harnessDialogs(guarded, connect);
  // The beat comes on the stream: it is open from the start.
  if (silence) connect();

  class Channel implements ShellChannel {
    readonly id = nextChannel++;
    onmessage: (message: unknown) => void = () => {};
    constructor() {
      connect();
      channels.set(this.id, this);
    }
    toJSON() {
      return { __halvestaChannel: this.id };
    }
  }

  return {
    async invoke(cmd, args = {}) {
      const url = `${base}invoke`;
      const body = JSON.stringify({ cmd, args });
      if (gone || taken()) throw goneFailure();
      let res: { status: number; text: string };
      try {
        res = reader?.ready && largeReplies.has(replyKind(cmd, args)) ? await reader.post(url, body) : await readHere(url, body);
      } catch {
        lost();
        throw goneFailure();
      }
      if (res.status < 200 || res.status > 299) throw new Error(`harness answered ${res.status}`);
      // The text's parse and the caller's check of a large reply each take a task of their own,
      // so that a key press or a frame can come between them.
      // a command answers large by what it is asked (a decision on a thousand photos, then on one):
      // its next call is read where its last reply would have been read best
      const large = res.text.length > LARGE;
      if (large) largeReplies.add(replyKind(cmd, args));
      else largeReplies.delete(replyKind(cmd, args));
      if (large && reader === undefined) {
        reader = null;
        whenIdle(() => (reader = startReading()));
      }
      if (large) await nextTask();
      const reply = JSON.parse(res.text) as Reply;
      if (large) await nextTask();
      if ('reject' in reply) throw reply.reject;
      return reply.resolve;
    },
    async listen(event, handler): Promise<Unlisten> {
      connect();
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    convertFileSrc(path) {
      // a page taken over loads no file: its address would name the file to that worker
      return taken() ? '' : `${base}file?path=${encodeURIComponent(path)}`;
    },
    Channel,
    dialogs: pageDialogs.dialogs,
    pageKey,
    keptCopy: {
      base: () => base,
      // nothing carries the token while the core is gone or once a worker took the page over
      answering: () => !gone && !taken(),
      mayLeave: () => !unproven && !taken(),
      beforeAfresh: (hook) => void (beforeAfresh = hook),
    },
  };
}
