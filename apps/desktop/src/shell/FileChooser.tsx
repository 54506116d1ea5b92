import { type MutableRefObject, useCallback, useEffect, useRef, useState } from 'react';
import { fill } from '../i18n/dictionaries';
import type { Locale } from '../i18n/locale';
import { fileSize } from '../i18n/sizes';
import { localTime } from '../i18n/time';
import type { DialogRequest, FolderEntry, PageDialogs } from './pageDialogs';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import {
  NAME_TAKEN,
  answerItems,
  chooserTitle,
  crumbs,
  freeSaveName,
  listingQuery,
  pathAfterListing,
  saveNameProblem,
  saveNameTaken,
  savedName,
  togglePick,
  typedPath,
} from './chooser';

const size = (bytes: number | null) => (bytes === null ? '' : fileSize(bytes));
// in the chosen language, never the browser's own default form
const time = (ms: number | null, locale: Locale) => (ms === null ? '' : localTime(new Date(ms).toISOString(), locale));

/**
 * Shows each dialog a command opens when there is no system chooser, one at a time in the order
 * they opened, and closes it once it has its answer.
 */
export function FileChooserHost(props: { dialogs: PageDialogs }) {
  const [open, setOpen] = useState<DialogRequest[]>([]);
  const cancel = useRef<(() => void) | null>(null);
  // Escape cancels the chooser shown and nothing under it: the host mounts before any other dialog
  // and listens on the window's capture phase, so it comes first and stops the key there.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !cancel.current) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      cancel.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  useEffect(
    () =>
      props.dialogs.watch(
        (r) => setOpen((o) => (o.some((x) => x.id === r.id) ? o : [...o, r])),
        (id) => setOpen((o) => o.filter((x) => x.id !== id)),
      ),
    [props.dialogs],
  );
  const shown = open[0];
  const done = useCallback((id: number) => setOpen((o) => o.filter((x) => x.id !== id)), []);
  return shown ? <FileChooser key={shown.id} request={shown} dialogs={props.dialogs} onDone={done} cancel={cancel} /> : null;
}

function FileChooser(props: {
  request: DialogRequest;
  dialogs: PageDialogs;
  onDone: (id: number) => void;
  cancel: MutableRefObject<(() => void) | null>;
}) {
  const { request, dialogs } = props;
  const { t, locale } = useApp();
  const s = t.sentence;
  const [folder, setFolder] = useState<string | null>(null);
  const [entries, setEntries] = useState<FolderEntry[]>([]);
  const [next, setNext] = useState<number | null>(null);
  const [hidden, setHidden] = useState(false);
  const [typed, setTyped] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [saveName, setSaveName] = useState(request.defaultName ?? '');
  // The proposed name follows the folder shown (numbered while it is taken there) until the user names one.
  const named = useRef(false);
  const name = useCallback((text: string) => {
    named.current = true;
    setSaveName(text);
  }, []);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const answering = useRef(false);

  // Only the latest listing asked for is shown, whatever order the answers come in.
  const latest = useRef(0);
  // The path field's text as the page last set or the user last typed it, read when a listing lands.
  const typedRef = useRef('');
  typedRef.current = typed;
  const load = useCallback(
    async (path: string | undefined, offset = 0, showHidden = hidden) => {
      const asked = ++latest.current;
      const typedWhenAsked = typedRef.current;
      setLoading(true);
      try {
        const listing = await dialogs.list(listingQuery(request, path, showHidden, offset));
        if (asked !== latest.current) return;
        setFolder(listing.path);
        setTyped(pathAfterListing(typedRef.current, typedWhenAsked, listing.path));
        setEntries((e) => (offset === 0 ? listing.entries : [...e, ...listing.entries]));
        setNext(listing.next);
        if (offset === 0) setPicked([]);
        setError(null);
      } catch (e) {
        if (asked === latest.current) setError(describeFailure(e, t));
      } finally {
        if (asked === latest.current) setLoading(false);
      }
    },
    [dialogs, request, hidden, t],
  );

  useEffect(() => {
    if (request.kind === 'save' && request.defaultName && !named.current) setSaveName(freeSaveName(request.defaultName, entries));
  }, [request, entries]);

  // The start folder once; later loads follow the user.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void load(undefined);
  }, [load]);

  const answer = useCallback(
    async (items: string[] | null) => {
      if (answering.current) return;
      answering.current = true;
      try {
        await dialogs.answer(request.id, items);
        props.onDone(request.id);
      } catch (e) {
        answering.current = false;
        setError(describeFailure(e, t));
      }
    },
    [dialogs, request.id, props, t],
  );

  useEffect(() => {
    const cancel = props.cancel;
    cancel.current = () => void answer(null);
    return () => {
      cancel.current = null;
    };
  }, [answer, props.cancel]);

  // an export never replaces a file: a name the folder holds is marked as it is typed, and not answered
  const taken = request.kind === 'save' && saveNameTaken(request, entries, saveName);
  const items = folder === null || taken ? null : answerItems(request, folder, picked, saveName);
  const saveProblem = request.kind === 'save' ? saveNameProblem(saveName) : null;
  const confirm = request.kind === 'save' ? t('common.save') : request.kind === 'folder' ? s('选择此文件夹') : s('打开');


  const click = (entry: FolderEntry) => {
    if (!folder) return;
    if (entry.kind === 'folder') void load(typedPath(entry.name, folder));
    else if (request.kind === 'save') name(entry.name);
    else setPicked((p) => togglePick(p, entry.name, request.multiple));
  };

  return (
    <div className="backdrop chooser-backdrop" onMouseDown={(e) => e.stopPropagation()}>
      <div className="modal wide chooser" role="dialog" aria-modal="true" aria-label={s(chooserTitle(request))} data-testid="file-chooser">
        <header className="modal-head">
          <h2>{s(chooserTitle(request))}</h2>
          <button className="icon" onClick={() => void answer(null)} aria-label="×">
            ×
          </button>
        </header>
        <nav className="chooser-crumbs" data-testid="chooser-crumbs">
          {folder
            ? crumbs(folder).map((c) => (
                <button key={c.path} className="link" onClick={() => void load(c.path)}>
                  {c.label}
                </button>
              ))
            : null}
        </nav>
        <form
          className="chooser-path"
          onSubmit={(e) => {
            e.preventDefault();
            void load(typedPath(typed, folder ?? '/'));
          }}
        >
          <input aria-label={s('路径')} value={typed} onChange={(e) => setTyped(e.target.value)} data-testid="chooser-path" />
          <button type="submit">{s('前往')}</button>
          <label>
            <input
              type="checkbox"
              checked={hidden}
              onChange={(e) => {
                setHidden(e.target.checked);
                if (folder) void load(folder, 0, e.target.checked);
              }}
            />
            {s('显示隐藏项')}
          </label>
        </form>
        {error ? (
          <p className="error" role="alert" data-testid="chooser-error">
            {error}
          </p>
        ) : null}
        <ul className="chooser-list" data-testid="chooser-list" aria-busy={loading}>
          {entries.map((e) => (
            <li key={`${e.kind}:${e.name}`}>
              <button
                className={picked.includes(e.name) ? 'chooser-entry picked' : 'chooser-entry'}
                disabled={e.kind === 'file' && request.kind === 'folder'}
                aria-pressed={e.kind === 'file' && request.kind !== 'save' ? picked.includes(e.name) : undefined}
                data-kind={e.kind}
                onClick={() => click(e)}
                onDoubleClick={() => {
                  if (e.kind === 'file' && request.kind !== 'save' && !request.multiple && folder) void answer(answerItems(request, folder, [e.name], ''));
                }}
              >
                <span className={e.kind === 'folder' ? 'chooser-name folder' : 'chooser-name'}>{e.name}</span>
                <span className="muted">{size(e.size)}</span>
                <span className="muted">{time(e.modified, locale)}</span>
              </button>
            </li>
          ))}
          {!loading && folder && entries.length === 0 && !error ? <li className="muted">{s('这个文件夹是空的。')}</li> : null}
        </ul>
        {next !== null && folder ? (
          <button className="link" disabled={loading} onClick={() => void load(folder, next)}>
            {s('加载更多')}
          </button>
        ) : null}
        {loading ? <p className="muted">{t('common.loading')}</p> : null}
        {request.kind === 'save' ? (
          <label className="chooser-save">
            {s('文件名')}
            <input value={saveName} onChange={(e) => name(e.target.value)} aria-invalid={taken} data-testid="chooser-save-name" />
          </label>
        ) : null}
        {saveProblem && saveName !== '' ? <p className="error">{s(saveProblem)}</p> : null}
        {taken ? (
          <p className="error" role="alert" data-testid="chooser-taken">
            {fill(s(NAME_TAKEN), { name: savedName(request, saveName) })}
          </p>
        ) : null}
        <div className="form-actions">
          {request.multiple ? <span className="muted">{fill(s('已选 {count} 项'), { count: picked.length })}</span> : null}
          <button onClick={() => void answer(null)} data-testid="chooser-cancel">
            {t('common.cancel')}
          </button>
          <button className="primary" disabled={items === null} onClick={() => void answer(items)} data-testid="chooser-confirm">
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
