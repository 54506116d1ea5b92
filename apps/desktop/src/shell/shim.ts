// The only way the page reaches the native core. In the desktop window the shell injects a small
// script that defines the globals `invoke`, `listen` and `convertFileSrc` (and `channel` for
// streamed replies) before the bundle runs. Under the headless harness's HTTP mode no such
// script exists, so the bundle maps the same three calls onto the harness's guarded address.

/** Unsubscribes a listener set up with `listen`. */
export type Unlisten = () => void;

/** A channel passed as an argument (only `onDelta` of "agent_chat_stream"); the shell serialises it. */
export interface ShimChannel {
  readonly id: string;
}

export interface Shim {
  /** Calls a command; resolves with its reply, rejects with its error value (or a text). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Listens to an event sent to every window; the handler receives the event's payload. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** Turns a local file path into an address the web view may load (the asset protocol). */
  convertFileSrc(path: string): string;
  /** Opens a channel whose messages go to `onMessage`; absent where the shell has none. */
  channel?(onMessage: (message: unknown) => void): ShimChannel;
}

interface ShimGlobals {
  invoke?: Shim['invoke'];
  listen?: Shim['listen'];
  convertFileSrc?: Shim['convertFileSrc'];
  channel?: Shim['channel'];
}

let current: Shim | null = null;

/** The injected shell globals, when the page runs inside the desktop window. */
export function injectedShim(scope: object = globalThis): Shim | null {
  const g = scope as ShimGlobals;
  if (typeof g.invoke !== 'function' || typeof g.listen !== 'function' || typeof g.convertFileSrc !== 'function') {
    return null;
  }
  const shim: Shim = { invoke: g.invoke, listen: g.listen, convertFileSrc: g.convertFileSrc };
  if (typeof g.channel === 'function') shim.channel = g.channel;
  return shim;
}

export function setShim(shim: Shim): void {
  current = shim;
}

export function shim(): Shim {
  if (!current) throw new Error('shell bridge not installed');
  return current;
}
