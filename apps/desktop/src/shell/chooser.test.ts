import { describe, expect, it } from 'vitest';
import type { DialogRequest } from './pageDialogs';
import {
  answerItems,
  chooserTitle,
  crumbs,
  freeSaveName,
  listingQuery,
  pathAfterListing,
  replacesListed,
  saveNameProblem,
  saveNameTaken,
  togglePick,
  typedPath,
} from './chooser';
import { makeTranslate } from '../i18n/dictionaries';

const request = (over: Partial<DialogRequest>): DialogRequest => ({ id: 1, kind: 'openFiles', title: '', filters: [], defaultName: null, multiple: false, ...over });

describe('the page chooser', () => {
  it('breaks a path into crumbs and resolves typed locations against the folder shown', () => {
    expect(crumbs('/')).toEqual([{ label: '/', path: '/' }]);
    expect(crumbs('/home/ann/图片/')).toEqual([
      { label: '/', path: '/' },
      { label: 'home', path: '/home' },
      { label: 'ann', path: '/home/ann' },
      { label: '图片', path: '/home/ann/图片' },
    ]);
    expect(typedPath(' /srv/photos ', '/home')).toBe('/srv/photos');
    expect(typedPath('../x', '/home/ann')).toBe('/home/ann/../x');
    expect(typedPath('a', '/')).toBe('/a');
  });

  it('keeps a path typed while a listing was on its way, else shows the folder listed', () => {
    const cases: [string, string, string, string][] = [
      // typed now, typed when asked, listed, shown
      ['', '', '/home/ann', '/home/ann'],
      ['/home/ann', '/home/ann', '/home/ann/图片', '/home/ann/图片'],
      ['/srv/exports', '', '/home/ann', '/srv/exports'],
      ['/srv/ex', '/home/ann', '/home/ann', '/srv/ex'],
    ];
    for (const [now, asked, listed, shown] of cases) expect(pathAfterListing(now, asked, listed)).toBe(shown);
  });

  it('heads a folder pick of an import with a folder, every other chooser with its own title, in the chosen language', () => {
    const en = makeTranslate('en');
    expect(chooserTitle({ kind: 'folder', title: '选择照片，原文件只读引用' })).toBe('选择文件夹，原文件只读引用');
    expect(chooserTitle({ kind: 'openFiles', title: '选择照片，原文件只读引用' })).toBe('选择照片，原文件只读引用');
    expect(chooserTitle({ kind: 'folder', title: '选择导出的父文件夹（将在其中新建文件夹）' })).toBe('选择导出的父文件夹（将在其中新建文件夹）');
    expect(en.sentence(chooserTitle({ kind: 'folder', title: '选择照片，原文件只读引用' }))).toBe('Choose a folder; the originals are referenced read-only');
  });

  it('asks for every file in a folder dialog, else for the files of every filter', () => {
    const photos = request({ filters: [{ name: '照片', extensions: ['jpg', 'png'] }, { name: 'more', extensions: ['png', 'tif'] }] });
    expect(listingQuery(photos, undefined, false)).toEqual({ offset: 0, hidden: false, extensions: ['jpg', 'png', 'tif'] });
    expect(listingQuery(request({ kind: 'folder', filters: photos.filters }), '/p', true, 500)).toEqual({ path: '/p', offset: 500, hidden: true, extensions: [] });
  });

  it.each([
    ['folder dialog: the folder shown', request({ kind: 'folder' }), ['a.jpg'], '', ['/p']],
    ['one file only where one may be picked', request({ kind: 'openFile' }), ['a.jpg', 'b.jpg'], '', ['/p/a.jpg']],
    ['several where several may be', request({ multiple: true }), ['a.jpg', 'b.jpg'], '', ['/p/a.jpg', '/p/b.jpg']],
    ['nothing picked yet', request({ multiple: true }), [], '', null],
    ['a save name in the folder shown', request({ kind: 'save' }), [], ' list.csv ', ['/p/list.csv']],
    ['a save name that would leave the folder', request({ kind: 'save' }), [], '../list.csv', null],
    ['an empty save name', request({ kind: 'save' }), [], '  ', null],
    ['a save name without an extension gets the filter extension', request({ kind: 'save', filters: [{ name: '导出文件', extensions: ['json'] }] }), [], ' snapshot ', ['/p/snapshot.json']],
    ['a save name with its own extension keeps it', request({ kind: 'save', filters: [{ name: '导出文件', extensions: ['html'] }] }), [], 'print.v2.htm', ['/p/print.v2.htm']],
    ['a dot file name is no extension', request({ kind: 'save', filters: [{ name: '导出文件', extensions: ['csv'] }] }), [], '.list', ['/p/.list.csv']],
  ])('answers %s', (_what, r, picked, name, expected) => {
    expect(answerItems(r, '/p', picked, name)).toEqual(expected);
  });

  it('names what is wrong with a save name, and toggles picks only where several may be picked', () => {
    expect(saveNameProblem('..')).toBe('请输入文件名。');
    expect(saveNameProblem('a/b.csv')).toBe('文件名不能包含“/”。');
    expect(saveNameProblem('清单.csv')).toBeNull();
    expect(togglePick(['a'], 'b', true)).toEqual(['a', 'b']);
    expect(togglePick(['a', 'b'], 'a', true)).toEqual(['b']);
    expect(togglePick(['a'], 'b', false)).toEqual(['b']);
    const listed = [{ name: 'old.csv', kind: 'file' as const, size: 1, modified: 1 }, { name: 'dir.csv', kind: 'folder' as const, size: null, modified: 1 }];
    expect([' old.csv', 'dir.csv', 'new.csv'].map((n) => replacesListed(listed, n))).toEqual([true, false, false]);
  });

  const entry = (name: string, kind: 'file' | 'folder' = 'file') => ({ name, kind, size: kind === 'file' ? 1 : null, modified: 1 });
  it.each([
    ['a free name as it is', 'corvalen-p.html', ['other.html'], 'corvalen-p.html'],
    ['a taken name numbered', 'corvalen-p.html', ['corvalen-p.html'], 'corvalen-p-2.html'],
    ['past every number taken', 'corvalen-p.html', ['corvalen-p.html', 'corvalen-p-2.html', 'corvalen-p-3.html'], 'corvalen-p-4.html'],
    ['a gap taken first', 'list.csv', ['list.csv', 'list-3.csv'], 'list-2.csv'],
    ['a folder of that name is taken too', 'list.csv', [], 'list-2.csv', ['list.csv']],
    ['a name without an extension', 'notes', ['notes'], 'notes-2'],
    ['a dot file', '.list', ['.list'], '.list-2'],
  ])('proposes %s', (_what, proposed, files, expected, folders: string[] = []) => {
    expect(freeSaveName(proposed, [...folders.map((n) => entry(n, 'folder')), ...files.map((n) => entry(n))])).toBe(expected);
  });

  it('marks a save name the folder holds as it is typed, with the extension it is saved under', () => {
    const csv = { filters: [{ name: '导出文件', extensions: ['csv'] }] };
    const listed = [entry('old.csv'), entry('dir.csv', 'folder')];
    expect(['old', ' old.csv ', 'old.csv.csv', 'dir', 'new', '', '../old.csv'].map((n) => saveNameTaken(csv, listed, n))).toEqual([
      true, true, false, false, false, false, false,
    ]);
  });
});
