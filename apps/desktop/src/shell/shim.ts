// The only way the page reaches the native core. In the desktop window the shell injects a small
// script before the bundle runs that defines `window.__HALVESTA__`; under the headless harness's
// HTTP mode the bundle builds the same object over the harness's guarded address.
import type { Carried } from './carry';
import type { PageDialogs } from './pageDialogs';

/** Unsubscribes a listener set up with `listen`. */
export type Unlisten = () => void;

/** One emission of an event, as the shell hands it to a listener. */
export interface ShellEvent {
  event: string;
  payload: unknown;
}

/** A channel passed as a command argument (`onDelta`); it travels as {"__halvestaChannel": id}. */
export interface ShellChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  toJSON(): { __halvestaChannel: number };
}

export interface Shim {
  /** Calls a command; resolves with its value, rejects with its error value (or a text). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Listens to an event sent to every window. */
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  /** Turns a local file path into an address the web view may load (the asset protocol). */
  convertFileSrc(path: string): string;
  /** A new channel; its messages go to `onmessage`. */
  Channel: new () => ShellChannel;
  /** The page's own choosers, where the process has no window to show the system's. */
  dialogs?: PageDialogs;
  /**
   * The browser mode's page key, once the core handed it (kept in memory only): with it the page
   * finds a later start of its core (shell/httpBridge.ts). The window has none.
   */
  pageKey?: Promise<string>;
  /**
   * The browser mode's link to its core's copy of what the page keeps, which the page keeps in its
   * memory (shell/pageCopy.ts). The window has none.
   */
  keptCopy?: CopyLink;
}

/** Where the page's copy goes, and when it must be sent at the latest. */
export interface CopyLink {
  /** The core's guarded address now. */
  base: () => string;
  /** False from the page's first failure or closed stream on: nothing is sent from then (it goes to a start that proves itself). */
  answering: () => boolean;
  /**
   * Whether what the page keeps may go as it leaves: as `answering` said when the page began to
   * leave (the browser breaks off the page's calls and stream as it leaves, which says nothing of
   * the core), and false once a failure came more than a second after that.
   */
  mayLeave?: () => boolean;
  /**
   * `hook` answers what the page carries to a start that proved itself after a silence (what it
   * keeps and has not sent, and its own place), sealed under the page key (shell/carry.ts).
   */
  carryOver?: (hook: () => Carried) => void;
  /** What the address this page was loaded at carried from the page before it in the tab, or null. */
  carried?: () => Promise<Carried | null>;
}

declare global {
  interface Window {
    __HALVESTA__?: Shim;
  }
}

/** The shell's injected object, when the page runs inside the desktop window. */
export function injectedShim(scope: { __HALVESTA__?: unknown } = window): Shim | null {
  const s = scope.__HALVESTA__ as Partial<Shim> | undefined;
  if (!s || typeof s.invoke !== 'function' || typeof s.listen !== 'function' || typeof s.convertFileSrc !== 'function') return null;
  return s as Shim;
}
