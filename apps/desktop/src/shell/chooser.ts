// What the page's own chooser decides, apart from drawing: where a path leads, what a folder is
// asked for, and what a dialog is answered with.
import type { DialogRequest, FolderEntry, ListingQuery } from './pageDialogs';

export interface Crumb {
  label: string;
  path: string;
}

/** The breadcrumbs of an absolute path, the root first. */
export function crumbs(path: string): Crumb[] {
  const out: Crumb[] = [{ label: '/', path: '/' }];
  let at = '';
  for (const part of path.split('/').filter((p) => p !== '')) {
    at += `/${part}`;
    out.push({ label: part, path: at });
  }
  return out;
}

export const joinPath = (folder: string, name: string) => (folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);

/** A typed location: an absolute path as it is, else one under the folder shown. The core resolves `..`. */
export function typedPath(text: string, current: string): string {
  const t = text.trim();
  return t.startsWith('/') ? t : joinPath(current, t);
}

/**
 * The path field's text once a listing arrives: the listed folder, unless the field was typed into
 * after that listing was asked for (a slow start listing must not undo a path being typed).
 */
export function pathAfterListing(typedNow: string, typedWhenAsked: string, listed: string): string {
  return typedNow === typedWhenAsked ? listed : typedNow;
}

/**
 * The listing a dialog asks for: the files its filters allow; every file in a folder dialog, where
 * they are shown (not picked) so the folder's content can be seen.
 */
export function listingQuery(request: DialogRequest, path: string | undefined, hidden: boolean, offset = 0): ListingQuery {
  const extensions = request.kind === 'folder' ? [] : [...new Set(request.filters.flatMap((f) => f.extensions))];
  return { ...(path === undefined ? {} : { path }), offset, hidden, extensions };
}

/** The core's titles of its choosers (its own fixed texts), shown in the chosen language. */
export const IMPORT_TITLE = '选择照片，原文件只读引用';
/** The import's title when it picks a folder: the core names photos in both modes, the page names the folder. */
export const IMPORT_FOLDER_TITLE = '选择文件夹，原文件只读引用';
export const CHOOSER_TITLES = [
  IMPORT_TITLE,
  IMPORT_FOLDER_TITLE,
  '重新定位原图（必须为同一文件）',
  '导出编辑快照（选择新的文件名）',
  '选择导出的父文件夹（将在其中新建文件夹）',
  '导出作品清单（选择新的文件名）',
];

/** The heading of a chooser: its own title, but a folder pick of an import names the folder. */
export const chooserTitle = (request: Pick<DialogRequest, 'kind' | 'title'>) =>
  request.kind === 'folder' && request.title === IMPORT_TITLE ? IMPORT_FOLDER_TITLE : request.title;

/** The core's sentences for a folder it cannot list, shown in the chosen language. */
export const FOLDER_SENTENCES = ['这个文件夹不存在。', '这个位置不是文件夹。', '没有权限读取这个文件夹。', '这个文件夹的名称无法显示。'];

export const NAME_MISSING = '请输入文件名。';
export const NAME_LEAVES_FOLDER = '文件名不能包含“/”。';
/** A save name already in the folder: nothing the chooser saves for replaces a file. */
export const NAME_TAKEN = '“{name}”已存在，导出不会替换已有文件。请换一个文件名。';

/** Why a save name cannot be taken, or null when it can. */
export function saveNameProblem(name: string): string | null {
  const n = name.trim();
  if (n === '' || n === '.' || n === '..') return NAME_MISSING;
  if (n.includes('/') || n.includes('\0')) return NAME_LEAVES_FOLDER;
  return null;
}

/**
 * The name a save dialog answers for the typed one: trimmed, and with the extension of the dialog's
 * first filter when it has no extension of its own ("snapshot" → "snapshot.json").
 */
export function savedName(request: Pick<DialogRequest, 'filters'>, typed: string): string {
  const name = typed.trim();
  const extension = request.filters[0]?.extensions[0];
  if (!extension || /.\.[^.]+$/.test(name)) return name;
  return `${name}.${extension}`;
}

/**
 * The dialog's answer, or null while nothing can be answered: the folder shown for a folder dialog;
 * the picked files (one unless several may be picked); the save name in the folder shown.
 */
export function answerItems(request: DialogRequest, folder: string, picked: string[], saveName: string): string[] | null {
  if (request.kind === 'folder') return [folder];
  if (request.kind === 'save') return saveNameProblem(saveName) === null ? [joinPath(folder, savedName(request, saveName))] : null;
  if (picked.length === 0) return null;
  return (request.multiple ? picked : picked.slice(0, 1)).map((name) => joinPath(folder, name));
}

/** The picked names after a click on a file: toggled when several may be picked, else only it. */
export function togglePick(picked: string[], name: string, multiple: boolean): string[] {
  if (!multiple) return [name];
  return picked.includes(name) ? picked.filter((n) => n !== name) : [...picked, name];
}

/** A save name that is a file listed in the folder shown: saved over only once confirmed, as a system chooser asks. */
export const replacesListed = (entries: FolderEntry[], saveName: string) => entries.some((e) => e.kind === 'file' && e.name === saveName.trim());

/** A save name the folder shown already holds (as a file of the listing): the chooser marks it as it is typed. */
export const saveNameTaken = (request: Pick<DialogRequest, 'filters'>, entries: FolderEntry[], typed: string) =>
  saveNameProblem(typed) === null && replacesListed(entries, savedName(request, typed));

/**
 * The name a save dialog proposes in the folder shown: the core's own name while the folder holds
 * nothing of that name, else the same name numbered ("list.csv" → "list-2.csv") with the first
 * number free among the listed files and folders.
 */
export function freeSaveName(proposed: string, entries: FolderEntry[]): string {
  const listed = new Set(entries.map((e) => e.name));
  if (!listed.has(proposed)) return proposed;
  const dot = proposed.lastIndexOf('.');
  const [stem, extension] = dot > 0 ? [proposed.slice(0, dot), proposed.slice(dot)] : [proposed, ''];
  // one of the first listed.size + 1 numbers is free
  for (let n = 2; n <= listed.size + 2; n++) {
    const name = `${stem}-${n}${extension}`;
    if (!listed.has(name)) return name;
  }
  return proposed;
}
