// Reply checks: every reply is compared with the record the operation expects (members, types,
// allowed values, lengths) before anything of it is shown. A mismatch throws `ReplyMismatch`.
import { ReplyMismatch } from './errors';

export type Check<T> = (value: unknown, path: string) => T;

function fail(path: string, expected: string): never {
  throw new ReplyMismatch(path || '$', expected);
}

export const str: Check<string> = (v, p) => (typeof v === 'string' ? v : fail(p, 'text'));
export const nonEmpty: Check<string> = (v, p) => (typeof v === 'string' && v.length > 0 ? v : fail(p, 'non-empty text'));
export const bool: Check<boolean> = (v, p) => (typeof v === 'boolean' ? v : fail(p, 'boolean'));
export const int: Check<number> = (v, p) => (typeof v === 'number' && Number.isInteger(v) ? v : fail(p, 'integer'));
export const unsigned: Check<number> = (v, p) => (int(v, p) >= 0 ? (v as number) : fail(p, 'integer ≥ 0'));
export const anyValue: Check<unknown> = (v) => v;
export const nullValue: Check<null> = (v, p) => (v === null ? null : fail(p, 'null'));

export function range(lo: number, hi: number): Check<number> {
  return (v, p) => {
    const n = int(v, p);
    return n >= lo && n <= hi ? n : fail(p, `integer ${lo}–${hi}`);
  };
}

export function oneOf<const T extends string>(...values: T[]): Check<T> {
  return (v, p) => (typeof v === 'string' && (values as string[]).includes(v) ? (v as T) : fail(p, values.join('|')));
}

export function pattern(re: RegExp, what: string): Check<string> {
  return (v, p) => (typeof v === 'string' && re.test(v) ? v : fail(p, what));
}

/** Absent optionals arrive as null; a missing member is accepted as absent too. */
export function nullable<T>(inner: Check<T>): Check<T | null> {
  return (v, p) => (v === null || v === undefined ? null : inner(v, p));
}

// A reply of ten thousand photos has some two hundred thousand values: writing the path of each
// costs more than checking it. Lists and records therefore check their members under the `UNNAMED`
// path and, only when that fails, check again with every path written out, so the failure names
// its place. Checks are pure, so the second run fails where the first did.
const UNNAMED = '\u0000';

export function list<T>(inner: Check<T>): Check<T[]> {
  const each = (v: unknown[], p: string | null) => {
    const out: T[] = new Array(v.length);
    for (let i = 0; i < v.length; i++) out[i] = inner(v[i], p === null ? UNNAMED : `${p}[${i}]`);
    return out;
  };
  return (v, p) => {
    if (!Array.isArray(v)) return fail(p, 'list');
    if (p === UNNAMED) return each(v, null);
    try {
      return each(v, null);
    } catch (first) {
      each(v, p);
      throw first;
    }
  };
}

export const object: Check<Record<string, unknown>> = (v, p) =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : fail(p, 'object');

type Shape = Record<string, Check<unknown>>;
type FromShape<S extends Shape> = { [K in keyof S]: ReturnType<S[K]> };

/** An object with at least these members; further members are dropped. */
export function record<S extends Shape>(shape: S): Check<FromShape<S>> {
  const keys = Object.keys(shape);
  const checks = keys.map((key) => shape[key]);
  const read = (o: Record<string, unknown>, p: string | null) => {
    const out: Record<string, unknown> = {};
    for (let i = 0; i < keys.length; i++) out[keys[i]] = checks[i](o[keys[i]], p === null ? UNNAMED : `${p}.${keys[i]}`);
    return out as FromShape<S>;
  };
  return (v, p) => {
    const o = object(v, p);
    if (p === UNNAMED) return read(o, null);
    try {
      return read(o, null);
    } catch (first) {
      read(o, p);
      throw first;
    }
  };
}

/** Runs a check from the root of a reply. */
export function checked<T>(check: Check<T>, value: unknown): T {
  return check(value, '$');
}

// ---- project records ----

const sha256 = pattern(/^[0-9a-f]{64}$/, 'SHA-256 text');
const photoStatus = oneOf('undecided', 'keep', 'reject');
const rating = range(0, 5);
const bookMark = nullable(oneOf('spread', 'full'));

export const photo = record({
  id: nonEmpty,
  index: int,
  name: str,
  originalPath: str,
  thumbnailPath: str,
  previewPath: str,
  contentSha256: sha256,
  width: int,
  height: int,
  fileSize: int,
  status: photoStatus,
  note: str,
  rating,
  bookMark,
  isMissing: bool,
});

export const decisionState = record({ photoId: nonEmpty, status: photoStatus, rating, note: str, bookMark });

export const decisionEvent = record({
  id: nonEmpty,
  photoId: nullable(str),
  actor: oneOf('user', 'system'),
  kind: str,
  previousJson: nullable(str),
  nextJson: nullable(str),
  reason: nullable(str),
  contextJson: str,
  at: str,
});

/** What one history event changed in its photos' decisions, as the core read it from the event's edit states. */
const changedValue: Check<string | number | null> = (v, p) =>
  v === null || typeof v === 'string' || typeof v === 'number' ? v : fail(p, 'text, number or null');
export const eventChanges = record({
  eventId: nonEmpty,
  changes: nullable(
    list(record({ photoId: nonEmpty, member: oneOf('status', 'rating', 'note', 'bookMark'), before: changedValue, after: changedValue })),
  ),
  photoCount: nullable(unsigned),
});
export type EventChanges = ReturnType<typeof eventChanges>;

export const historyState = record({
  undoGroupId: nullable(nonEmpty),
  redoGroupId: nullable(nonEmpty),
  undoCount: unsigned,
  redoCount: unsigned,
});

export const sequenceVersion = record({
  id: nonEmpty,
  label: str,
  basedOnRevision: int,
  createdAt: str,
  photoIds: list(str),
  photos: list(decisionState),
});

/** The members a project view and a project summary share, in their order. */
const projectHead = {
  id: nonEmpty,
  archived: bool,
  title: str,
  brief: str,
  revision: unsigned,
  updatedAt: str,
  tags: list(str),
};

export const project = record({
  ...projectHead,
  photos: list(photo),
  sequence: list(nonEmpty),
  events: list(decisionEvent),
  history: historyState,
  versions: list(sequenceVersion),
});

export type Photo = ReturnType<typeof photo>;
export type Project = ReturnType<typeof project>;
export type DecisionEvent = ReturnType<typeof decisionEvent>;
export type SequenceVersion = ReturnType<typeof sequenceVersion>;

/**
 * A window of a project's compact view ("get_project_window"): the first one carries the view
 * without its photos and events, and the grid's counts per filter; each one the photos (grid
 * order) and events (newest first) from `offset`.
 */
export const projectWindow = record({
  revision: unsigned,
  photoCount: unsigned,
  eventCount: unsigned,
  offset: unsigned,
  project: nullable(project),
  counts: nullable(record({ all: unsigned, keep: unsigned, undecided: unsigned, reject: unsigned, rated: unsigned, marked: unsigned, missing: unsigned })),
  photos: list(photo),
  events: list(decisionEvent),
});
export type ProjectWindow = ReturnType<typeof projectWindow>;

/** What one command changed in the compact view at `baseRevision`; lists absent are unchanged. */
export const projectChanges = record({
  projectId: nonEmpty,
  baseRevision: unsigned,
  revision: unsigned,
  photoCount: unsigned,
  archived: bool,
  title: str,
  brief: str,
  updatedAt: str,
  tags: list(str),
  history: historyState,
  photos: list(photo),
  events: list(decisionEvent),
  sequence: nullable(list(nonEmpty)),
  versions: nullable(list(sequenceVersion)),
});
export type ProjectChanges = ReturnType<typeof projectChanges>;

/** What the project browser shows of a project ("list_projects" with "reply": "summary"). */
export const projectSummary = record({
  ...projectHead,
  photoCount: unsigned,
  keptCount: unsigned,
  sequenceCount: unsigned,
  covers: list(record({ id: nonEmpty, thumbnailPath: str })),
});
export type ProjectSummary = ReturnType<typeof projectSummary>;

/** The relink's reply with "reply": "changes": its changes, or the whole compact view when they are not known. */
export const relinkReply = record({
  project: nullable(project),
  changes: nullable(projectChanges),
});

export const commandReceipt = record({
  requestId: nonEmpty,
  revision: unsigned,
  changed: bool,
  transactionGroupId: nullable(str),
  project: nullable(project),
  changes: nullable(projectChanges),
});
export type CommandReceipt = ReturnType<typeof commandReceipt>;

export const envelopeError = record({
  code: str,
  message: str,
  retryable: bool,
  currentRevision: nullable(int),
});

/** The reply envelope of the formal commands; `data` is checked by the caller's record. */
export function envelope<T>(data: Check<T>) {
  return record({
    ok: bool,
    data: nullable(data),
    error: nullable(envelopeError),
    revision: nullable(int),
    requestId: str,
  });
}

export const importFailure = record({ path: str, code: str, message: str });
export const photoChange = record({
  photoId: nonEmpty,
  path: str,
  filename: str,
  previousSha256: str,
  incomingSha256: str,
  previousWidth: int,
  previousHeight: int,
  previousSize: int,
  incomingWidth: int,
  incomingHeight: int,
  incomingSize: int,
});
export const importJob = record({
  jobId: nonEmpty,
  projectId: nonEmpty,
  status: oneOf('running', 'completed', 'cancelled'),
  completed: unsigned,
  total: unsigned,
  imported: unsigned,
  skipped: unsigned,
  changes: list(photoChange),
  failures: list(importFailure),
});
export type ImportJob = ReturnType<typeof importJob>;

/** A judgement found in the XMP sidecar of a photo, beside its local decision. */
export const sidecarProposal = record({
  photoId: nonEmpty,
  filename: str,
  sidecarPath: str,
  sidecarRating: nullable(rating),
  localRating: rating,
  appliesRating: bool,
  sidecarPick: nullable(bool),
  localStatus: photoStatus,
  appliesStatus: bool,
  colorLabel: nullable(range(0, 8)),
  ambiguousRating: bool,
  batchSafe: bool,
});
export type SidecarProposal = ReturnType<typeof sidecarProposal>;
export const sidecarBackfill = record({ applied: unsigned, skipped: unsigned, project });
/**
 * A reading of the sidecars as the core tells it while it reads: the sidecars found beside the
 * originals and read so far, and of those read, the ones that gave a proposal, agreed with the
 * local decision, stated only a reject (a rating of -1, never adopted) or stated nothing usable.
 */
export const sidecarScan = record({ found: unsigned, read: unsigned, proposed: unsigned, agreeing: unsigned, rejected: unsigned, silent: unsigned });
export type SidecarScan = ReturnType<typeof sidecarScan>;

export const tagsReply = record({ ok: bool, tags: list(str) });

// ---- records of the canvas and publication pipelines that the outbox relies on ----

const receiptMembers = {
  commandId: nonEmpty,
  projectId: nonEmpty,
  baseRevision: unsigned,
  revision: unsigned,
  changed: bool,
  results: list(anyValue),
};
export type TargetReceipt = FromShape<typeof receiptMembers> & Record<string, unknown>;

/** The receipt of a canvas (`boardId`) or publication (`publicationId`) command. */
function targetReceipt(targetKey: string): Check<TargetReceipt> {
  const members = record(receiptMembers);
  return (v, p) => ({ ...members(v, p), [targetKey]: nonEmpty(object(v, p)[targetKey], `${p}.${targetKey}`) });
}
export const canvasReceipt = targetReceipt('boardId');
export const publicationReceipt = targetReceipt('publicationId');

export const board = record({
  id: nonEmpty,
  project_id: nonEmpty,
  title: str,
  state: oneOf('draft', 'official', 'frozen'),
  owning_task_id: nullable(str),
  revision: unsigned,
  created_at: str,
  updated_at: str,
});
export type Board = ReturnType<typeof board>;

/** The signed-in cloud account; `avatar` is a data URL of the cached image, never a network address. */
export const cloudUser = record({ id: nonEmpty, email: str, name: str, avatar: nullable(str) });
export const cloudStatus = record({
  authenticated: bool,
  waiting: bool,
  origin: str,
  user: nullable(cloudUser),
  error: nullable(str),
});
export type CloudStatus = ReturnType<typeof cloudStatus>;
