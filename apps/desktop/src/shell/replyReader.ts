// The harness bridge's reply reader: a dedicated worker that runs the page's own script bundle and
// fetches the bridge's calls, so that receiving and decoding a reply of many megabytes (a project
// of 10,000 photos answers ~9 MB) happens on its thread and not on the page's, where key presses
// and frames wait for it. The page parses the text it is handed. Until the reader says it is ready,
// and whenever it cannot be started, the page fetches on its own thread as before.

/** The worker's name, by which the bundle knows it runs as the reader. */
export const READER_NAME = 'halvesta-replies';

/** Page → reader: one call to fetch. */
export type ReadRequest = { id: number; url: string; body: string };
/** Reader → page: its readiness, or a call's answer (HTTP status and body text) or failure. */
export type ReadAnswer = { ready: true } | { id: number; status: number; text: string } | { id: number; failure: string };

/** The part of a worker's global scope the reader uses. */
export interface ReaderScope {
  name?: string;
  postMessage(message: ReadAnswer): void;
  addEventListener(type: 'message', listener: (e: { data: ReadRequest }) => void): void;
}

/** True in the reader's own thread: a worker (no document) started under the reader's name. */
export function isReplyReader(scope: unknown): scope is ReaderScope {
  const s = scope as { name?: unknown; document?: unknown; postMessage?: unknown };
  return s.name === READER_NAME && s.document === undefined && typeof s.postMessage === 'function';
}

/** Serves the page's calls: each is fetched with its JSON body and answered with the reply's text. */
export function serveReplies(scope: ReaderScope, fetcher: typeof fetch = fetch): void {
  scope.addEventListener('message', async (e) => {
    const { id, url, body } = e.data;
    try {
      const res = await fetcher(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      scope.postMessage({ id, status: res.status, text: res.ok ? await res.text() : '' });
    } catch (failure) {
      scope.postMessage({ id, failure: String(failure) });
    }
  });
  scope.postMessage({ ready: true });
}

/** The page's side of the reader. */
export interface Reader {
  /** Whether the reader answered that it serves. */
  readonly ready: boolean;
  /** The call's HTTP status and body text; rejects when the fetch itself failed or the reader stopped. */
  post(url: string, body: string): Promise<{ status: number; text: string }>;
}

type WorkerLike = {
  postMessage(message: ReadRequest): void;
  onmessage: ((e: { data: ReadAnswer }) => void) | null;
  onerror: ((e: unknown) => void) | null;
};

/**
 * Starts the reader from `script` (the page's bundle); null where workers are not available. A
 * reader that fails (it could not load, or the page's policy refused it) stops being used, and the
 * calls it held fail as a failed fetch would.
 */
export function startReader(script: string, make: (script: string) => WorkerLike = defaultWorker): Reader | null {
  let worker: WorkerLike;
  try {
    worker = make(script);
  } catch {
    return null;
  }
  const waiting = new Map<number, { resolve: (r: { status: number; text: string }) => void; reject: (e: Error) => void }>();
  let next = 1;
  let state: 'starting' | 'ready' | 'failed' = 'starting';
  worker.onmessage = (e) => {
    const a = e.data;
    if ('ready' in a) {
      if (state === 'starting') state = 'ready';
      return;
    }
    const w = waiting.get(a.id);
    if (!w) return;
    waiting.delete(a.id);
    if ('failure' in a) w.reject(new Error(a.failure));
    else w.resolve({ status: a.status, text: a.text });
  };
  worker.onerror = () => {
    state = 'failed';
    for (const w of waiting.values()) w.reject(new Error('the reply reader stopped'));
    waiting.clear();
  };
  return {
    get ready() {
      return state === 'ready';
    },
    post(url, body) {
      if (state === 'failed') return Promise.reject(new Error('the reply reader stopped'));
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        worker.postMessage({ id, url, body });
      });
    },
  };
}

function defaultWorker(script: string): WorkerLike {
  if (typeof Worker !== 'function') throw new Error('no workers');
  return new Worker(script, { type: 'module', name: READER_NAME }) as unknown as WorkerLike;
}
