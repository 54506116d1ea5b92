// What restoring or comparing sequence versions changes, worked out from the project view alone.
import type { DecisionEvent, SequenceVersion } from '../api/check';

type State = SequenceVersion['photos'][number];

/** A version or the current state: an ordered sequence and the photos' decision states. */
export interface SequenceState {
  label: string;
  photoIds: string[];
  photos: State[];
}

interface ProjectLike {
  sequence: string[];
  photos: { id: string; status: State['status']; rating: number; note: string; bookMark: State['bookMark'] }[];
}

export function currentState(project: ProjectLike, label: string): SequenceState {
  return {
    label,
    photoIds: project.sequence,
    photos: project.photos.map((p) => ({ photoId: p.id, status: p.status, rating: p.rating, note: p.note, bookMark: p.bookMark })),
  };
}

export interface Moved {
  id: string;
  from: number;
  to: number;
}

/**
 * Which of `order` (distinct numbers) stay: the indexes of one longest increasing run of them,
 * found in n log n; every other entry is out of order against it.
 */
function longestIncreasing(order: number[]): Set<number> {
  const tails: number[] = []; // tails[k]: index in `order` of the smallest end of a run of length k + 1
  const before = new Array<number>(order.length).fill(-1);
  order.forEach((v, i) => {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order[tails[mid]] < v) lo = mid + 1;
      else hi = mid;
    }
    before[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  });
  const kept = new Set<number>();
  for (let i = tails.length > 0 ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) kept.add(i);
  return kept;
}

/**
 * Added, removed and moved photos from `from` to `to`. A photo counts as moved only when its
 * order against the other photos of both changed: a photo added or removed shifts the places of
 * those after it without moving them, and of photos whose order changed the fewest that explain
 * it are named (one photo dragged from the end to the front is one move, not every photo it passed).
 */
function diffSequences(from: string[], to: string[]) {
  const fromSet = new Set(from);
  const toSet = new Set(to);
  const fromPos = new Map(from.map((id, i) => [id, i]));
  const common = to.map((id, i) => ({ id, at: i, was: fromPos.get(id) })).filter((c): c is { id: string; at: number; was: number } => c.was !== undefined);
  const inOrder = longestIncreasing(common.map((c) => c.was));
  const moved: Moved[] = common.filter((_, k) => !inOrder.has(k)).map((c) => ({ id: c.id, from: c.was + 1, to: c.at + 1 }));
  return { added: to.filter((id) => !fromSet.has(id)), removed: from.filter((id) => !toSet.has(id)), moved };
}

export interface RestorePreview {
  added: string[];
  removed: string[];
  moved: string[];
  stateChanges: string[];
}

/** What restoring `version` would change in the current state. */
export function restorePreview(version: SequenceState, current: SequenceState): RestorePreview {
  const d = diffSequences(current.photoIds, version.photoIds);
  const now = new Map(current.photos.map((s) => [s.photoId, s]));
  const stateChanges = version.photos
    .filter((s) => {
      const c = now.get(s.photoId);
      return c !== undefined && (c.status !== s.status || c.rating !== s.rating || c.note !== s.note);
    })
    .map((s) => s.photoId);
  return { added: d.added, removed: d.removed, moved: d.moved.map((m) => m.id), stateChanges };
}

export interface JudgementChange {
  id: string;
  parts: ({ kind: 'status'; from: State['status']; to: State['status'] } | { kind: 'rating'; from: number; to: number } | { kind: 'note' })[];
}

export interface VersionComparison {
  added: string[];
  removed: string[];
  moved: Moved[];
  changes: JudgementChange[];
}

/** How B differs from the base A. */
export function compareVersions(a: SequenceState, b: SequenceState): VersionComparison {
  const d = diffSequences(a.photoIds, b.photoIds);
  const base = new Map(a.photos.map((s) => [s.photoId, s]));
  const changes: JudgementChange[] = [];
  for (const s of b.photos) {
    const old = base.get(s.photoId);
    if (!old) continue;
    const parts: JudgementChange['parts'] = [];
    if (old.status !== s.status) parts.push({ kind: 'status', from: old.status, to: s.status });
    if (old.rating !== s.rating) parts.push({ kind: 'rating', from: old.rating, to: s.rating });
    if (old.note !== s.note) parts.push({ kind: 'note' });
    if (parts.length > 0) changes.push({ id: s.photoId, parts });
  }
  return { ...d, changes };
}

export type ActorFilter = 'all' | 'user' | 'system' | 'agent';

export const isAgentEvent = (e: DecisionEvent) => e.kind.startsWith('draft_');

/** The history as shown: filtered by actor, type and a version's creation time, newest first. */
export function filterHistory(
  events: DecisionEvent[],
  filter: { actor: ActorFilter; kind: string | null; since: string | null },
): DecisionEvent[] {
  return events
    .filter((e) => {
      if (filter.actor === 'agent' ? !isAgentEvent(e) : filter.actor !== 'all' && e.actor !== filter.actor) return false;
      if (filter.kind !== null && e.kind !== filter.kind) return false;
      return filter.since === null || e.at >= filter.since;
    })
    .sort((x, y) => (x.at < y.at ? 1 : x.at > y.at ? -1 : 0));
}

/** Every event type present, in first-seen order. */
export const eventKinds = (events: DecisionEvent[]) => [...new Set(events.map((e) => e.kind))];
