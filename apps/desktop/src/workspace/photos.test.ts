import { describe, expect, it } from 'vitest';
import { Client } from '../api/client';
import { FakeShell, MemoryStore, photo, project } from '../testing/fakes';
import { counts, dropInSequence, frameLabel, moveInSequence, photosInView } from './photos';

async function view() {
  const shell = new FakeShell().on('get_project', () =>
    project('p', 3, {
      photos: [
        photo('a', 1, { status: 'keep', rating: 4, name: 'Snow_field.jpg' }),
        photo('b', 2, { status: 'reject', note: 'Blurred fox' }),
        photo('c', 3, { status: 'keep', bookMark: 'spread' }),
        photo('d', 12, { isMissing: true }),
      ],
      sequence: ['c', 'a'],
    }),
  );
  return new Client(shell, new MemoryStore()).projects.get('p');
}

describe('photos in a view', () => {
  it.each([
    ['grid', 'all', '', ['a', 'b', 'c', 'd']],
    ['grid', 'keep', '', ['a', 'c']],
    ['grid', 'reject', '', ['b']],
    ['grid', 'undecided', '', ['d']],
    ['grid', 'rated', '', ['a']],
    ['grid', 'marked', '', ['c']],
    ['grid', 'missing', '', ['d']],
    ['grid', 'all', 'snow', ['a']],
    ['grid', 'all', 'FOX', ['b']],
    ['grid', 'all', '#12', ['d']],
    ['grid', 'keep', 'fox', []],
    ['sequence', 'reject', 'fox', ['c', 'a']],
  ] as const)('%s view, filter %s, search %j', async (v, filter, search, ids) => {
    expect(photosInView(await view(), v, filter, search).map((p) => p.id)).toEqual(ids);
  });

  it('counts every filter', async () => {
    expect(counts(await view())).toEqual({ all: 4, keep: 2, undecided: 1, reject: 1, rated: 1, marked: 1, missing: 1 });
  });
});

describe('sequence edits', () => {
  it.each([
    [['a', 'b', 'c'], 'b', -1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'b', 1, ['a', 'c', 'b']],
    [['a', 'b', 'c'], 'a', -1, null],
    [['a', 'b', 'c'], 'c', 1, null],
    [['a', 'b', 'c'], 'z', 1, null],
  ])('moves %j %s by %i', (seq, id, step, out) => {
    expect(moveInSequence(seq, id, step)).toEqual(out);
  });

  it('drops a card where another stands', () => {
    expect(dropInSequence(['a', 'b', 'c', 'd'], 'a', 'c')).toEqual(['b', 'c', 'a', 'd']);
    expect(dropInSequence(['a', 'b', 'c', 'd'], 'd', 'a')).toEqual(['d', 'a', 'b', 'c']);
    expect(dropInSequence(['a', 'b'], 'a', 'a')).toBeNull();
  });

  it('writes frame numbers with at least two digits', () => {
    expect([frameLabel(7), frameLabel(123)]).toEqual(['FRAME 07', 'FRAME 123']);
  });
});
