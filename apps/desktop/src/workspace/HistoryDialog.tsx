import { useEffect, useRef, useState } from 'react';
import type { ProjectView } from '../api/client';
import type { EventChanges } from '../api/check';
import { fill } from '../i18n/dictionaries';
import { EventDetails, IMPORTED, OTHER_CHANGE, PHOTOS, type PhotoChange, changeText, historyEntries } from './history';
import { describeFailure } from '../app/failure';
import { chineseTime } from '../i18n/time';
import { type ActorFilter, eventKinds, filterHistory } from './versions';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';

export const ACTORS: [ActorFilter, string][] = [
  ['all', '全部操作者'],
  ['user', '人工'],
  ['system', '系统'],
  ['agent', 'AI 方案'],
];

/** The event types the core records, described for the photographer. */
export const EVENT_TYPES: Readonly<Record<string, string>> = {
  project_create: '创建项目',
  project: '修改项目信息',
  project_archive: '归档项目',
  project_restore: '恢复项目',
  decision: '选片状态',
  rating: '评分',
  book_mark: '册页标记',
  note: '照片备注',
  reorder: '调整序列',
  compare: '照片对比',
  undo: '撤销',
  redo: '重做',
  version_save: '保存版本',
  version_restore: '恢复版本',
  draft_apply: '采用 AI 方案',
  draft_discard: '放弃 AI 方案',
  draft_edit: '修改 AI 方案',
  draft_rebase: '更新 AI 方案',
  proposal_apply: '采用建议',
  import: '导入照片',
  sidecar_apply: '采用边车判断',
};
export const OTHER = OTHER_CHANGE;
/** The filter's value for every type the list has no name for, listed once as OTHER. */
const OTHER_KINDS = '*other';

/**
 * The project's events, newest first, filtered by actor, type and saved version, each saying what it
 * changed once the core has read that for it (asked for the entries that come into view); the
 * photos of one import as one entry that selects them.
 */
export function HistoryDialog(props: {
  project: ProjectView;
  readChanges: (eventIds: string[]) => Promise<EventChanges[]>;
  onShowPhotos: (photoIds: string[]) => void;
  onClose: () => void;
}) {
  const { t } = useApp();
  const s = t.sentence;
  const { project } = props;
  const [actor, setActor] = useState<ActorFilter>('all');
  const [kind, setKind] = useState('');
  const [versionId, setVersionId] = useState('');
  const [, setRead] = useState(0);
  const [readError, setReadError] = useState<string | null>(null);
  const readChanges = useRef(props.readChanges);
  readChanges.current = props.readChanges;
  const [details] = useState(
    () =>
      new EventDetails(
        (ids) => readChanges.current(ids),
        () => {
          setReadError(null);
          setRead((n) => n + 1);
        },
        (e) => setReadError(describeFailure(e, t)),
      ),
  );
  useEffect(() => {
    details.start();
    return () => details.stop();
  }, [details]);
  // the entries that come into view ask what their events changed
  const list = useRef<HTMLUListElement>(null);
  const seen = useRef<IntersectionObserver | null>(null);
  const observed = useRef(new WeakSet<Element>());
  useEffect(() => {
    const io = new IntersectionObserver((changes) => {
      const ids = changes.filter((c) => c.isIntersecting).map((c) => (c.target as HTMLElement).dataset.eventId ?? '');
      details.want(ids.filter((id) => id !== ''));
    });
    seen.current = io;
    observed.current = new WeakSet();
    return () => {
      io.disconnect();
      seen.current = null;
    };
  }, [details]);
  useEffect(() => {
    const root = list.current;
    const io = seen.current;
    if (!root || !io) return;
    for (const li of root.querySelectorAll('li[data-event-id]')) {
      if (observed.current.has(li)) continue;
      observed.current.add(li);
      io.observe(li);
    }
  });
  const events = project.events;
  const since = project.versions.find((v) => v.id === versionId)?.createdAt ?? null;
  const known = (k: string) => Object.prototype.hasOwnProperty.call(EVENT_TYPES, k);
  const shown = filterHistory(events, { actor, kind: kind === '' || kind === OTHER_KINDS ? null : kind, since }).filter(
    (e) => kind !== OTHER_KINDS || !known(e.kind),
  );
  const describe = (k: string) => s(known(k) ? EVENT_TYPES[k] : OTHER);
  const kinds = eventKinds(events);
  const names = new Map(project.photos.map((p) => [p.id, p.name]));
  const nameOf = (id: string) => names.get(id) ?? '';
  const changes = (list: PhotoChange[], both: boolean) => changeText(list, both, s, nameOf);

  return (
    <Modal title={s('操作历史')} onClose={props.onClose} wide testId="history-dialog">
      <p className="hint">{s('按操作者与作品版本查看修改记录。')}</p>
      <div className="form-actions history-filters">
        <select aria-label={s('操作者')} value={actor} onChange={(e) => setActor(e.target.value as ActorFilter)} data-testid="history-actor">
          {ACTORS.map(([key, label]) => <option key={key} value={key}>{s(label)}</option>)}
        </select>
        <select aria-label={s('类型')} value={kind} onChange={(e) => setKind(e.target.value)} data-testid="history-type">
          <option value="">{s('全部类型')}</option>
          {kinds.filter(known).map((k) => <option key={k} value={k}>{describe(k)}</option>)}
          {kinds.some((k) => !known(k)) ? <option value={OTHER_KINDS}>{s(OTHER)}</option> : null}
        </select>
        <select aria-label={s('版本')} value={versionId} onChange={(e) => setVersionId(e.target.value)} data-testid="history-version">
          <option value="">{s('全部版本')}</option>
          {project.versions.map((v) => (
            <option key={v.id} value={v.id}>{`${v.label || s('版本')} · ${chineseTime(v.createdAt)}`}</option>
          ))}
        </select>
      </div>
      {readError ? <p className="error" role="alert">{readError}</p> : null}
      <ul className="history" data-testid="history-list" ref={list}>
        {historyEntries(shown, details.details).map((entry) =>
          entry.kind === 'import' ? (
            <li key={entry.id} data-kind="import">
              <span className="muted">{chineseTime(entry.at)}</span> · {s('系统')} ·{' '}
              <button className="link" onClick={() => props.onShowPhotos(entry.photoIds)} title={s('在网格中选中这些照片')}>
                {fill(s(IMPORTED), { count: entry.photoIds.length })}
              </button>
            </li>
          ) : (
            <li key={entry.event.id} data-kind={entry.event.kind} data-event-id={entry.event.id}>
              <span className="muted">{chineseTime(entry.event.at)}</span> · {s(entry.event.actor === 'user' ? '人工' : '系统')} · {describe(entry.event.kind)}
              {entry.changes && entry.changes.length > 0
                ? changes(entry.changes, entry.event.kind === 'undo' || entry.event.kind === 'redo')
                : entry.event.photoId
                  ? ` · ${nameOf(entry.event.photoId)}`
                  : entry.applied !== null
                    ? ` · ${fill(s(PHOTOS), { count: entry.applied })}`
                    : ''}
              {entry.event.reason ? ` · ${entry.event.reason}` : ''}
            </li>
          ),
        )}
      </ul>
    </Modal>
  );
}
