// The outbox of unconfirmed canvas and publication commands. Each request is stored in the
// page's local storage before it is sent and removed only once its outcome is known, so a
// command whose reply was lost can be sent again, unchanged, after a restart of the interface;
// the core answers a repeat of the same command id and idempotency key with its stored receipt.
import { type Check, type TargetReceipt, checked, canvasReceipt, publicationReceipt } from './check';
import { ClientFailure, isCoreError, toFailure } from './errors';
import { newId } from './ids';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Operation {
  opId: string;
  action: Record<string, unknown>;
}

export interface OutboxRequest {
  schemaVersion: 3;
  commandId: string;
  idempotencyKey: string;
  projectId: string;
  baseRevision: number;
  operations: Operation[];
  /** `boardId` or `publicationId`, named by the area. */
  [target: string]: unknown;
}

type Receipt = TargetReceipt;

export interface OutboxArea {
  command: string;
  keyPrefix: string;
  targetKey: 'boardId' | 'publicationId';
  maxOperations: number;
  pendingCode: string;
  /**
   * Where a command refused for a newer revision (or a project that became shared) is kept, so
   * the page can offer it again on the fresh board instead of dropping it; none: it is dropped.
   * Commands that only mean something on the revision they were made on (undo, redo, adoption)
   * are never kept.
   */
  refusedPrefix?: string;
  receipt: Check<Receipt>;
  texts: {
    pending: string;
    unknownTarget: string;
    invalid: string;
    storeFailed: string;
    inFlight: string;
    unconfirmed: string;
    unreadable: string;
    foreign: string;
  };
}

export const CANVAS_AREA: OutboxArea = {
  command: 'canvas_execute',
  keyPrefix: 'halvesta.canvas.pending.v3.',
  targetKey: 'boardId',
  maxOperations: 300,
  pendingCode: 'CANVAS_PENDING',
  refusedPrefix: 'halvesta.canvas.refused.v1.',
  receipt: canvasReceipt,
  texts: {
    pending: '上次画布操作尚未确认，请先点击“确认上次操作”。',
    unknownTarget: '请重新打开画布后再操作。',
    invalid: '这次操作未能保存，请重新打开画布后重试。',
    storeFailed: '无法保存这次画布操作，请检查可用存储空间后重试。',
    inFlight: '正在确认画布操作，请稍候。',
    unconfirmed: '尚未确认画布操作结果，请点击“确认上次操作”。',
    unreadable: '无法读取上次画布操作，请重新打开画布后检查。',
    foreign: '这次操作不属于当前项目。',
  },
};

export const PUBLICATION_AREA: OutboxArea = {
  command: 'pub_execute',
  keyPrefix: 'halvesta.publication.pending.v3.',
  targetKey: 'publicationId',
  maxOperations: 100,
  pendingCode: 'PUBLICATION_PENDING',
  receipt: publicationReceipt,
  texts: {
    pending: '上次出版物操作尚未确认，请先点击“确认上次操作”。',
    unknownTarget: '请重新打开出版物后再操作。',
    invalid: '这次操作未能保存，请重新打开出版物后重试。',
    storeFailed: '无法保存这次出版物操作，请检查可用存储空间后重试。',
    inFlight: '正在确认出版物操作，请稍候。',
    unconfirmed: '尚未确认出版物操作结果，请点击“确认上次操作”。',
    unreadable: '无法读取上次出版物操作，请重新打开出版物后检查。',
    foreign: '这次操作不属于当前项目。',
  },
};

/** Failures after which the core has certainly not applied the command: the entry is dropped. */
const FINAL_CODES = new Set([
  'REVISION_CONFLICT',
  'VALIDATION_ERROR',
  'INVALID_INPUT',
  'NOT_FOUND',
  'PERMISSION_DENIED',
  'AUTHORITY_MISMATCH',
  'CONFLICT',
  'IDEMPOTENCY_CONFLICT',
  'ASSET_NOT_FOUND',
]);

/** Refusals after which the same actions still make sense on the target as it is now. */
const KEPT_REFUSALS = new Set(['REVISION_CONFLICT', 'AUTHORITY_MISMATCH']);
/** Actions that mean something only on the revision they were made on. */
const NOT_KEPT_ACTIONS = new Set([
  'Undo', 'Redo', 'AdoptBoard', 'CreateBoard', 'ApplyEditorialChanges', 'RevertEditorialChanges', 'RecordEditorialDecision',
]);

/** A command the core refused that the page keeps to offer again. */
export interface Refused {
  projectId: string;
  actions: Record<string, unknown>[];
  /** The code it was refused with. */
  code: string;
}

/**
 * The targets (boards, publications) of `projectId` with an entry under `prefix`: the keys are
 * listed from `listing` (the page's storage), each entry is read through `store` (the store the
 * entries were written through, which reads an entry it cannot take as nothing, so it names none).
 */
export function storedTargets(listing: Storage, store: KeyValueStore, prefix: string, projectId: string): string[] {
  const ids: string[] = [];
  try {
    for (let i = 0; i < listing.length; i++) {
      const key = listing.key(i);
      if (!key?.startsWith(prefix)) continue;
      try {
        const entry = JSON.parse(store.getItem(key) ?? 'null') as { projectId?: unknown } | null;
        if (entry?.projectId === projectId) ids.push(key.slice(prefix.length));
      } catch {
        // an unreadable entry is offered by the screen of its target instead
      }
    }
  } catch {
    // a storage that cannot be listed names nothing
  }
  return ids;
}

const isText = (v: unknown, max = 160) => typeof v === 'string' && v.trim() !== '' && v.length <= max;

export class Outbox {
  private readonly seen = new Map<string, number>();
  private readonly inFlight = new Set<string>();

  constructor(
    private readonly area: OutboxArea,
    private readonly storage: KeyValueStore,
    private readonly send: (command: string, args: Record<string, unknown>) => Promise<unknown>,
    /** Told of every receipt (the page's other tabs follow the change by it). */
    private readonly onReceipt?: (receipt: Receipt) => void,
  ) {}

  /** Remembers a revision read for a board or publication; only a higher one replaces it. */
  see(targetId: string, revision: number): void {
    const known = this.seen.get(targetId);
    if (known === undefined || revision > known) this.seen.set(targetId, revision);
  }

  revisionOf(targetId: string): number | undefined {
    return this.seen.get(targetId);
  }

  key(targetId: string): string {
    return this.area.keyPrefix + targetId;
  }

  hasPending(targetId: string): boolean {
    return this.read(targetId) !== null;
  }

  private read(targetId: string): string | null {
    try {
      return this.storage.getItem(this.key(targetId));
    } catch {
      return null;
    }
  }

  private fail(text: string, code?: string): ClientFailure {
    return new ClientFailure(text, { code });
  }

  private valid(r: OutboxRequest): boolean {
    const ops = r.operations;
    return (
      r.schemaVersion === 3 &&
      isText(r.commandId) &&
      isText(r.idempotencyKey) &&
      isText(r.projectId) &&
      isText(r[this.area.targetKey]) &&
      Number.isInteger(r.baseRevision) &&
      r.baseRevision >= 0 &&
      Array.isArray(ops) &&
      ops.length >= 1 &&
      ops.length <= this.area.maxOperations &&
      ops.every(
        (op) => isText(op.opId) && typeof op.action === 'object' && op.action !== null && !Array.isArray(op.action),
      )
    );
  }

  /**
   * Builds, stores and sends one command of `actions` for a board or publication.
   * `baseRevision` overrides the remembered revision (a publication that does not exist yet).
   */
  async execute(
    projectId: string,
    targetId: string,
    actions: Record<string, unknown>[],
    baseRevision?: number,
    onStored?: () => void,
  ): Promise<Receipt> {
    const t = this.area.texts;
    if (this.read(targetId) !== null) {
      // what is made meanwhile waits behind the unconfirmed command, sent once that one is answered
      this.keepRefused(targetId, { projectId, actions }, this.area.pendingCode);
      throw this.fail(t.pending, this.area.pendingCode);
    }
    const base = baseRevision ?? this.seen.get(targetId);
    if (base === undefined) throw this.fail(t.unknownTarget);
    const id = newId();
    const request: OutboxRequest = {
      schemaVersion: 3,
      commandId: id,
      idempotencyKey: id,
      projectId,
      [this.area.targetKey]: targetId,
      baseRevision: base,
      operations: actions.map((action) => ({ opId: newId(), action })),
    };
    if (!this.valid(request)) throw this.fail(t.invalid);
    try {
      this.storage.setItem(this.key(targetId), JSON.stringify(request));
    } catch {
      throw this.fail(t.storeFailed);
    }
    onStored?.();
    return this.deliver(targetId, request);
  }

  /** Sends the stored, unconfirmed request of a board or publication again, exactly as stored. */
  async confirm(projectId: string, targetId: string): Promise<Receipt | null> {
    const t = this.area.texts;
    const text = this.read(targetId);
    if (text === null) return null;
    let request: OutboxRequest;
    try {
      request = JSON.parse(text) as OutboxRequest;
    } catch {
      throw this.fail(t.unreadable);
    }
    if (typeof request !== 'object' || request === null || !this.valid(request) || request[this.area.targetKey] !== targetId) {
      throw this.fail(t.unreadable);
    }
    if (request.projectId !== projectId) throw this.fail(t.foreign);
    const receipt = await this.deliver(targetId, request);
    // the commands made while this one waited follow it, on the revision it made
    if (this.refused(projectId, targetId)?.code === this.area.pendingCode) await this.retryRefused(projectId, targetId);
    return receipt;
  }

  private refusedKey(targetId: string): string | null {
    return this.area.refusedPrefix ? this.area.refusedPrefix + targetId : null;
  }

  /** Keeps `made.actions` after what is kept already (up to a command's worth of operations). */
  private keepRefused(targetId: string, made: { projectId: string; actions: Record<string, unknown>[] }, code: string): void {
    const key = this.refusedKey(targetId);
    if (key === null || made.actions.some((a) => NOT_KEPT_ACTIONS.has(String(a.type)))) return;
    const kept = this.refused(made.projectId, targetId);
    const before = kept?.actions ?? [];
    // what waited behind the unconfirmed command was made after it: a refusal of that command puts it first
    const actions = kept?.code === this.area.pendingCode && code !== this.area.pendingCode ? [...made.actions, ...before] : [...before, ...made.actions];
    if (actions.length > this.area.maxOperations) return;
    try {
      // a refusal of the kept commands themselves names why they are kept now
      this.storage.setItem(key, JSON.stringify({ schemaVersion: 1, projectId: made.projectId, actions, code }));
    } catch {
      // a storage that refuses it leaves the refusal itself, which the page shows
    }
  }

  /** The refused command kept for a board of `projectId`, or null. */
  refused(projectId: string, targetId: string): Refused | null {
    const key = this.refusedKey(targetId);
    if (key === null) return null;
    try {
      const v = JSON.parse(this.storage.getItem(key) ?? 'null') as Partial<Refused> & { schemaVersion?: unknown };
      const actions = v?.actions;
      if (
        v?.schemaVersion !== 1 || v.projectId !== projectId || typeof v.code !== 'string' || !Array.isArray(actions) ||
        actions.length === 0 || actions.length > this.area.maxOperations ||
        !actions.every((a) => typeof a === 'object' && a !== null && !Array.isArray(a) && typeof a.type === 'string')
      )
        return null;
      return { projectId, actions, code: v.code };
    } catch {
      return null;
    }
  }

  /** The photographer gave the refused command up. */
  dropRefused(targetId: string): void {
    const key = this.refusedKey(targetId);
    if (key === null) return;
    try {
      this.storage.removeItem(key);
    } catch {
      // nothing more to do
    }
  }

  /**
   * The refused command's actions sent again as a new command on the newest revision seen; the
   * kept refusal goes once that command is stored in its place (a refusal again keeps it anew).
   */
  async retryRefused(projectId: string, targetId: string): Promise<Receipt | null> {
    const refused = this.refused(projectId, targetId);
    if (!refused) return null;
    if (this.read(targetId) !== null) throw this.fail(this.area.texts.pending, this.area.pendingCode);
    return this.execute(projectId, targetId, refused.actions, undefined, () => this.dropRefused(targetId));
  }

  private async deliver(targetId: string, request: OutboxRequest): Promise<Receipt> {
    const t = this.area.texts;
    if (this.inFlight.has(targetId)) throw this.fail(t.inFlight);
    this.inFlight.add(targetId);
    try {
      let reply: unknown;
      try {
        reply = await this.send(this.area.command, { request });
      } catch (reason) {
        if (isCoreError(reason) && FINAL_CODES.has(reason.code)) {
          this.storage.removeItem(this.key(targetId));
          if (KEPT_REFUSALS.has(reason.code)) {
            this.keepRefused(targetId, { projectId: request.projectId, actions: request.operations.map((op) => op.action) }, reason.code);
          }
          throw toFailure(reason);
        }
        throw this.fail(t.unconfirmed, this.area.pendingCode);
      }
      let receipt: Receipt;
      try {
        receipt = checked(this.area.receipt, reply);
        if (receipt[this.area.targetKey] !== targetId) throw new Error('receipt for another target');
      } catch {
        throw this.fail(t.unconfirmed, this.area.pendingCode);
      }
      this.storage.removeItem(this.key(targetId));
      this.see(targetId, receipt.revision);
      this.onReceipt?.(receipt);
      return receipt;
    } finally {
      this.inFlight.delete(targetId);
    }
  }
}
