import { useState } from 'react';
import type { ProjectView } from '../api/client';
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
};
export const OTHER = '其他更改';

/** The project's events, newest first, filtered by actor, type and saved version. */
export function HistoryDialog(props: { project: ProjectView; onClose: () => void }) {
  const { t } = useApp();
  const s = t.sentence;
  const { project } = props;
  const [actor, setActor] = useState<ActorFilter>('all');
  const [kind, setKind] = useState('');
  const [versionId, setVersionId] = useState('');
  const since = project.versions.find((v) => v.id === versionId)?.createdAt ?? null;
  const shown = filterHistory(project.events, { actor, kind: kind === '' ? null : kind, since });
  const describe = (k: string) => s(EVENT_TYPES[k] ?? OTHER);
  const names = new Map(project.photos.map((p) => [p.id, p.name]));

  return (
    <Modal title={s('操作历史')} onClose={props.onClose} wide testId="history-dialog">
      <p className="hint">{s('按操作者与作品版本查看修改记录。')}</p>
      <div className="form-actions">
        <select aria-label={s('操作者')} value={actor} onChange={(e) => setActor(e.target.value as ActorFilter)} data-testid="history-actor">
          {ACTORS.map(([key, label]) => <option key={key} value={key}>{s(label)}</option>)}
        </select>
        <select aria-label={s('类型')} value={kind} onChange={(e) => setKind(e.target.value)} data-testid="history-type">
          <option value="">{s('全部类型')}</option>
          {eventKinds(project.events).map((k) => <option key={k} value={k}>{describe(k)}</option>)}
        </select>
        <select aria-label={s('版本')} value={versionId} onChange={(e) => setVersionId(e.target.value)} data-testid="history-version">
          <option value="">{s('全部版本')}</option>
          {project.versions.map((v) => (
            <option key={v.id} value={v.id}>{`${v.label || s('版本')} · ${chineseTime(v.createdAt)}`}</option>
          ))}
        </select>
      </div>
      <ul className="history" data-testid="history-list">
        {shown.map((e) => (
          <li key={e.id} data-kind={e.kind}>
            <span className="muted">{chineseTime(e.at)}</span> · {s(e.actor === 'user' ? '人工' : '系统')} · {describe(e.kind)}
            {e.photoId ? ` · ${names.get(e.photoId) ?? ''}` : ''}
            {e.reason ? ` · ${e.reason}` : ''}
          </li>
        ))}
      </ul>
    </Modal>
  );
}
