// The bridge used when the page is served by the headless harness over HTTP (browser tests and
// scripted runs): the shell's object rebuilt over the harness's token-guarded address.
import { reloadByItself } from '../api/editOutbox';
import { CORE_GONE, CORE_SILENT, ClientFailure, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { CORE_BACK } from '../api/events';
import { type Carried, openCarry, sealCarry, splitCarry, withCarry } from './carry';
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
  /**
   * Goes to `address` (a later start's own) carrying `sealed` in its fragment, before the page's
   * route: how a page a worker took brings what was typed to the next start.
   */
  carry?: (address: string, sealed: string) => void;
  /** What the page's own address carried (taken off the address, once), or null. */
  arrived?: () => string | null;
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

/** How long a probe waits for its answer (body included) before it counts as none. */
const PROBE_MS = 3000;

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
  (base: string, fetcher: typeof fetch = (...a) => fetch(...a), waitMs = PROBE_MS) =>
  async (key: string): Promise<Found | null> => {
    try {
      const { origin } = new URL(base);
      const challenge = hex(globalThis.crypto.getRandomValues(new Uint8Array(32)));
      // whatever holds the port may answer late or never: the probe gives up and is asked again
      const signal = AbortSignal.timeout(waitMs);
      const res = await fetcher(`${origin}/alive?challenge=${challenge}`, { cache: 'no-store', credentials: 'omit', redirect: 'error', signal });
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
  /** One line over the page. */
  const note = (className: string, testid: string, text: string) => {
    const line = doc.createElement('div');
    line.setAttribute('role', 'alert');
    line.className = className;
    line.dataset.testid = testid;
    line.textContent = text;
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
    carry: (address, sealed) => reloadByItself(() => go(`${address}${withCarry(doc.location?.hash ?? '', sealed)}`)),
    arrived() {
      const { sealed, hash } = splitCarry(doc.location?.hash ?? '');
      if (sealed !== null) show(`${doc.location.pathname}${doc.location.search}${hash}`);
      return sealed;
    },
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
 * The reply reader's script: the page's bundle at the core's guarded address now (the page's own
 * origin, which no start but the page's own served), under a query of its own, so that no answer
 * kept for that address by the browser's cache, whoever put it there, can stand in for it.
 */
export function readerScript(base: string, bundle: string): string {
  const inGuarded = new URL(bundle).pathname.replace(/^\/[^/]+\//, '');
  return `${base}${inGuarded}?reader=${hex(globalThis.crypto.getRandomValues(new Uint8Array(8)))}`;
}

/** How long after the page began to leave the browser's own breaking off of its calls comes. */
const LEAVING_ABORTS_MS = 1000;

/**
 * `startReading` starts where calls are fetched once it is ready (by default a worker running this
 * bundle from `script`, see replyReader.ts; a start that answers null keeps every call on the page's
 * thread). It starts once the page is idle after its first large reply (the open project), so that
 * loading the bundle a second time does not compete with the page's own start and its first view.
 * It reads the calls whose last reply was large (the project's reads), told apart by their command
 * and the reply they ask for (a whole project, or what an edit changed); the others, the edits a key
 * sends among them, are fetched on the page's thread, which answers them sooner than a trip through
 * the worker does (after an edit of many photos, the next edit goes through the worker once).
 *
 * What the page sends follows one rule (`may`): a call, the event stream, a file, a dialog's answer
 * or the reader go only while the page's core is proven, that is from the page's start (its own start
 * served it at this origin and handed it its key) until anything fails or the stream closes; from
 * then on nothing but a challenge goes (`/alive`, with a time-out, asked again) until a start proves
 * itself under the page key. The same start goes on in place (it held the port throughout). A later
 * start may have followed another user's program at the port: the page does not go on at this
 * origin, whose cache and workers were that program's to fill; it sends the core what it keeps (the
 * only thing it sends at an earlier start's host, which answers nothing else) and goes to the
 * start's own new origin, on its own screen, with the keys typed meanwhile.
 */
export function httpShim(
  base: string,
  startReading: (script: string) => Reader | null = (script) => startReader(script),
  watch: GoneWatch = pageWatch(base),
  scope: Pick<Window, 'addEventListener'> | null = typeof window === 'undefined' ? null : window,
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
      lost();
    });
    watch.onTaken?.();
  });
  // what the address this page was loaded at carried, read once the page has its key
  const arrived = watch.arrived?.() ?? null;
  let carryOver: (() => Carried) | null = null;
  /**
   * Where the page stands with its core: `proven` while the start that served it (or the same start
   * again) answers; `silent` from the first failure or close until a start proves itself; `moving`
   * once a later start proved itself at this origin and the page is on its way to that start's own.
   */
  let state: 'proven' | 'silent' | 'moving' = 'proven';
  /**
   * The one rule of what the page sends: a call, a stream, a file, a dialog's answer or the reader
   * only to a proven core; the copy of what the page keeps also to a later start that proved itself
   * just now at this origin (what carries the page over). Nothing once a worker took the page.
   */
  const may = (what: 'call' | 'copy') => !taken() && (state === 'proven' || (what === 'copy' && state === 'moving'));
  /** The core's guarded address, or an address of the origin without the token when the page may send it nothing. */
  const guarded = () => (may('call') ? base : `${new URL(base).origin}/-/`);
  // What the page keeps goes as it leaves only when it might have gone as the leave began: the
  // browser breaks off the page's calls and stream right after `beforeunload` (a reload, a link, a
  // close), before `pagehide`, and those failures say nothing of the core. A failure later than
  // that says the core went.
  let leaving: { may: boolean; at: number } | null = null;
  scope?.addEventListener('beforeunload', () => void (leaving = { may: may('copy'), at: Date.now() }));
  // The page key, asked once at the guarded address and kept in this page's memory only.
  let key: string | null = null;
  let keyed = (_key: string) => {};
  const pageKey = new Promise<string>((resolve) => (keyed = resolve));
  let asking: Promise<string | null> | null = null;
  const learnKey = (): Promise<string | null> => {
    if (key !== null || taken()) return Promise.resolve(key);
    return (asking ??= askSession(base).then((session) => {
      asking = null;
      key = session?.key ?? null;
      if (key) keyed(key);
      return key;
    }));
  };
  /** The core at the page's origin, if it is this data folder's. */
  const probe = async (): Promise<Found | null> => {
    if (key) return watch.probe(key);
    // Before the page has its key, only its own start can take it back: its address is asked again
    // (and the page says that it can find no later start).
    if (await learnKey()) return { token, home: new URL(base).origin };
    if (state !== 'proven') watch.onKeyless?.();
    return null;
  };
  let beforeAfresh: (() => Promise<unknown>) | null = null;
  let probing = false;
  /** A call failed since the page last took a start (its screen may not have done what it asked). */
  let failed = false;
  // A call that cannot reach the core, or an event stream that closed, means the core may have
  // gone: from that moment the page sends nothing but challenges, the watch says so once, and the
  // page probes until a start proves itself. Calls meanwhile fail with the same sentence, never the
  // browser's own text.
  const lost = (call = false) => {
    failed ||= call;
    if (leaving && Date.now() - leaving.at > LEAVING_ABORTS_MS) leaving.may = false;
    source?.close();
    source = null;
    if (state === 'moving' || probing) return;
    if (state === 'proven') watch.onGone();
    state = 'silent';
    probing = true;
    const retry = async () => {
      const back = await probe();
      if (!back) return void setTimeout(retry, watch.retryMs);
      probing = false;
      return taken() ? carry(back) : resume(back);
    };
    void retry();
  };
  // A page a worker took sends nothing but challenges (through the worker, which may pass them on);
  // once a later start proved itself it goes to that start's own origin, which no worker of this one
  // sees, carrying what it keeps and had not sent, sealed under the page key, in the address's
  // fragment (never back to this origin).
  const carry = async (found: Found) => {
    if (!key || !carryOver || !watch.carry || new URL(found.home).origin === new URL(base).origin) return;
    watch.carry(`${found.home}/${found.token}/`, await sealCarry(key, carryOver()));
  };
  // A start proved itself. The same start (its token the page's) held the port throughout: the page
  // goes on at its address as it is, its event stream opened again, and the screens that listen are
  // told, so that what failed meanwhile is done now; a screen that cannot go on in place asks for
  // the page afresh (`afresh` in the event's payload), as does a page with no screen listening
  // after a call failed. A
  // later start: the page sends it what it keeps at this origin, and goes to the address that start
  // printed, at its own origin (the tab on its own screen there).
  const resume = (found: Found) => {
    const next = found.token;
    const later = next !== token;
    base = `${new URL(base).origin}/${next}/`;
    token = next;
    state = later ? 'moving' : 'proven';
    const redo = failed;
    failed = false;
    const streaming = handlers.size > 0 || silence !== undefined;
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
    if (later || (told.length === 0 && redo)) return afresh();
    for (const h of told) h({ event: CORE_BACK, payload: { afresh } });
    if (started) return;
    watch.onBack(next, base);
    if (streaming) connect();
  };
  // a page that could not learn its key at its start did not start whole: it starts afresh once its core is back
  void learnKey().then((found) => found ?? lost(true));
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
      // counted only while the page's core is proven (a closed stream is no silence: the core went)
      if (state !== 'proven') last = Date.now();
      else if (!silent && Date.now() - last >= silence.silentMs) {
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
    if (source || !may('call')) return opened;
    source = new EventSource(`${base}events`);
    source.onopen = () => {
      beat();
      settle();
    };
    source.addEventListener('alive', () => beat());
    // A stream that fails is closed at once: the browser would otherwise try its address again by
    // itself, token and all, whatever answers there now. The core may have gone.
    source.onerror = () => {
      settle();
      lost();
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
      if (!may('call')) throw goneFailure();
      let res: { status: number; text: string };
      try {
        res = reader?.ready && largeReplies.has(replyKind(cmd, args)) ? await reader.post(url, body) : await readHere(url, body);
      } catch {
        lost(true);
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
        whenIdle(() => (reader = may('call') ? startReading(readerScript(base, import.meta.url)) : undefined));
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
      // a page that may send nothing loads no file: its address would name the file to whatever answers
      return may('call') ? `${base}file?path=${encodeURIComponent(path)}` : '';
    },
    Channel,
    dialogs: pageDialogs.dialogs,
    pageKey,
    keptCopy: {
      base: () => base,
      answering: () => may('copy'),
      mayLeave: () => leaving?.may ?? may('copy'),
      beforeAfresh: (hook) => void (beforeAfresh = hook),
      carryOver: (hook) => void (carryOver = hook),
      carried: async () => (arrived !== null && (await learnKey()) !== null ? openCarry(key!, arrived) : null),
    },
  };
}
