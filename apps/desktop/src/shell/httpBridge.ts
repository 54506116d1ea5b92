// The bridge used when the page is served by the headless harness over HTTP (browser tests and
// scripted runs): the shell's object rebuilt over the harness's token-guarded address.
import { reloadByItself } from '../api/editOutbox';
import { CORE_GONE, CORE_SILENT, ClientFailure, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { makeTranslate } from '../i18n/dictionaries';
import { localeOfLang } from '../i18n/locale';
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

/** Runs `f` once the page's thread is idle (at most two seconds later). */
const whenIdle = (f: () => void) =>
  typeof requestIdleCallback === 'function' ? void requestIdleCallback(f, { timeout: 2000 }) : void setTimeout(f, 0);

/** How the page learns that the core has gone and goes to a start that proved itself (see `httpShim`). */
export interface GoneWatch {
  /** Called once when a call could not reach the core or the event stream closed. */
  onGone: () => void;
  /**
   * Lets the page's document load nothing and connect nowhere but its origin's `/alive` from now on,
   * by a policy the browser holds it to (it cannot be taken back: the page goes on only by going to
   * another address).
   */
  fence?: (origin: string) => void;
  /**
   * The core that answers at the page's origin when it holds the page key `key` (this start, or a
   * later start of the same data folder), else null.
   */
  probe: (key: string) => Promise<Found | null>;
  /**
   * Goes to `address` (the guarded address of a start that proved itself, at that start's own
   * origin) carrying `sealed` in its fragment, before the page's route: the page there starts from
   * the core's copy and what this page carries.
   */
  carry: (address: string, sealed: string) => void;
  /** What the page's own address carried (taken off the address, once), or null. */
  arrived?: () => string | null;
  /**
   * Called once a service worker controls the page (none is the page's): it sends nothing through
   * it from then on, keeps what was typed and carries it to the next start's own address.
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

/** How long a probe waits for its answer (body included) before it counts as none. */
const PROBE_MS = 3000;

/** An origin a start prints: http, a loopback address, a port. */
const isHome = (v: unknown): v is string => typeof v === 'string' && /^http:\/\/127\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{1,5}$/.test(v);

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
 * A watch that shows the sentence over the page while the core is gone, and fences the page's
 * document in meanwhile (`fence`). Before the page goes to a start that proved itself, every
 * service worker registration of the origin is dropped (`drop`): whatever held the port while the
 * core was gone may have registered one, which a later navigation to the origin would meet. A page
 * a worker took over says so and what it does (`onTaken`).
 */
export function pageWatch(
  base: string,
  doc: Document = document,
  go = (url: string) => window.location.replace(url),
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
      // a core that went says so in place of one that stopped answering
      silentNote?.remove();
      silentNote = null;
      if (!takenNote) goneNote ??= note('core-gone', 'core-gone', CORE_GONE);
    },
    fence(origin) {
      const policy = doc.createElement('meta');
      policy.httpEquiv = 'Content-Security-Policy';
      policy.content = fencePolicy(origin);
      doc.head.appendChild(policy);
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
 * The policy a page whose core went silent holds itself to: nothing loads (no image, font, script,
 * worker or frame, whatever address a screen still holds) and nothing connects but its origin's
 * `/alive`; the page's styles set from its script still apply.
 */
export const fencePolicy = (origin: string) => `default-src 'none'; connect-src ${origin}/alive; img-src data:; style-src 'unsafe-inline'; form-action 'none'`;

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
 * What the page sends follows one rule (`may`): a call, the event stream, a file, a dialog's answer,
 * what the page keeps or the reader go only while the page's core is proven, that is from the page's
 * start (its start served it at this origin and handed it its key) until anything fails or the
 * stream closes. From then on the document is fenced in (`fence`: the browser lets it load nothing
 * and connect nowhere but to `/alive`), and nothing but a challenge goes (with a time-out, asked
 * again) until a start proves itself under the page key. Whatever held the port meanwhile may have
 * filled this origin's cache and registered workers for it: the page does not go on here. It goes
 * to the address the start printed, at that start's own origin (a later start's is new; the same
 * start's is where the page was served), carrying what it keeps and had not sent and its own place
 * (the keys typed meanwhile, the screen it was on), sealed under the page key in the address's
 * fragment, which no request carries and no worker of this origin sees.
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
  const { origin } = new URL(base);
  // Nothing goes through a service worker: one controls the page only if another user's put it in.
  const taken = workerWatch(() => {
    watch.onTaken?.();
    queueMicrotask(() => lost());
  });
  /** True from the page's start until anything fails or the stream closes; never again after. */
  let proven = true;
  /** The one rule of what the page sends. */
  const may = () => proven && !taken();
  // What goes as the page leaves (what it keeps, a dialog's cancel) goes only when it might have
  // gone as the leave began: the browser breaks off the page's calls and stream right after
  // `beforeunload` (a reload, a link, a close), before `pagehide`, and those failures say nothing of
  // the core; a page still here a while after has lost its core.
  let leaving: { may: boolean; at: number } | null = null;
  scope?.addEventListener('beforeunload', () => void (leaving = { may: may(), at: Date.now() }));
  const mayAsItLeaves = () => leaving?.may ?? may();
  /** The core's guarded address, or an address of the origin without the token when the page may send nothing. */
  const guarded = () => (mayAsItLeaves() ? base : `${origin}/-/`);
  // what the address this page was loaded at carried, read once the page has its key
  const arrived = watch.arrived?.() ?? null;
  let carryOver: () => Carried = () => ({});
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
  // A start proved itself: the page goes to its own address carrying what it keeps (a page a worker
  // took never goes back to this origin, whose worker would see the address).
  const carry = async (found: Found) => {
    if (!key || (taken() && new URL(found.home).origin === origin)) return;
    watch.carry(`${found.home}/${found.token}/`, await sealCarry(key, carryOver()));
  };
  /** The core at the page's origin, if it is this data folder's. */
  const probe = async (): Promise<Found | null> => {
    if (key) return watch.probe(key);
    // A page without its key has nothing to prove a start with, and asks nothing: it says that it
    // can find no start (its key may still come from the request its start began answering)
    watch.onKeyless?.();
    return null;
  };
  // A call that cannot reach the core, or an event stream that closed, means the core may have
  // gone: the page sends nothing from that moment, is fenced in, says so, and probes until a start
  // proves itself. Calls meanwhile fail with the same sentence, never the browser's own text.
  const silenced = () => {
    leaving = null;
    watch.fence?.(origin);
    watch.onGone();
    const retry = async () => {
      const back = await probe();
      if (back) void carry(back);
      else setTimeout(retry, watch.retryMs);
    };
    void retry();
  };
  const lost = () => {
    source?.close();
    source = null;
    if (!proven) return;
    proven = false;
    const since = leaving ? Date.now() - leaving.at : Infinity;
    if (since > LEAVING_ABORTS_MS) silenced();
    else setTimeout(silenced, LEAVING_ABORTS_MS - since);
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
      if (!proven) return;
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
    if (source || !may()) return opened;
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
      if (!may()) throw goneFailure();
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
        whenIdle(() => (reader = may() ? startReading(readerScript(base, import.meta.url)) : undefined));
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
      return may() ? `${base}file?path=${encodeURIComponent(path)}` : '';
    },
    Channel,
    dialogs: pageDialogs.dialogs,
    pageKey,
    keptCopy: {
      base: () => base,
      answering: may,
      mayLeave: mayAsItLeaves,
      carryOver: (hook) => void (carryOver = hook),
      carried: async () => (arrived !== null && (await learnKey()) !== null ? openCarry(key!, arrived) : null),
    },
  };
}
