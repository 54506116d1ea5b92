// Test doubles for the shell bridge and local storage.
import type { ShellChannel, ShellEvent, Shim } from '../shell/shim';
import type { KeyValueStore } from '../api/outbox';

export class MemoryStore implements KeyValueStore {
  readonly data = new Map<string, string>();
  failWrites = false;
  getItem(key: string): string | null {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.data.set(key, value);
  }
  removeItem(key: string): void {
    this.data.delete(key);
  }
  // listed as the page's Storage lists its keys
  get length(): number {
    return this.data.size;
  }
  key(i: number): string | null {
    return [...this.data.keys()][i] ?? null;
  }
  clear(): void {
    this.data.clear();
  }
}

export type FakeChannel = ShellChannel;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

/** A scripted core: each command answers from a queue of replies (or a function), recording calls. */
export class FakeShell implements Shim {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer[]>();

  /** Sets the answers of a command, used in turn; the last one answers every further call. */
  on(cmd: string, ...answers: Answer[]): this {
    this.answers.set(cmd, answers);
    return this;
  }

  invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const queue = this.answers.get(cmd);
    if (!queue || queue.length === 0) throw `Command ${cmd} not found`;
    const answer = queue.length > 1 ? queue.shift()! : queue[0];
    return answer(args);
  };

  readonly listeners = new Map<string, ((e: ShellEvent) => void)[]>();
  listen = async (event: string, handler: (e: ShellEvent) => void) => {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
    return () => {};
  };
  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload });
  }
  convertFileSrc = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;
  readonly channels: FakeChannel[] = [];
  Channel = ((shell: FakeShell) =>
    class implements ShellChannel {
      readonly id = shell.channels.length + 1;
      onmessage: (message: unknown) => void = () => {};
      constructor() {
        shell.channels.push(this);
      }
      toJSON() {
        return { __halvestaChannel: this.id };
      }
    })(this);

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** The failure a promise ends with; a promise that resolves fails the test. */
export async function failure<E = Error>(p: Promise<unknown>): Promise<E> {
  try {
    await p;
  } catch (e) {
    return e as E;
  }
  throw new Error('expected a failure');
}

export const reject = (reason: unknown): Answer => () => Promise.reject(reason);
export const resolve = (value: unknown): Answer => () => value;

export function photo(id: string, index: number, over: Record<string, unknown> = {}) {
  return {
    id,
    index,
    name: `IMG_${String(index).padStart(4, '0')}.jpg`,
    originalPath: `/photos/${id}.jpg`,
    thumbnailPath: `/cache/${id}-thumb.jpg`,
    previewPath: `/cache/${id}-preview.jpg`,
    contentSha256: 'a'.repeat(64),
    width: 6000,
    height: 4000,
    fileSize: 1234567,
    status: 'undecided',
    note: '',
    rating: 0,
    bookMark: null,
    isMissing: false,
    ...over,
  };
}

export function project(id: string, revision: number, over: Record<string, unknown> = {}) {
  return {
    id,
    archived: false,
    title: 'Winter walk',
    brief: '',
    revision,
    updatedAt: '2026-12-14T17:25:31.123456+00:00',
    tags: [],
    photos: [photo('p1', 1), photo('p2', 2)],
    sequence: [],
    events: [],
    history: { undoGroupId: null, redoGroupId: null, undoCount: 0, redoCount: 0 },
    versions: [],
    ...over,
  };
}

export function okEnvelope(requestId: string, proj: unknown, revision: number) {
  return {
    ok: true,
    data: { requestId, revision, changed: true, transactionGroupId: 'g1', project: proj },
    error: null,
    revision,
    requestId,
  };
}

export function failedEnvelope(requestId: string, code: string, message: string, currentRevision: number | null = null) {
  return {
    ok: false,
    data: null,
    error: { code, currentRevision, message, retryable: code === 'DATABASE' || code === 'REVISION_CONFLICT' },
    revision: currentRevision,
    requestId,
  };
}
