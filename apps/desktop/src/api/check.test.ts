import { describe, expect, it } from 'vitest';
import { photo, project } from '../testing/fakes';
import * as c from './check';
import { ReplyMismatch } from './errors';

const mismatch = (check: c.Check<unknown>, value: unknown) => {
  try {
    c.checked(check, value);
  } catch (e) {
    return e as ReplyMismatch;
  }
  throw new Error('the check passed');
};

describe('reply checks', () => {
  it('names the place of a failure at any depth, as if every path had been written', () => {
    const base = project('p', 3, { photos: [photo('p1', 1), photo('p2', 2), photo('p3', 3)] }) as Record<string, unknown>;
    const photos = base.photos as Record<string, unknown>[];
    const cases: [string, Record<string, unknown>, string, string][] = [
      ['a member of the third photo', { ...base, photos: [photos[0], photos[1], { ...photos[2], rating: 6 }] }, '$.photos[2].rating', 'integer 0–5'],
      ['a photo that is not an object', { ...base, photos: [photos[0], 'p2', photos[2]] }, '$.photos[1]', 'object'],
      ['a list that is not a list', { ...base, sequence: 'p1' }, '$.sequence', 'list'],
      ['a nested record', { ...base, history: { ...(base.history as object), undoCount: -1 } }, '$.history.undoCount', 'integer ≥ 0'],
      ['a missing top-level member', { ...base, title: undefined }, '$.title', 'text'],
    ];
    for (const [what, value, path, expected] of cases) {
      const e = mismatch(c.project, value);
      expect(e, what).toBeInstanceOf(ReplyMismatch);
      expect([e.path, e.expected], what).toEqual([path, expected]);
    }
  });

  it('names the first failing place when several fail, and a list inside a list', () => {
    const twice = c.list(c.list(c.int));
    expect(mismatch(twice, [[1, 2], [3, 'x'], ['y']]).path).toBe('$[1][1]');
    const bad = project('p', 3, { photos: [photo('p1', 1, { status: 'maybe' }), photo('p2', 2, { width: 'wide' })] });
    expect(mismatch(c.project, bad).path).toBe('$.photos[0].status');
  });

  it('answers the checked records, dropping members the record does not name', () => {
    const value = { ...(project('p', 3) as Record<string, unknown>), extra: true };
    const out = c.checked(c.project, value) as Record<string, unknown>;
    expect(out.extra).toBeUndefined();
    expect(out).toEqual(Object.fromEntries(Object.entries(value).filter(([k]) => k !== 'extra')));
  });

  it('reads what history events changed: values of the four members, or no changes and a batch count', () => {
    const reply = [
      { eventId: 'e1', changes: [{ photoId: 'a', member: 'rating', before: 4, after: 0 }, { photoId: 'a', member: 'bookMark', before: null, after: 'spread' }], photoCount: null },
      { eventId: 'e2', changes: null, photoCount: 3 },
    ];
    expect(c.checked(c.list(c.eventChanges), reply)).toEqual(reply);
    const cases: [string, unknown, string][] = [
      ['another member', [{ ...reply[0], changes: [{ photoId: 'a', member: 'sequence', before: 1, after: 2 }] }], '$[0].changes[0].member'],
      ['a value that is an object', [{ ...reply[0], changes: [{ photoId: 'a', member: 'note', before: {}, after: '' }] }], '$[0].changes[0].before'],
      ['a negative count', [{ ...reply[1], photoCount: -1 }], '$[0].photoCount'],
    ];
    for (const [name, value, path] of cases) expect(mismatch(c.list(c.eventChanges), value).path, name).toBe(path);
  });
});
