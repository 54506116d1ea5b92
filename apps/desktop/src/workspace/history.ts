// The history as a photographer reads it: what each entry changed, read from the edit states the
// full project view keeps beside each event; the photos of one import as one entry.
import type { DecisionEvent } from '../api/check';

/** One photo's editable state as an edit state lists it. */
interface Decision {
  photoId: string;
  status: string;
  rating: number;
  note: string;
  bookMark: string | null;
}

/** What one photo's change was: the member and the values before and after. */
export interface PhotoChange {
  photoId: string;
  member: 'status' | 'rating' | 'note' | 'bookMark';
  before: string | number | null;
  after: string | number | null;
}

/** One line of the history: an event, or the photos one import brought in. */
export type HistoryEntry =
  | { kind: 'event'; event: DecisionEvent; changes: PhotoChange[] | null; applied: number | null }
  | { kind: 'import'; id: string; at: string; photoIds: string[] };

const decisionsOf = (text: string | null): Map<string, Decision> | null => {
  if (text === null) return null;
  try {
    const state = JSON.parse(text) as { photos?: unknown };
    if (!Array.isArray(state.photos)) return null;
    return new Map((state.photos as Decision[]).filter((d) => d && typeof d.photoId === 'string').map((d) => [d.photoId, d]));
  } catch {
    return null;
  }
};

const MEMBERS = ['status', 'rating', 'note', 'bookMark'] as const;

/** The photos' changes between two edit states, in the order of the later one; null when either is unreadable. */
export function changesBetween(previous: string | null, next: string | null): PhotoChange[] | null {
  const before = decisionsOf(previous);
  const after = decisionsOf(next);
  if (!before || !after) return null;
  const out: PhotoChange[] = [];
  for (const [id, now] of after) {
    const was = before.get(id);
    if (!was) continue;
    for (const member of MEMBERS) {
      if ((was[member] ?? null) !== (now[member] ?? null)) out.push({ photoId: id, member, before: was[member] ?? null, after: now[member] ?? null });
    }
  }
  return out;
}

/** The count a batch of sidecar judgements applied, from its recorded outcome. */
function appliedCount(e: DecisionEvent): number | null {
  if (e.kind !== 'sidecar_apply' || e.nextJson === null) return null;
  try {
    const n = (JSON.parse(e.nextJson) as { applied?: unknown }).applied;
    return typeof n === 'number' ? n : null;
  } catch {
    return null;
  }
}

/**
 * The history's lines, newest first, from events already filtered and sorted newest first: the
 * import events that follow one another (with no other event between them) as one entry.
 */
export function historyEntries(events: DecisionEvent[]): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  for (const e of events) {
    const last = out[out.length - 1];
    if (e.kind === 'import') {
      if (last?.kind === 'import') {
        if (e.photoId) last.photoIds.push(e.photoId);
        last.at = e.at;
      } else {
        out.push({ kind: 'import', id: e.id, at: e.at, photoIds: e.photoId ? [e.photoId] : [] });
      }
      continue;
    }
    out.push({ kind: 'event', event: e, changes: changesBetween(e.previousJson, e.nextJson), applied: appliedCount(e) });
  }
  for (const entry of out) if (entry.kind === 'import') entry.photoIds.reverse();
  return out;
}

/** The sentence of a status ("keep" → "保留"). */
export const STATUS_WORDS: Readonly<Record<string, string>> = { keep: '保留', reject: '淘汰', undecided: '待定' };
export const STARS = '{count} 星';
export const NO_STARS = '无评分';
export const NO_MARK = '无标记';
export const NOTE_CHANGED = '备注已改';
export const NOTE_CLEARED = '备注已清除';
export const PHOTOS = '{count} 张照片';
export const IMPORTED = '导入 {count} 张照片';

/** A value of a member as read, in Chinese (the caller translates). */
export function valueWords(member: PhotoChange['member'], value: string | number | null): string {
  if (member === 'status') return STATUS_WORDS[String(value)] ?? String(value);
  if (member === 'rating') return typeof value === 'number' && value > 0 ? STARS : NO_STARS;
  if (member === 'bookMark') return value === 'spread' ? '跨页大图' : value === 'full' ? '整页图' : value ? String(value) : NO_MARK;
  return value === '' || value === null ? NOTE_CLEARED : NOTE_CHANGED;
}

/** Photos × events beyond which the full history (an edit state per event) is not read. */
export const FULL_HISTORY_LIMIT = 200_000;
