// The client layer: every command the interface calls, each reply checked against the record it
// should be, failures turned into sentences, and the few things the interface keeps itself
// (project views, the outbox). Screens use this and nothing below it.
import type { Shim, Unlisten } from '../shell/shim';
import * as c from './check';
import { type Check, checked } from './check';
import { ClientFailure, DEFAULT_FALLBACK, isCoreError, toFailure, userSentence } from './errors';
import { mergeChanges } from './changes';
import { EditOutbox, type KeptEdit, keptProjects } from './editOutbox';
import { noteChange } from './viewChanges';
import { newId } from './ids';
import { TabNews } from './tabNews';
import { CANVAS_AREA, type KeyValueStore, Outbox, PUBLICATION_AREA, storedTargets } from './outbox';
import { memoryProjection, memoryReceipt } from '../memory/records';
import { proposalList, publicationReviewPage, selectionContextPage } from '../reviews/records';
import * as rv from '../canvas/review/reviewRecords';

export type PhotoView = c.Photo & { thumbSrc: string; previewSrc: string };
/** The photos' counts per filter of the grid, as the core counted them. */
export type PhotoCounts = NonNullable<c.ProjectWindow['counts']>;
/** A view still being read window after window: how many photos and events it will hold, and the core's counts. */
export interface Loading {
  photoCount: number;
  eventCount: number;
  counts: PhotoCounts;
}
export type ProjectView = Omit<c.Project, 'photos'> & { photos: PhotoView[]; loading?: Loading };
/** A project as the project browser lists it, its covers with addresses for the page. */
export type ProjectCardView = Omit<c.ProjectSummary, 'covers'> & { covers: { id: string; thumbSrc: string }[] };

/** The formal edits the interface sends, tagged by "type". */
export type GuiCommand =
  | { type: 'CreateProject'; title: string; brief: string }
  | { type: 'UpdateProject'; title: string; brief: string }
  | { type: 'SetPhotoDecision'; photoIds: string[]; status: 'keep' | 'reject' | 'undecided' }
  | { type: 'SetPhotoRating'; photoIds: string[]; rating: number }
  | { type: 'SetPhotoBookMark'; photoId: string; mark: 'spread' | 'full' | null }
  | { type: 'SetPhotoNote'; photoId: string; note: string }
  | { type: 'ReorderSequence'; orderedPhotoIds: string[] }
  | { type: 'RecordComparison'; leftId: string; rightId: string; preference: 'left' | 'right' | 'uncertain'; reason: string }
  | { type: 'UndoCommandGroup'; transactionGroupId: string }
  | { type: 'RedoCommandGroup'; transactionGroupId: string }
  | { type: 'SaveSequenceVersion'; label: string }
  | { type: 'RestoreSequenceVersion'; versionId: string }
  | { type: 'ApplyDraft'; draftId: string; expectedDraftRevision: number; approvedPhotoIds: string[]; mode: string }
  | { type: 'RebaseDraft'; draftId: string; expectedDraftRevision: number }
  | { type: 'DiscardDraft'; draftId: string; expectedDraftRevision: number }
  | { type: 'UpdateDraft'; draftId: string; expectedDraftRevision: number; orderedPhotoIds: string[] }
  | { type: 'ArchiveProject' }
  | { type: 'RestoreProject' };

/** How the page follows a long export: the id it stops it by, and its progress in bytes. */
export interface ExportFollow {
  exportId: string;
  onProgress?: (written: number, estimate: number) => void;
}

export interface GuiCommandRequest {
  commandId: string;
  projectId: string;
  expectedProjectRevision: number;
  causationId: string | null;
  idempotencyKey: string;
  command: GuiCommand;
}

export interface ExecuteResult {
  receipt: c.CommandReceipt;
  view: ProjectView;
}

/** Every field of the reply's photo is the cached view's (a field that is not a plain value never is). */
function samePhoto(old: PhotoView, next: c.Photo): boolean {
  for (const key of Object.keys(next) as (keyof c.Photo)[]) if (old[key] !== next[key]) return false;
  return true;
}

const obj = c.object;
const objs = c.list(c.object);
const anyJson = c.anyValue;
const none = c.nullValue;
const maybeText = c.nullable(c.str);
const taskData = c.record({ taskId: c.nonEmpty });
const inspection = c.record({ outcome: c.str });
const consent = c.record({ id: c.nullable(c.int), projectId: c.str, mode: c.str, provider: c.nullable(c.str), quota: c.int });
const snapshot = c.record({ board: c.board, nodes: c.list(c.object), annotations: c.list(c.object), photoSources: c.list(c.object) });
const memoryReply = c.record({ ok: c.bool, data: c.nullable(c.object), error: c.nullable(c.object), requestId: c.nullable(c.str) });
/** Fallback sentences for failures the core does not put into words. */
export const PHOTO_CHANGE_FAILED = '无法更新这张照片的记录。';
export const SIDECAR_READ_FAILED = '无法读取外部软件里的判断。';
export const SIDECAR_APPLY_FAILED = '无法回填这条判断。';
const PROVIDER_ID = /^openai@[0-9a-f]{64}$/;
/** How many times one sending of a kept edit follows a moving revision before it waits its next turn. */
export const KEPT_ROUNDS = 40;
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
/** Photos (and events) of the first window of a project opened: its first screens, and a little more. */
export const FIRST_WINDOW = 300;
/** Photos (and events) of each window read after it. */
export const WINDOW = 5000;

/** A coded failure is the core's answer; one without a code means the call itself failed. */
const uncoded = (reason: unknown) => !isCoreError(reason);

export class Client {
  /** Last project view received, per project id. */
  readonly views = new Map<string, ProjectView>();
  readonly canvasOutbox: Outbox;
  readonly publicationOutbox: Outbox;
  /** Photo edits typed but not yet answered, kept per project (editOutbox.ts). */
  readonly edits: EditOutbox;
  /** The reading of a project's view after its first window; settles once it ended. */
  private readonly reading = new Map<string, Promise<void>>();
  private readonly viewWatchers = new Map<string, Set<(view: ProjectView) => void>>();
  /** The page's other tabs, told of each board and publication revision a command of this one made. */
  readonly tabs = new TabNews();
  /** The board screens of this page, told of each board whose stored commands were resent and settled. */
  private readonly resentWatchers = new Set<(boardId: string) => void>();

  constructor(
    readonly shell: Shim,
    readonly storage: KeyValueStore,
  ) {
    const send = (cmd: string, args: Record<string, unknown>) => this.shell.invoke(cmd, args);
    this.canvasOutbox = new Outbox(CANVAS_AREA, storage, send, (r) => this.tabs.tell(r.boardId as string, r.revision));
    this.publicationOutbox = new Outbox(PUBLICATION_AREA, storage, send, (r) => this.tabs.tell(r.publicationId as string, r.revision));
    this.edits = new EditOutbox(storage);
  }

  /** Calls a command and checks its reply; a rejection or a mismatch becomes a `ClientFailure`. */
  async call<T>(cmd: string, args: Record<string, unknown>, check: Check<T>, fallback = DEFAULT_FALLBACK): Promise<T> {
    let reply: unknown;
    try {
      reply = await this.shell.invoke(cmd, args);
    } catch (reason) {
      throw toFailure(reason, fallback);
    }
    try {
      return checked(check, reply);
    } catch (mismatch) {
      console.warn(`${cmd}:`, (mismatch as Error).message);
      throw toFailure(mismatch, fallback);
    }
  }

  /** Listens to an event for every target; the handler receives the payload. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    return this.shell.listen(event, (e) => handler(e.payload));
  }

  /** File paths from replies become addresses the page may load. */
  assetSrc(path: string): string {
    return path ? this.shell.convertFileSrc(path) : '';
  }

  private display(p: c.Project): ProjectView {
    // a photo whose fields did not change keeps the object of the cached view, so that the grid
    // repaints only the tiles of photos an edit changed
    const before = new Map((this.views.get(p.id)?.photos ?? []).map((ph) => [ph.id, ph]));
    return { ...p, photos: p.photos.map((ph) => this.photoView(ph, before.get(ph.id))) };
  }

  private photoView(ph: c.Photo, old: PhotoView | undefined): PhotoView {
    if (old && samePhoto(old, ph)) return old;
    return { ...ph, thumbSrc: this.assetSrc(ph.thumbnailPath), previewSrc: this.assetSrc(ph.previewPath) };
  }

  /** The cached view with a command's changes merged, kept; null when it is not their base. */
  private merged(changes: c.ProjectChanges): ProjectView | null {
    const cached = this.views.get(changes.projectId);
    const view = cached ? mergeChanges(cached, changes, (ph, old) => this.photoView(ph, old)) : null;
    if (!view) return null;
    noteChange(view, cached!, { replaced: changes.photos.map((ph) => ph.id), appended: 0 });
    this.views.set(view.id, view);
    return view;
  }

  private remember(p: c.Project): ProjectView {
    const view = this.display(p);
    this.views.set(view.id, view);
    return view;
  }

  private rememberIfNewer(p: c.Project): ProjectView {
    const cached = this.views.get(p.id);
    if (cached && !cached.loading && cached.revision > p.revision) return cached;
    return this.remember(p);
  }

  /** Calls `watcher` with a project's view each time a later window of it was read; answers the way to stop. */
  watchView(projectId: string, watcher: (view: ProjectView) => void): () => void {
    let set = this.viewWatchers.get(projectId);
    if (!set) this.viewWatchers.set(projectId, (set = new Set()));
    set.add(watcher);
    return () => set.delete(watcher);
  }

  /** Settles once the project's view is read whole, or its reading ended (at once when none runs). */
  whole(projectId: string): Promise<void> {
    return this.reading.get(projectId) ?? Promise.resolve();
  }

  /**
   * The windows after the first, one after another, each appended to the view and told to the
   * watchers; the last one makes the view whole. A view replaced meanwhile (read again) ends the
   * reading; one that moved on meanwhile (another revision or count) no longer fits the windows
   * read so far and is read again whole. A failed read leaves the view as far as it was read:
   * an edit made on it then reads it again whole.
   */
  private async readRest(projectId: string, start: ProjectView & { loading: Loading }): Promise<void> {
    const total = start.loading;
    let view: ProjectView = start;
    try {
      for (let offset = FIRST_WINDOW; offset < Math.max(total.photoCount, total.eventCount); offset += WINDOW) {
        const w = await this.call('get_project_window', { projectId, offset, limit: WINDOW }, c.projectWindow);
        if (this.views.get(projectId) !== view) return;
        if (w.revision !== view.revision || w.photoCount !== total.photoCount || w.eventCount !== total.eventCount) {
          this.tell(projectId, await this.projects.get(projectId));
          return;
        }
        const photos = view.photos.concat(w.photos.map((ph) => this.photoView(ph, undefined)));
        const events = view.events.concat(w.events);
        const { loading: _, ...head } = view;
        const before = view;
        view = photos.length >= total.photoCount && events.length >= total.eventCount ? { ...head, photos, events } : { ...view, photos, events };
        noteChange(view, before, { replaced: [], appended: w.photos.length });
        this.views.set(projectId, view);
        this.tell(projectId, view);
      }
    } catch (reason) {
      console.warn('the rest of the project could not be read:', (reason as Error).message);
    }
  }

  private tell(projectId: string, view: ProjectView): void {
    for (const watcher of this.viewWatchers.get(projectId) ?? []) watcher(view);
  }

  // ---- projects ----

  readonly projects = {
    list: async (archived = false): Promise<ProjectCardView[]> => {
      const list = await this.call('list_projects', { archived, reply: 'summary' }, c.list(c.projectSummary));
      return list.map((p) => ({ ...p, covers: p.covers.map((ph) => ({ id: ph.id, thumbSrc: this.assetSrc(ph.thumbnailPath) })) }));
    },
    /** The project's view; an answer older than the cached view (it crossed a later edit) leaves the cache as it is. */
    get: async (projectId: string): Promise<ProjectView> =>
      this.rememberIfNewer(await this.call('get_project', { projectId, compact: true }, c.project)),
    /**
     * The project as the workspace opens it: its first window at once (the head, the core's counts
     * and the first photos and events), the rest read window after window in the background and
     * told to `watchView`; a project of one window is whole at once.
     */
    open: async (projectId: string): Promise<ProjectView> => {
      const first = await this.call('get_project_window', { projectId, offset: 0, limit: FIRST_WINDOW }, c.projectWindow);
      if (!first.project || !first.counts) throw new ClientFailure(DEFAULT_FALLBACK, { fromCheck: true });
      const head = { ...first.project, photos: first.photos, events: first.events };
      if (first.photos.length >= first.photoCount && first.events.length >= first.eventCount) return this.rememberIfNewer(head);
      const cached = this.views.get(projectId);
      if (cached && !cached.loading && cached.revision > first.revision) return cached;
      const view = { ...this.display(head), loading: { photoCount: first.photoCount, eventCount: first.eventCount, counts: first.counts } };
      this.views.set(projectId, view);
      const reading: Promise<void> = this.readRest(projectId, view).finally(() => {
        if (this.reading.get(projectId) === reading) this.reading.delete(projectId);
      });
      this.reading.set(projectId, reading);
      return view;
    },
    /** What the listed events (at most 200) changed in the photos' decisions, read from their edit states. */
    eventChanges: (projectId: string, eventIds: string[]) =>
      this.call('get_project', { projectId, reply: 'eventChanges', eventIds }, c.list(c.eventChanges)),
    setTags: (projectId: string, tags: string[]) => this.call('set_project_tags', { projectId, tags }, c.tagsReply),
    delete: async (projectId: string): Promise<void> => {
      await this.call('delete_project', { projectId }, none);
      this.views.delete(projectId);
      this.edits.drop(projectId);
    },
    execute: (projectId: string, command: GuiCommand, expectedRevision?: number) =>
      this.execute(projectId, command, expectedRevision),
    /** Sends a kept edit (`edits.keep`) until the core has answered it; answers the project's view. */
    deliver: (projectId: string, edit: KeptEdit) => this.deliver(projectId, edit),
    create: async (title: string, brief: string): Promise<ExecuteResult> =>
      this.execute(newId(), { type: 'CreateProject', title, brief }, 0),
    undo: (projectId: string) => this.history(projectId, 'undo'),
    redo: (projectId: string) => this.history(projectId, 'redo'),
    /** Picks files or a folder and starts their import; null when the dialog was cancelled. */
    import: async (projectId: string, folder: boolean): Promise<string | null> => {
      const selectionToken = await this.call('choose_import', { projectId, folder }, maybeText);
      if (selectionToken === null) return null;
      return this.call('import_photos', { projectId, selectionToken }, c.nonEmpty);
    },
    importJob: (jobId: string) => this.call('get_import_job', { jobId }, c.importJob),
    cancelImport: (jobId: string) => this.call('cancel_import', { jobId }, none),
    retryImport: (jobId: string) => this.call('retry_import', { jobId }, c.nonEmpty),
    /** The relink's changes merge into the cached view they were made on; any other view is read again whole. */
    relink: async (projectId: string, photoId: string): Promise<ProjectView> => {
      await this.whole(projectId);
      const args = { projectId, photoId, expectedRevision: this.cachedRevision(projectId), reply: 'changes' };
      const r = await this.call('relink_photo', args, c.relinkReply);
      if (r.project) return this.remember(r.project);
      return (r.changes && this.merged(r.changes)) ?? (await this.projects.get(projectId));
    },
    applyPhotoChange: (projectId: string, photoId: string) => this.projectWrite('apply_photo_change', projectId, { photoId }, PHOTO_CHANGE_FAILED),
    repairPreviews: (projectId: string, photoIds: string[]) => this.call('repair_photo_previews', { projectId, photoIds }, c.list(inspection)),
    inspectPreview: (projectId: string, photoId: string) => this.call('inspect_photo_preview', { projectId, photoId }, inspection),
    auditPreviews: (projectId: string) => this.call('audit_photo_previews', { projectId }, obj),
    repairAllPreviews: (projectId: string) => this.call('repair_all_broken_previews', { projectId }, obj),
    recheckProjectEvidence: (projectId: string) => this.call('recheck_project_draft_evidence', { projectId }, obj),
    auditObservationVersions: (projectId: string) => this.call('audit_observation_pixel_versions', { projectId }, obj),
    backfillObservationVersions: (projectId: string) => this.call('backfill_observation_pixel_versions', { projectId }, obj),
    /** With `onProgress` the reading is heard as it goes: the sidecars found, read, and what they said. */
    sidecarProposals: (projectId: string, onProgress?: (scan: c.SidecarScan) => void) =>
      this.call('sidecar_proposals', { projectId, ...this.scanChannel(onProgress) }, c.list(c.sidecarProposal), SIDECAR_READ_FAILED),
    applySidecarJudgement: (projectId: string, photoId: string) =>
      this.projectWrite('apply_sidecar_judgement', projectId, { photoId }, SIDECAR_APPLY_FAILED),
    backfillSidecarJudgements: async (projectId: string, onProgress?: (scan: c.SidecarScan) => void) => {
      await this.whole(projectId);
      const args = { projectId, expectedRevision: this.cachedRevision(projectId), ...this.scanChannel(onProgress) };
      const r = await this.call('backfill_sidecar_judgements', args, c.sidecarBackfill, SIDECAR_APPLY_FAILED);
      return { applied: r.applied, skipped: r.skipped, project: this.remember(r.project) };
    },
    /**
     * With `follow` a long export tells how far it got (bytes written of about how many) and can be
     * stopped with `cancelExport(follow.exportId)`; a stopped export replies null and leaves no file.
     */
    export: (projectId: string, format: string, includePaths?: boolean, follow?: ExportFollow) => {
      const args: Record<string, unknown> = { projectId, format, includePaths: includePaths ?? null };
      if (follow) {
        args.exportId = follow.exportId;
        const onProgress = new this.shell.Channel();
        onProgress.onmessage = (m) => {
          const p = m as { written?: unknown; estimate?: unknown } | null;
          if (p && typeof p.written === 'number' && typeof p.estimate === 'number') follow.onProgress?.(p.written, p.estimate);
        };
        args.onProgress = onProgress;
      }
      return this.call('export_project', args, c.nullable(obj));
    },
    cancelExport: (exportId: string) => this.call('cancel_export', { exportId }, c.bool),
    /** About the bytes the export writes in the format (every form's: the JSON document's from its history), or null. */
    estimateExport: async (projectId: string, format: string): Promise<number | null> => {
      const r = await this.call('estimate_export', { projectId, format }, c.nullable(obj));
      return r && typeof r.bytes === 'number' ? r.bytes : null;
    },
    originalLoader: (projectId: string, photoId: string) => this.call('get_original_photo', { projectId, photoId }, obj),
    managedOriginalLoader: (projectId: string, photoId: string) =>
      this.call('get_display_managed_inspection', { projectId, photoId }, obj),
    colorManagedPreview: (projectId: string, photoId: string) => this.call('get_color_managed_preview', { projectId, photoId }, obj),
  };

  private cachedView(projectId: string): ProjectView {
    const view = this.views.get(projectId);
    if (!view) throw new ClientFailure('请先打开项目再编辑');
    return view;
  }

  private cachedRevision(projectId: string): number {
    return this.cachedView(projectId).revision;
  }

  /** The "onProgress" argument of a sidecar reading the caller follows; a message that does not read is not passed on. */
  private scanChannel(onProgress?: (scan: c.SidecarScan) => void): { onProgress?: unknown } {
    if (!onProgress) return {};
    const channel = new this.shell.Channel();
    channel.onmessage = (m) => {
      try {
        onProgress(c.sidecarScan(m, 'onProgress'));
      } catch {
        // a malformed message tells nothing
      }
    };
    return { onProgress: channel };
  }

  /** Project writes outside the formal pipeline that answer with the new view. */
  private async projectWrite(cmd: string, projectId: string, args: Record<string, unknown>, fallback?: string): Promise<ProjectView> {
    await this.whole(projectId);
    const expectedRevision = this.cachedRevision(projectId);
    return this.remember(await this.call(cmd, { projectId, ...args, expectedRevision }, c.project, fallback));
  }

  /**
   * A formal project edit, made on the cached revision unless one is given. A kept edit is sent
   * under its own ids, its revision written to the page's storage before it is sent.
   */
  private async execute(projectId: string, command: GuiCommand, expectedRevision?: number, kept?: KeptEdit): Promise<ExecuteResult> {
    // an edit is made on the whole view, so that its changes merge into it; when the view is whole
    // already the request goes at once, before the page draws what the key changed
    if (this.reading.has(projectId)) await this.whole(projectId);
    const expected = expectedRevision ?? this.cachedRevision(projectId);
    const id = newId();
    const request: GuiCommandRequest = kept
      ? this.edits.stamp(kept, expected)
      : {
        commandId: id,
        projectId,
        expectedProjectRevision: expected,
        causationId: id,
        idempotencyKey: id,
        command,
      };
    const archive = command.type === 'ArchiveProject';
    const reply = await this.sendTwice('execute_gui_command', { request, compact: true, ...(archive ? {} : { reply: 'changes' }) });
    let env: ReturnType<ReturnType<typeof c.envelope<c.CommandReceipt>>>;
    try {
      env = checked(c.envelope(c.commandReceipt), reply);
    } catch (mismatch) {
      throw toFailure(mismatch);
    }
    const receipt = env.data;
    if (!env.ok || !receipt || (!receipt.project && !receipt.changes)) {
      const e = env.error;
      const facts = e ? { code: e.code, message: e.message } : { message: '' };
      throw new ClientFailure(userSentence(facts), { code: e?.code, currentRevision: e?.currentRevision ?? undefined });
    }
    if (archive && receipt.project) {
      this.views.delete(projectId);
      return { receipt, view: this.display(receipt.project) };
    }
    // the changes merge into the cached view they were made on; any other view is read again whole
    const cached = this.views.get(projectId);
    const view = receipt.project
      ? cached && receipt.revision < cached.revision ? await this.projects.get(projectId) : this.remember(receipt.project)
      : (this.merged(receipt.changes!) ?? (await this.projects.get(projectId)));
    return { receipt: { ...receipt, project: receipt.project ?? view }, view };
  }

  /**
   * A kept edit sent until the core applies it or refuses it for a reason other than a moved
   * revision. One that was sent before goes first unchanged, so that the core answers it from its
   * stored receipt if it applied it. The core looks a request's ids up before its revision, so a
   * sending refused for a stale revision was certainly not applied: the edit sets a field, so it
   * means the same on the revision the core names, and is made there under the same ids (should an
   * earlier sending still land, the core applies only one of them). The revision may move again
   * meanwhile (an import brings a photo after another): each round takes the newest revision, at
   * most `KEPT_ROUNDS` rounds a call; past them the edit stays kept and the call fails, to be made
   * again later. A key the core reports spent by another request was spent by an earlier sending
   * of this edit: it landed. Without an answer (the call failed, the core has gone) the edit stays
   * kept.
   */
  /**
   * The kept photo edits of every project but `open` (whose workspace sends its own), sent once at
   * start: what a window closed before they were answered could not send. Each project is read
   * first, so that its edits go on its revision; a project that cannot be read keeps them.
   */
  async sendKeptElsewhere(storage: Storage, open: string | null): Promise<void> {
    for (const projectId of keptProjects(storage)) {
      if (projectId === open) continue;
      const kept = this.edits.pending(projectId).filter((e) => this.edits.claim(e));
      try {
        if (kept.length > 0) await this.projects.get(projectId);
        for (const edit of kept) await this.deliver(projectId, edit).catch(() => null);
      } catch {
        // not read: the edits stay kept for the project's workspace
      } finally {
        for (const edit of kept) this.edits.release(edit);
      }
    }
  }

  private async deliver(projectId: string, edit: KeptEdit): Promise<ProjectView> {
    for (let round = 0; ; round++) {
      try {
        const { view } = await this.execute(projectId, edit.command, edit.expectedProjectRevision ?? undefined, edit);
        this.edits.settle(edit);
        return view;
      } catch (reason) {
        const code = reason instanceof ClientFailure ? reason.code : undefined;
        if (code === undefined || code === 'CORE_GONE') throw reason;
        if (code === 'REVISION_CONFLICT') {
          if (round + 1 >= KEPT_ROUNDS) throw reason;
          const named = (reason as ClientFailure).currentRevision;
          edit.expectedProjectRevision = named ?? (await this.projects.get(projectId)).revision;
          if (round > 0) await pause(Math.min(200, 10 * round));
          continue;
        }
        this.edits.settle(edit);
        if (code === 'IDEMPOTENCY_CONFLICT') return this.projects.get(projectId);
        throw reason;
      }
    }
  }

  private async history(projectId: string, way: 'undo' | 'redo'): Promise<ExecuteResult> {
    const view = this.cachedView(projectId);
    const group = way === 'undo' ? view.history.undoGroupId : view.history.redoGroupId;
    if (!group) throw new ClientFailure(way === 'undo' ? '没有可撤销的操作' : '没有可重做的操作');
    const type = way === 'undo' ? 'UndoCommandGroup' : 'RedoCommandGroup';
    return this.execute(projectId, { type, transactionGroupId: group });
  }

  /** Formal edits, agent and memory requests: a call that failed without a code is sent once more, unchanged. */
  private async sendTwice(cmd: string, args: Record<string, unknown>, fallback = DEFAULT_FALLBACK): Promise<unknown> {
    try {
      return await this.shell.invoke(cmd, args);
    } catch (first) {
      if (!uncoded(first)) throw toFailure(first, fallback);
      try {
        return await this.shell.invoke(cmd, args);
      } catch (second) {
        throw toFailure(second, fallback);
      }
    }
  }

  /** The task id of an agent request's envelope, or its failure thrown. */
  private taskOfEnvelope(reply: unknown, fallback: string): string {
    let env;
    try {
      env = checked(c.envelope(taskData), reply);
    } catch (mismatch) {
      throw toFailure(mismatch, fallback);
    }
    if (!env.ok || !env.data) throw this.envelopeFailure(env.error, fallback);
    return env.data.taskId;
  }

  private envelopeFailure(error: unknown, fallback: string): ClientFailure {
    const e = error as { code?: unknown; message?: unknown } | null;
    const code = typeof e?.code === 'string' ? e.code : undefined;
    const message = typeof e?.message === 'string' ? e.message : '';
    return new ClientFailure(userSentence({ code, message }, fallback), { code });
  }

  // ---- editor versions ----

  readonly editorVersions = {
    list: (projectId: string) => this.call('list_editor_versions', { projectId }, objs),
    import: (projectId: string) => this.call('import_editor_results', { projectId }, none),
  };

  // ---- agent ----

  readonly agent = {
    /** Starts or steers a task; returns the task's id. */
    request: async (projectId: string, command: Record<string, unknown>): Promise<string> => {
      const fallback = '任务请求失败';
      const request = { requestId: newId(), projectId, command };
      const reply = await this.sendTwice('agent_request', { request }, fallback);
      return this.taskOfEnvelope(reply, fallback);
    },
    /** A failed task's goal delegated again in one step, with that task's selection and scope; returns the new task's id. */
    retry: async (projectId: string, taskId: string): Promise<string> => {
      const fallback = '任务请求失败';
      const reply = await this.sendTwice('retry_agent_task', { projectId, taskId, requestId: newId() }, fallback);
      return this.taskOfEnvelope(reply, fallback);
    },
    /** Whether a start command's task could finish within its limits, by the core's own estimate; nothing is written. */
    estimate: (projectId: string, command: Record<string, unknown>) =>
      this.call('estimate_agent_task', { request: { requestId: newId(), projectId, command } }, obj),
    query: (projectId: string) => this.call('get_agent_projection', { projectId }, obj),
    aiConfig: (projectId: string) => this.call('get_ai_config', { projectId }, obj),
    /** The "quality first" setting of this machine: on, a round may cost up to 100 minor units instead of 50. */
    qualityFirst: () => this.call('get_ai_quality_first', {}, obj),
    setQualityFirst: (enabled: boolean) => this.call('set_ai_quality_first', { enabled }, obj),
    setConsent: async (projectId: string, mode: string, provider: string | null, quota: number) => {
      if (mode !== 'deny' && (provider === null || !PROVIDER_ID.test(provider))) {
        throw new ClientFailure('服务授权标识缺失，请刷新模型配置');
      }
      const request = { requestId: newId(), projectId, mode, provider, quota };
      const reply = await this.call('set_privacy_consent', { request }, consent);
      if (reply.projectId !== projectId || reply.provider !== provider || reply.mode !== mode || reply.quota !== quota) {
        throw new ClientFailure('授权回执身份不匹配');
      }
      return reply;
    },
    /**
     * With `onFragment` the answer streams through a channel; the reply is the whole answer. A
     * caller that may have to look the reply up again (`chatJob`) chooses the request id.
     */
    chat: async (turns: { role: string; content: string }[], onFragment?: (text: string) => void, requestId: string = newId()): Promise<string> => {
      if (onFragment) {
        const onDelta = new this.shell.Channel();
        onDelta.onmessage = (m) => {
          if (typeof m === 'string') onFragment(m);
        };
        return this.call('agent_chat_stream', { turns, requestId, onDelta }, c.str);
      }
      return this.call('agent_chat', { turns, requestId }, c.str);
    },
    chatJob: (requestId: string) => this.call('agent_chat_job', { requestId }, obj),
    selectionRevisionContext: (projectId: string, draftId: string, offset?: number) =>
      this.call('selection_revision_context', { projectId, draftId, offset: offset ?? 0 }, c.nullable(selectionContextPage)),
    recheckEvidence: (projectId: string, draftId: string) => this.call('recheck_draft_evidence', { projectId, draftId }, obj),
    queryVisionResult: (projectId: string, taskId: string) => this.call('query_vision_result', { projectId, taskId }, obj),
  };

  // ---- memory ----

  readonly memory = {
    query: (projectId: string, query?: string) => this.call('get_memory_projection', { projectId, query: query ?? null }, memoryProjection),
    /** A screen that resends a request whose outcome it does not know passes its request id again. */
    request: async (projectId: string, command: Record<string, unknown>, requestId: string = newId()): Promise<Record<string, unknown>> => {
      const fallback = '记忆操作失败';
      const request = { requestId, projectId, command };
      const reply = await this.sendTwice('execute_memory_command', { request }, fallback);
      let env;
      try {
        env = checked(memoryReply, reply);
      } catch (mismatch) {
        throw toFailure(mismatch, fallback);
      }
      if (!env.ok || !env.data) throw this.envelopeFailure(env.error, fallback);
      const echoed = env.data.requestId;
      if ((env.requestId !== null && env.requestId !== request.requestId) || (echoed !== undefined && echoed !== request.requestId)) {
        throw new ClientFailure('记忆回执身份不匹配');
      }
      return env.data;
    },
    /** The receipt of a memory request, checked. */
    receipt: async (projectId: string, command: Record<string, unknown>, requestId?: string) => {
      const data = await this.memory.request(projectId, command, requestId);
      try {
        return checked(memoryReceipt, data);
      } catch (mismatch) {
        throw toFailure(mismatch, '记忆操作失败');
      }
    },
    cloudAuthorMemories: (projectId: string) => this.call('cloud_author_memories', { projectId }, anyJson),
  };

  // ---- canvas ----

  readonly canvas = {
    listBoards: async (projectId: string) => {
      const boards = await this.call('canvas_list_boards', { projectId }, c.list(c.board));
      for (const b of boards) this.canvasOutbox.see(b.id, b.revision);
      return boards;
    },
    getSnapshot: async (projectId: string, boardId: string) => {
      const snap = await this.call('canvas_snapshot', { projectId, boardId }, snapshot);
      this.canvasOutbox.see(boardId, snap.board.revision);
      return snap;
    },
    /** A new board: its "CreateBoard" command is made on revision 0 under a new board id. */
    create: (projectId: string, action: Record<string, unknown>) =>
      this.outboxCall(() => this.canvasOutbox.execute(projectId, newId(), [action], 0)),
    edit: (projectId: string, boardId: string, actions: Record<string, unknown>[]) =>
      this.outboxCall(() => this.canvasOutbox.execute(projectId, boardId, actions)),
    revertMerge: (projectId: string, boardId: string, action: Record<string, unknown>) =>
      this.outboxCall(() => this.canvasOutbox.execute(projectId, boardId, [action])),
    confirmPending: (projectId: string, boardId: string) => this.outboxCall(() => this.canvasOutbox.confirm(projectId, boardId)),
    /** The command of a board refused for a newer revision, sent again as a new one on the board as it is now. */
    retryRefused: (projectId: string, boardId: string) => this.outboxCall(() => this.canvasOutbox.retryRefused(projectId, boardId)),
    /**
     * The canvas commands of a project stored by an earlier page and never answered (the core had
     * gone), sent again as stored; each ends answered, kept for "确认上次操作", or refused and kept
     * to be offered on its board.
     */
    resendStored: (projectId: string, storage: Storage) =>
      Promise.all(
        storedTargets(storage, this.storage, CANVAS_AREA.keyPrefix, projectId).map(async (boardId) => {
          const receipt = await this.canvasOutbox.confirm(projectId, boardId).catch(() => null);
          // a screen that read the board meanwhile may show it without them: it reads it again
          for (const watch of this.resentWatchers) watch(boardId);
          return receipt;
        }),
      ),
    /**
     * Calls `watch` with each board whose stored commands `resendStored` sent and saw settled
     * (answered, kept for "确认上次操作", or refused and kept); answers the way to stop.
     */
    onResent: (watch: (boardId: string) => void) => {
      this.resentWatchers.add(watch);
      return () => {
        this.resentWatchers.delete(watch);
      };
    },
    photoTile: (projectId: string, assetId: string, level: number, x: number, y: number) =>
      this.call('canvas_photo_tile', { projectId, assetId, level, x, y }, obj),
    /** A draft beside its source; the source's revision is remembered for the review's commands. */
    compareDraft: async (projectId: string, boardId: string) => {
      const cmp = await this.call('canvas_comparison', { projectId, boardId }, rv.canvasComparison);
      this.canvasOutbox.see(cmp.draft.id, cmp.draft.revision);
      if (cmp.sourceBoardId !== null && cmp.currentSourceRevision !== null) this.canvasOutbox.see(cmp.sourceBoardId, cmp.currentSourceRevision);
      return cmp;
    },
    simulateMerge: (projectId: string, selection: object) =>
      this.call('canvas_simulate_merge', { projectId, selection }, rv.mergeSimulation),
    editorialHistory: (projectId: string, boardId: string, before?: number) =>
      this.call('canvas_editorial_history', { projectId, boardId, before: before ?? null }, rv.historyPage),
    simulateRevert: async (projectId: string, boardId: string, commandId: string) => {
      const sim = await this.call('canvas_simulate_revert', { projectId, boardId, commandId }, rv.revertSimulation);
      this.canvasOutbox.see(boardId, sim.targetRevision);
      return sim;
    },
    editorialDiscussion: (projectId: string, draftId: string, revision: number, offset?: number, cursor?: number) =>
      this.call('canvas_editorial_discussion', { projectId, draftId, revision, offset: offset ?? null, cursor: cursor ?? null }, rv.editorialDiscussion),
    editorialRevisionContext: (projectId: string, draftId: string, offset?: number) =>
      this.call('canvas_editorial_revision_context', { projectId, draftId, offset: offset ?? null }, c.nullable(rv.revisionContextPage)),
  };

  /** Outbox failures are already sentences; anything unexpected still becomes one. */
  private async outboxCall<T>(run: () => Promise<T>): Promise<T> {
    try {
      return await run();
    } catch (reason) {
      throw toFailure(reason);
    }
  }

  // ---- publications ----

  readonly publications = {
    list: (projectId: string) => this.call('pub_list', { projectId }, objs),
    pages: (projectId: string, publicationId: string) => this.call('pub_pages', { projectId, publicationId }, objs),
    document: (projectId: string, publicationId: string) => this.call('pub_layout', { projectId, publicationId }, obj),
    versions: (projectId: string, publicationId: string, before?: number) =>
      this.call('pub_versions', { projectId, publicationId, before: before ?? null }, objs),
    version: (projectId: string, publicationId: string, versionId: string) =>
      this.call('pub_version', { projectId, publicationId, versionId }, obj),
    preflight: (projectId: string, publicationId: string, minPpi?: number) =>
      this.call('pub_preflight', { projectId, publicationId, minPpi: minPpi ?? null }, obj),
    exportWorklist: (projectId: string, publicationId: string) =>
      this.call('pub_export', { projectId, publicationId }, c.nullable(obj)),
    review: (projectId: string, publicationId: string) => this.call('pub_review', { projectId, publicationId }, publicationReviewPage),
    addReview: (projectId: string, publicationId: string, body: string) =>
      this.call('pub_review_write', { projectId, publicationId, request: { action: 'add', data: { body } } }, publicationReviewPage),
    resolveReview: (projectId: string, publicationId: string, threadId: string, resolved: boolean) =>
      this.call('pub_review_write', { projectId, publicationId, request: { action: 'resolve', data: { thread_id: threadId, resolved } } }, publicationReviewPage),
    /** A new publication: its first command is made on revision 0. */
    create: (projectId: string, action: Record<string, unknown>) =>
      this.outboxCall(() => this.publicationOutbox.execute(projectId, newId(), [action], 0)),
    edit: (projectId: string, publicationId: string, actions: Record<string, unknown>[]) =>
      this.outboxCall(() => this.publicationOutbox.execute(projectId, publicationId, actions)),
    confirmPending: (projectId: string, publicationId: string) =>
      this.outboxCall(() => this.publicationOutbox.confirm(projectId, publicationId)),
  };

  // ---- proposals ----

  readonly proposals = {
    query: async (projectId: string) => (await this.call('get_proposals', { projectId }, proposalList)).proposals,
    execute: (envelope: Record<string, unknown>) => this.call('execute_v2_command', { envelope, principal: 'local-owner' }, obj),
  };

  // ---- cloud sign-in, sharing, billing ----

  readonly cloud = {
    status: () => this.call('cloud_login_status', {}, c.cloudStatus),
    open: () => this.call('cloud_login_open', {}, none),
    cancel: () => this.call('cloud_login_cancel', {}, none),
    logout: () => this.call('cloud_login_logout', {}, c.bool),
    updateProfile: (displayName?: string, avatarUrl?: string) =>
      this.call('cloud_login_profile', { displayName: displayName ?? null, avatarUrl: avatarUrl ?? null }, c.cloudStatus),
  };

  readonly sharing = {
    status: (projectId: string) => this.call('get_sharing_status', { projectId }, obj),
    share: (request: Record<string, unknown>) => this.call('share_project', { request }, obj),
    openSharedReview: (projectId: string) => this.call('open_shared_review', { projectId }, none),
    authorMemories: (projectId: string) => this.call('cloud_author_memories', { projectId }, c.list(anyJson)),
  };

  /** The model provider's API key in the keyring; the replies never carry the key. */
  readonly apiKey = {
    store: (key: string) => this.call('store_api_key', { key }, c.record({ ok: c.bool, keySource: c.nullable(c.str) })),
    remove: () => this.call('delete_api_key', {}, c.record({ ok: c.bool, keySource: c.nullable(c.str) })),
  };

  readonly billing = {
    catalog: () => this.call('billing_catalog', {}, anyJson),
    overview: () => this.call('billing_overview', {}, anyJson),
    checkout: (priceId: string) => this.call('billing_checkout', { priceId, requestId: newId() }, none),
    manage: () => this.call('billing_manage', {}, none),
    cancelCheckout: () => this.call('billing_cancel_checkout', {}, none),
    statsOverview: () => this.call('cloud_stats_overview', {}, anyJson),
  };

  // ---- shell ----

  readonly shellCommands = {
    diagnostics: () => this.call('get_diagnostics', {}, obj),
    openProductLink: (link: unknown) => this.call('open_product_link', { link }, none),
    /** Relabels the status menu; its failure only warns on the console. */
    setNativeMenuLocale: async (locale: string): Promise<void> => {
      try {
        await this.shell.invoke('set_native_menu_locale', { locale });
      } catch {
        console.warn('Unable to update the native menu language');
      }
    },
  };
}

