// The history as a photographer reads it: what each entry changed, as the core reads it from the
// edit states kept beside each event (asked for the entries in view only); the photos of one
// import as one entry.
import type { DecisionEvent, EventChanges } from '../api/check';
import type { ProjectView } from '../api/client';
import { fill } from '../i18n/dictionaries';

/** What one photo's change was: the member and the values before and after. */
export type PhotoChange = NonNullable<EventChanges['changes']>[number];

/** What the core read of one event: its photos' changes (null without edit states) and, for a batch, its count. */
export interface EventDetail {
  changes: PhotoChange[] | null;
  photoCount: number | null;
}

/** One line of the history: an event (with what it changed, once read), or the photos one import brought in. */
export type HistoryEntry =
  | { kind: 'event'; event: DecisionEvent; changes: PhotoChange[] | null; applied: number | null }
  | { kind: 'import'; id: string; at: string; photoIds: string[] };

/**
 * The history's lines, newest first, from events already filtered and sorted newest first: the
 * import events that follow one another (with no other event between them) as one entry; each
 * other event with what `details` holds of it.
 */
export function historyEntries(events: DecisionEvent[], details: ReadonlyMap<string, EventDetail> = new Map()): HistoryEntry[] {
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
    const detail = details.get(e.id);
    out.push({ kind: 'event', event: e, changes: detail?.changes ?? null, applied: detail?.photoCount ?? null });
  }
  for (const entry of out) if (entry.kind === 'import') entry.photoIds.reverse();
  return out;
}

/** Events the core reads at once for the history. */
export const DETAIL_BATCH = 100;
/** How long the entries coming into view are gathered before they are asked for. */
export const DETAIL_GATHER_MS = 100;

/**
 * What the history's events changed, asked of the core for the entries in view: `want` gathers the
 * ids of entries that came into view, and after `DETAIL_GATHER_MS` those not yet read or asked are
 * read in batches of `DETAIL_BATCH`; `changed` is told when answers arrived, `failed` when a read
 * failed (its ids may be asked again). Events never change, so what was read stays.
 */
export class EventDetails {
  private readonly known = new Map<string, EventDetail>();
  private readonly asked = new Set<string>();
  private gathered = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private live = true;

  constructor(
    private readonly read: (eventIds: string[]) => Promise<EventChanges[]>,
    private readonly changed: () => void,
    private readonly failed: (reason: unknown) => void,
  ) {}

  /** What was read so far, by event id. */
  get details(): ReadonlyMap<string, EventDetail> {
    return this.known;
  }

  want(eventIds: Iterable<string>): void {
    for (const id of eventIds) if (!this.known.has(id) && !this.asked.has(id)) this.gathered.add(id);
    if (this.gathered.size === 0 || this.timer !== null || !this.live) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const ids = [...this.gathered].filter((id) => !this.known.has(id) && !this.asked.has(id));
      this.gathered = new Set();
      for (let i = 0; i < ids.length; i += DETAIL_BATCH) this.ask(ids.slice(i, i + DETAIL_BATCH));
    }, DETAIL_GATHER_MS);
  }

  /** Asks and tells again after `stop`. */
  start(): void {
    this.live = true;
  }

  /** Nothing is asked or told any more (the dialog closed). */
  stop(): void {
    this.live = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private ask(ids: string[]): void {
    for (const id of ids) this.asked.add(id);
    this.read(ids).then(
      (reply) => {
        for (const r of reply) this.known.set(r.eventId, { changes: r.changes, photoCount: r.photoCount });
        for (const id of ids) this.asked.delete(id);
        if (this.live) this.changed();
      },
      (e) => {
        for (const id of ids) this.asked.delete(id);
        if (this.live) this.failed(e);
      },
    );
  }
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

/** The other change of a batch whose photos did not all get the same value. */
export const OTHER_CHANGE = '其他更改';

/**
 * What `changes` were, in the words of `sentence` (the translator): the new value (the old one
 * before it for an undo or a redo, when all photos had it), by photo when one photo changed, else
 * with the count of photos. A batch that gave its photos one value (1,000 photos rated 3 stars,
 * from whatever stars each had) names that value.
 */
export function changeText(changes: PhotoChange[], both: boolean, sentence: (zh: string) => string, nameOf: (photoId: string) => string): string {
  if (changes.length === 0) return '';
  const value = (c: PhotoChange, v: string | number | null) => fill(sentence(valueWords(c.member, v)), { count: Number(v) });
  const photos = new Set(changes.map((c) => c.photoId));
  const first = changes[0];
  const sameAfter = changes.every((c) => c.member === first.member && c.after === first.after);
  const sameBefore = sameAfter && changes.every((c) => c.before === first.before);
  const what = both && sameBefore ? `${value(first, first.before)} → ${value(first, first.after)}` : value(first, first.after);
  if (photos.size === 1 && changes.length > 1) return ` · ${changes.map((c) => (both ? `${value(c, c.before)} → ${value(c, c.after)}` : value(c, c.after))).join('，')} · ${nameOf(first.photoId)}`;
  if (photos.size === 1) return ` · ${what} · ${nameOf(first.photoId)}`;
  return ` · ${sameAfter ? what : sentence(OTHER_CHANGE)} · ${fill(sentence(PHOTOS), { count: photos.size })}`;
}

/** The name of the member a change is of, as the history names its event type. */
export const MEMBER_WORDS: Readonly<Record<PhotoChange['member'], string>> = { status: '选片状态', rating: '评分', bookMark: '册页标记', note: '照片备注' };

/**
 * Whether an undo or redo that led from `before` to `after` changed nothing the photographer
 * edits: the project's title, brief and tags, each photo's decision, rating, book mark and note,
 * the sequence and its saved versions. False when either view is still being read whole.
 */
export function changedNothing(before: ProjectView, after: ProjectView): boolean {
  if (before.loading || after.loading) return false;
  if (before.title !== after.title || before.brief !== after.brief || before.tags.join('\n') !== after.tags.join('\n')) return false;
  if (before.sequence.join('\n') !== after.sequence.join('\n')) return false;
  if (before.versions.map((v) => v.id).join('\n') !== after.versions.map((v) => v.id).join('\n')) return false;
  if (before.photos.length !== after.photos.length) return false;
  const was = new Map(before.photos.map((p) => [p.id, p]));
  return after.photos.every((p) => {
    const old = was.get(p.id);
    return !!old && old.status === p.status && old.rating === p.rating && old.bookMark === p.bookMark && old.note === p.note;
  });
}
