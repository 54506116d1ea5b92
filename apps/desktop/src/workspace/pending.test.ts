import { describe, expect, it } from 'vitest';
import type { PhotoView } from '../api/client';
import type { KeptCommand } from '../api/editOutbox';
import { photo } from '../testing/fakes';
import { makeTranslate } from '../i18n/dictionaries';
import { HeldAnswers, markPending, noPending, savingLabel, settlePending, withMark, withPending } from './pending';

const view = (id: string, i: number) => ({ ...photo(id, i), thumbSrc: '', previewSrc: '' }) as PhotoView;

describe('unanswered ratings and decisions', () => {
  const photos = [view('a', 1), view('b', 2), view('c', 3)];

  it('shows a change on its photos only, keeping every other photo object as it is', () => {
    const pending = markPending(noPending, ['b'], { rating: 4 }, 1);
    const shown = photos.map((p) => withPending(p, pending));
    expect(shown.map((p) => p.rating)).toEqual([0, 4, 0]);
    expect(shown[0]).toBe(photos[0]);
    expect(shown[2]).toBe(photos[2]);
    expect(photos[1].rating).toBe(0);
    // the same mark gives the same object again, so its tile is not drawn again for nothing
    expect(withPending(photos[1], pending)).toBe(shown[1]);
    expect(withPending(photos[1], noPending)).toBe(photos[1]);
  });

  it('lays a later edit over an earlier one and keeps it when the earlier one is answered', () => {
    let pending = markPending(noPending, ['a', 'b'], { rating: 2 }, 1);
    pending = markPending(pending, ['b'], { status: 'keep' }, 2);
    pending = markPending(pending, ['b'], { rating: 5 }, 3);
    expect([withPending(photos[1], pending).rating, withPending(photos[1], pending).status]).toEqual([5, 'keep']);
    pending = settlePending(pending, ['a', 'b'], 1);
    expect([...pending.keys()]).toEqual(['b']);
    expect(withPending(photos[1], pending).rating).toBe(5);
    // edit 2's answer finds b marked by edit 3 and leaves it; edit 3's answer clears it
    expect(settlePending(pending, ['b'], 2)).toBe(pending);
    expect(settlePending(pending, ['b'], 3).size).toBe(0);
  });

  it('keeps the mark of every photo an edit does not touch, so the grid draws again only the tiles it touches', () => {
    const one = markPending(noPending, ['a'], { rating: 2 }, 1);
    const two = markPending(one, ['b'], { status: 'keep' }, 2);
    expect(two.get('a')).toBe(one.get('a'));
    expect(settlePending(two, ['b'], 2).get('a')).toBe(one.get('a'));
    // a tile handed its own mark shows what the whole map shows, the same object for the same mark
    expect(withMark(photos[0], two.get('a'))).toBe(withPending(photos[0], one));
    expect(withMark(photos[1], two.get('b'))).toEqual({ ...photos[1], status: 'keep' });
    expect(withMark(photos[2], two.get('c'))).toBe(photos[2]);
  });

  it('shows the photo as the view has it again once its edit is answered or failed', () => {
    const pending = settlePending(markPending(noPending, ['c'], { status: 'reject' }, 7), ['c'], 7);
    expect(withPending(photos[2], pending)).toBe(photos[2]);
  });
});

describe('what the status bar says it is saving', () => {
  const names = new Map([['a', 'IMG_0001.jpg'], ['b', 'IMG_0002.jpg']]);
  it.each([
    [{ type: 'SetPhotoDecision', photoIds: ['a'], status: 'reject' }, '正在保存：淘汰 · IMG_0001.jpg'],
    [{ type: 'SetPhotoDecision', photoIds: ['a', 'b', 'c'], status: 'keep' }, '正在保存：保留 · IMG_0001.jpg 等 2 张'],
    [{ type: 'SetPhotoRating', photoIds: ['b'], rating: 3 }, '正在保存：3 星 · IMG_0002.jpg'],
    [{ type: 'SetPhotoRating', photoIds: ['b'], rating: 0 }, '正在保存：无评分 · IMG_0002.jpg'],
    [{ type: 'SetPhotoBookMark', photoId: 'a', mark: 'spread' }, '正在保存：册页标记 · IMG_0001.jpg'],
    [{ type: 'SetPhotoBookMark', photoId: 'z', mark: null }, '正在保存：取消册页标记 · z'],
  ] as const)('names %j', (command, text) => {
    expect(savingLabel(command as never, (id) => names.get(id), makeTranslate('zh'))).toBe(text);
  });

  it('names a photo not read yet by the name it had when the edit was typed', () => {
    const command: KeptCommand = { type: 'SetPhotoDecision', photoIds: ['z'], status: 'reject' };
    expect(savingLabel(command, (id) => names.get(id), makeTranslate('zh'), 'IMG_2999.jpg')).toBe('正在保存：淘汰 · IMG_2999.jpg');
    // the project's own name wins once it is read
    expect(savingLabel({ type: 'SetPhotoDecision', photoIds: ['a'], status: 'reject' }, (id) => names.get(id), makeTranslate('zh'), 'old.jpg')).toBe('正在保存：淘汰 · IMG_0001.jpg');
  });
});

describe('the answers held behind queued edits', () => {
  type View = { revision: number; name: string };
  const setUp = (read: View | undefined = undefined) => {
    const log: string[] = [];
    const held = new HeldAnswers<View>((v) => log.push(`draw ${v.name}`), () => read);
    const settle = (name: string) => () => log.push(`settle ${name}`);
    return { log, held, settle };
  };

  it('draws an answer with no edit behind it at once, and holds the others for the last one', () => {
    const { log, held, settle } = setUp();
    held.answer({ revision: 2, name: 'a' }, settle('a'), true);
    expect(log).toEqual(['draw a', 'settle a']);
    log.length = 0;
    held.answer({ revision: 3, name: 'b' }, settle('b'), false);
    held.answer({ revision: 4, name: 'c' }, settle('c'), false);
    expect(log).toEqual([]);
    expect(held.holding).toBe(true);
    held.answer({ revision: 5, name: 'd' }, settle('d'), true);
    // the newest view once, then every held edit's marks
    expect(log).toEqual(['draw d', 'settle b', 'settle c', 'settle d']);
    expect(held.holding).toBe(false);
  });

  it.each([
    ['a view read since that is later', { revision: 9, name: 'read' }, 'draw read'],
    ['one of the same revision', { revision: 4, name: 'read' }, 'draw read'],
    ['an older one', { revision: 3, name: 'read' }, 'draw held'],
    ['none', undefined, 'draw held'],
  ] as const)('drains with %s', (_what, read, drawn) => {
    const { log, held, settle } = setUp(read);
    held.answer({ revision: 4, name: 'held' }, settle('x'), false);
    held.drain();
    expect(log).toEqual([drawn, 'settle x']);
    held.drain();
    expect(log).toEqual([drawn, 'settle x']);
  });
});
