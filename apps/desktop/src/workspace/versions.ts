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

function diffSequences(from: string[], to: string[]) {
  const fromSet = new Set(from);
  const toSet = new Set(to);
  const fromPos = new Map(from.map((id, i) => [id, i]));
  const moved: Moved[] = [];
  to.forEach((id, i) => {
    const was = fromPos.get(id);
    if (was !== undefined && was !== i) moved.push({ id, from: was + 1, to: i + 1 });
  });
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
