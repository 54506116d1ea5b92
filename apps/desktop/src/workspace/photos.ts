// Which photos a view shows, and the edits of the sequence that the workspace makes.
import type { PhotoView } from '../api/client';
import type { Filter } from './state';
import type { Translate } from '../i18n/dictionaries';

export const FILTERS: readonly Filter[] = ['all', 'keep', 'undecided', 'reject', 'rated', 'marked', 'missing'];

export function matchesFilter(p: PhotoView, filter: Filter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'keep':
    case 'reject':
    case 'undecided':
      return p.status === filter;
    case 'rated':
      return p.rating > 0;
    case 'marked':
      return p.bookMark !== null;
    case 'missing':
      return p.isMissing;
  }
}

/** Search matches the file name, the note or the frame number, ignoring case. */
export function matchesSearch(p: PhotoView, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === '') return true;
  return p.name.toLowerCase().includes(q) || p.note.toLowerCase().includes(q) || String(p.index) === q.replace(/^#/, '');
}

/** The sequence with `id` moved by `step` places, or null when it cannot move. */
export function moveInSequence(sequence: string[], id: string, step: number): string[] | null {
  const from = sequence.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= sequence.length) return null;
  const next = [...sequence];
  next.splice(from, 1);
  next.splice(to, 0, id);
  return next;
}

/** The sequence with `id` placed where `targetId` stands. */
export function dropInSequence(sequence: string[], id: string, targetId: string): string[] | null {
  if (id === targetId) return null;
  const from = sequence.indexOf(id);
  const to = sequence.indexOf(targetId);
  if (from < 0 || to < 0) return null;
  return moveInSequence(sequence, id, to - from);
}

/** The most photos one command takes; the core refuses a longer selection. */
export const SELECTION_LIMIT = 1000;

/** A photo's frame number in the chosen language, with at least two digits. */
export function frameLabel(index: number, t: Translate): string {
  return t('photo.frame', { n: String(index).padStart(2, '0') });
}
