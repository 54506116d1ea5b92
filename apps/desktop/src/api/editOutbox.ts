// The photo edits typed in a workspace (decisions, ratings, book marks) that the core has not yet
// answered, kept in the page's storage per project from the moment they are typed, so that a
// reload, a closed tab or a core that stopped loses none of them. Each is kept as the request it is
// sent as: one UUID as its `commandId`, `causationId` and `idempotencyKey`, and the revision it was
// last sent on (null until it is first sent), written before each sending. The next load of the
// project sends what is kept again; the core recognises a repeat by its ids and answers it with
// the stored receipt instead of applying it twice.
import type { GuiCommand, GuiCommandRequest } from './client';
import { newId } from './ids';
import type { KeyValueStore } from './outbox';

export const EDIT_KEY_PREFIX = 'halvesta.edits.pending.v1.';

/** The edits that are kept: each sets a field of its photos, so it means the same on any revision. */
export type KeptCommand = Extract<GuiCommand, { type: 'SetPhotoDecision' | 'SetPhotoRating' | 'SetPhotoBookMark' }>;

export interface KeptEdit extends Omit<GuiCommandRequest, 'expectedProjectRevision' | 'command'> {
  /** The revision the edit was last sent on; null while it was never sent. */
  expectedProjectRevision: number | null;
  command: KeptCommand;
  /**
   * The name of its (first) photo as the page had it when the edit was typed: the status line names
   * the photo by it while the project is still being read after a reload. Kept, never sent.
   */
  photoName?: string;
}

interface Stored {
  schemaVersion: 1;
  edits: KeptEdit[];
}

const isId = (v: unknown) => typeof v === 'string' && v.trim() !== '' && v.length <= 160;
const isIds = (v: unknown) => Array.isArray(v) && v.length > 0 && v.every(isId);

function validCommand(c: unknown): c is KeptCommand {
  if (typeof c !== 'object' || c === null) return false;
  const k = c as Record<string, unknown>;
  switch (k.type) {
    case 'SetPhotoDecision':
      return isIds(k.photoIds) && (k.status === 'keep' || k.status === 'reject' || k.status === 'undecided');
    case 'SetPhotoRating':
      return isIds(k.photoIds) && Number.isInteger(k.rating) && (k.rating as number) >= 0 && (k.rating as number) <= 5;
    case 'SetPhotoBookMark':
      return isId(k.photoId) && (k.mark === null || k.mark === 'spread' || k.mark === 'full');
    default:
      return false;
  }
}

/** Whether a command is one the outbox keeps. */
export const isKept = (command: GuiCommand): command is KeptCommand => validCommand(command);

function validEdit(e: unknown, projectId: string): e is KeptEdit {
  if (typeof e !== 'object' || e === null) return false;
  const k = e as Record<string, unknown>;
  const revision = k.expectedProjectRevision;
  return (
    isId(k.commandId) &&
    isId(k.idempotencyKey) &&
    (k.causationId === null || isId(k.causationId)) &&
    k.projectId === projectId &&
    (revision === null || (Number.isInteger(revision) && (revision as number) >= 0)) &&
    (k.photoName === undefined || (typeof k.photoName === 'string' && k.photoName.length <= 1000)) &&
    validCommand(k.command)
  );
}

/** The request a kept edit is sent as on `revision`. */
export function requestOf(edit: KeptEdit, revision: number): GuiCommandRequest {
  const { photoName: _shown, ...request } = edit;
  return { ...request, expectedProjectRevision: revision };
}

/** The projects with kept edits in `storage`. */
export function keptProjects(storage: Storage): string[] {
  const ids: string[] = [];
  try {
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key?.startsWith(EDIT_KEY_PREFIX)) ids.push(key.slice(EDIT_KEY_PREFIX.length));
    }
  } catch {
    // a storage that cannot be listed names none; each workspace still sends its own
  }
  return ids;
}

let leavingByItself = false;

/** The page reloads by itself (its core came back): what is kept is sent again after the reload. */
export function reloadByItself(reload: () => void): void {
  leavingByItself = true;
  reload();
}

/** Whether leaving the page should ask first: while edits are being sent, unless the page reloads by itself. */
export const askBeforeLeaving = (kept: number) => kept > 0 && !leavingByItself;

export class EditOutbox {
  private readonly listeners = new Set<() => void>();
  /** Edits this page is sending: a workspace opened again leaves them to the sending under way. */
  private readonly claimed = new Set<string>();
  /** Counts the changes this outbox made, so that `kept` reads the storage again only after one. */
  private changes = 0;
  private readonly seen = new Map<string, { changes: number; edits: readonly KeptEdit[] }>();
  private readonly idlers: ((all: boolean) => void)[] = [];

  constructor(private readonly storage: KeyValueStore) {}

  key(projectId: string): string {
    return EDIT_KEY_PREFIX + projectId;
  }

  /** The kept edits of a project, oldest first; entries that cannot be sent are left out. */
  pending(projectId: string): KeptEdit[] {
    let text: string | null;
    try {
      text = this.storage.getItem(this.key(projectId));
    } catch {
      return [];
    }
    if (text === null) return [];
    let stored: Partial<Stored>;
    try {
      stored = JSON.parse(text) as Partial<Stored>;
    } catch {
      console.warn('unreadable kept edits of', projectId);
      return [];
    }
    if (stored?.schemaVersion !== 1 || !Array.isArray(stored.edits)) return [];
    return stored.edits.filter((e) => validEdit(e, projectId));
  }

  /**
   * The kept edits of a project as of this outbox's last change: the same list until it changes
   * them again (what a status line shows, read at each of its renders).
   */
  kept(projectId: string): readonly KeptEdit[] {
    const seen = this.seen.get(projectId);
    if (seen?.changes === this.changes) return seen.edits;
    const edits = this.pending(projectId);
    this.seen.set(projectId, { changes: this.changes, edits });
    return edits;
  }

  count(projectId: string): number {
    return this.pending(projectId).length;
  }

  has(edit: KeptEdit): boolean {
    return this.pending(edit.projectId).some((e) => e.commandId === edit.commandId);
  }

  /** Takes an edit kept by an earlier page for sending; false when this page is sending it already. */
  claim(edit: KeptEdit): boolean {
    if (this.claimed.has(edit.commandId)) return false;
    this.claimed.add(edit.commandId);
    return true;
  }

  /**
   * The kept edits of a project that this page is not sending, taken for sending: what a sending
   * that ended without an answer left kept (another page's, or one given up for the moment).
   */
  unsent(projectId: string): KeptEdit[] {
    return this.pending(projectId).filter((e) => this.claim(e));
  }

  /** The sending of an edit ended (answered or given up). */
  release(edit: KeptEdit): void {
    this.claimed.delete(edit.commandId);
    if (this.claimed.size === 0) for (const done of this.idlers.splice(0)) done(true);
  }

  /**
   * Settles true once this page sends no kept edit any more (at once when it sends none), or false
   * after `ms`: what the window's close waits for. What was not sent by then stays kept for the
   * next start.
   */
  sent(ms: number): Promise<boolean> {
    if (this.claimed.size === 0) return Promise.resolve(true);
    return new Promise((resolve) => {
      const done = (all: boolean) => {
        clearTimeout(timer);
        resolve(all);
      };
      const timer = setTimeout(() => {
        const at = this.idlers.indexOf(done);
        if (at >= 0) this.idlers.splice(at, 1);
        resolve(false);
      }, ms);
      this.idlers.push(done);
    });
  }

  /** How many kept edits this page is sending or has yet to send. */
  sending(): number {
    return this.claimed.size;
  }

  /** Calls `listener` whenever a project's kept edits change; answers the way to stop. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * A new edit, kept at once. Storage that refuses it (full, or switched off) does not refuse the
   * photographer's key: the edit is still sent, as an edit that is not kept is.
   */
  keep(projectId: string, command: KeptCommand, photoName?: string): KeptEdit {
    const id = newId();
    const edit: KeptEdit = { commandId: id, projectId, expectedProjectRevision: null, causationId: id, idempotencyKey: id, command };
    if (photoName !== undefined) edit.photoName = photoName;
    this.claimed.add(id);
    this.write(projectId, [...this.pending(projectId), edit]);
    return edit;
  }

  /**
   * The request of a kept edit on `revision`, written before it is sent. Were the write to fail, the
   * sending is still safe: every sending of the edit carries its one idempotency key, so the core
   * applies it at most once.
   */
  stamp(edit: KeptEdit, revision: number): GuiCommandRequest {
    const edits = this.pending(edit.projectId);
    const at = edits.findIndex((e) => e.commandId === edit.commandId);
    if (at >= 0) {
      edits[at] = { ...edits[at], expectedProjectRevision: revision };
      this.write(edit.projectId, edits);
    }
    edit.expectedProjectRevision = revision;
    return requestOf(edit, revision);
  }

  /** The edit's outcome is known: it is no longer kept. */
  settle(edit: KeptEdit): void {
    const edits = this.pending(edit.projectId);
    const rest = edits.filter((e) => e.commandId !== edit.commandId);
    if (rest.length !== edits.length) this.write(edit.projectId, rest);
  }

  /** Every kept edit of a project goes (the project itself went). */
  drop(projectId: string): void {
    this.write(projectId, []);
  }

  private write(projectId: string, edits: KeptEdit[]): void {
    try {
      if (edits.length === 0) this.storage.removeItem(this.key(projectId));
      else this.storage.setItem(this.key(projectId), JSON.stringify({ schemaVersion: 1, edits } satisfies Stored));
    } catch {
      console.warn('the page could not keep its unanswered edits of', projectId);
    }
    this.changes++;
    for (const listener of this.listeners) listener();
  }
}
