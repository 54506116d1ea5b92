import { useState } from 'react';
import { useKeptText } from '../components/useKept';
import type { ProjectView } from '../api/client';
import { type SequenceState, compareVersions, currentState, restorePreview } from './versions';
import { fill } from '../i18n/dictionaries';
import { localTime } from '../i18n/time';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';

export const CURRENT = '当前序列';

/** Saves the sequence under a name, previews and restores a saved version, and compares two. */
export function VersionsDialog(props: {
  project: ProjectView;
  onSave: (label: string) => Promise<void>;
  onRestore: (versionId: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t, locale } = useApp();
  const s = t.sentence;
  const { project } = props;
  const [name, setName] = useKeptText(`sequence-version.${project.id}`);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [baseId, setBaseId] = useState('');
  const [otherId, setOtherId] = useState('');

  const versions = [...project.versions].sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  const names = new Map(project.photos.map((p) => [p.id, p.name]));
  const nameOf = (id: string) => names.get(id) ?? id;
  const current = currentState(project, s(CURRENT));
  const asState = (id: string): SequenceState | null => {
    if (id === CURRENT) return current;
    const v = project.versions.find((x) => x.id === id);
    return v ? { label: v.label, photoIds: v.photoIds, photos: v.photos } : null;
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };

  const version = chosen ? asState(chosen) : null;
  const preview = version ? restorePreview(version, current) : null;
  const a = asState(baseId);
  const b = asState(otherId);
  const cmp = a && b ? compareVersions(a, b) : null;
  const statusText = (x: string) => t(`status.${x}`);

  return (
    <Modal title={s('作品版本')} onClose={() => !busy && props.onClose()} wide testId="versions-dialog">
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          const label = name.trim();
          if (label !== '') void run(async () => {
            await props.onSave(label);
            setName('');
          });
        }}
      >
        <label>
          {s('版本名称')}
          <input value={name} maxLength={80} placeholder={s('例如：初选 · 25 张')} onChange={(e) => setName(e.target.value)} data-testid="version-name" />
        </label>
        <button type="submit" className="primary" disabled={busy || name.trim() === ''}>{s('保存当前版本')}</button>
      </form>
      {error ? <p className="error" role="alert">{error}</p> : null}

      <h3>{s('恢复预览')}</h3>
      {versions.length === 0 ? <p className="empty">{s('暂无已保存版本。')}</p> : null}
      <ul className="versions">
        {versions.map((v) => (
          <li key={v.id}>
            <button className={chosen === v.id ? 'link chosen' : 'link'} aria-pressed={chosen === v.id} onClick={() => setChosen(v.id)}>
              {v.label}
            </button>{' '}
            <span className="muted">{`${fill(s('{count} 张'), { count: v.photoIds.length })} · ${localTime(v.createdAt, locale)}`}</span>
          </li>
        ))}
      </ul>
      {version && preview && chosen ? (
        <section data-testid="restore-preview">
          <p>
            {fill(s('恢复后 {count} 张：加入 {added} 张，移出 {removed} 张，位置变化 {moved} 张。'), {
              count: version.photoIds.length,
              added: preview.added.length,
              removed: preview.removed.length,
              moved: preview.moved.length,
            })}
          </p>
          <p>{fill(s('人工状态、评分或备注变化：{count} 张。此版本之后导入的照片仍留在项目中，选片状态恢复为待定。'), { count: preview.stateChanges.length })}</p>
          <ol className="muted">
            {version.photoIds.map((id) => <li key={id}>{nameOf(id)}</li>)}
          </ol>
          <button className="primary" disabled={busy} onClick={() => void run(() => props.onRestore(chosen))}>{s('确认恢复此版本')}</button>
        </section>
      ) : (
        <p className="hint">{s('选择一个已保存版本，先检查恢复范围。')}</p>
      )}

      <h3>{s('版本对比')}</h3>
      <div className="form-actions">
        <label>
          {s('基准（A）')}{' '}
          <select value={baseId} onChange={(e) => setBaseId(e.target.value)} data-testid="compare-a">
            <option value="">—</option>
            {versions.map((v) => <option key={v.id} value={v.id}>{v.label}</option>)}
          </select>
        </label>
        <label>
          {s('比较（B）')}{' '}
          <select value={otherId} onChange={(e) => setOtherId(e.target.value)} data-testid="compare-b">
            <option value="">—</option>
            <option value={CURRENT}>{s(CURRENT)}</option>
            {versions.map((v) => <option key={v.id} value={v.id}>{v.label}</option>)}
          </select>
        </label>
      </div>
      {a && b && cmp ? (
        <section data-testid="version-comparison">
          <h4>{`${a.label} → ${b.label}`}</h4>
          <p>
            {fill(s('新增 {added} 张 · 移除 {removed} 张 · 移位 {moved} 张 · 状态/评分/备注变化 {changed} 张'), {
              added: cmp.added.length,
              removed: cmp.removed.length,
              moved: cmp.moved.length,
              changed: cmp.changes.length,
            })}
          </p>
          {cmp.added.length > 0 ? <List title={s('B 新增')} items={cmp.added.map(nameOf)} /> : null}
          {cmp.removed.length > 0 ? <List title={s('B 移除')} items={cmp.removed.map(nameOf)} /> : null}
          {cmp.moved.length > 0 ? <List title={s('位置变化')} items={cmp.moved.map((m) => fill(s('{name}：第 {from} 位 → 第 {to} 位'), { name: nameOf(m.id), from: m.from, to: m.to }))} /> : null}
          {cmp.changes.length > 0 ? (
            <List
              title={s('人工判断变化')}
              items={cmp.changes.map(
                (c) =>
                  fill(s('{name}：{changes}'), {
                    name: nameOf(c.id),
                    changes: c.parts
                      .map((p) =>
                        p.kind === 'status'
                          ? `${statusText(p.from)} → ${statusText(p.to)}`
                          : p.kind === 'rating'
                            ? fill(s('评分 {from} → {to}'), { from: p.from, to: p.to })
                            : s('备注已修改'),
                      )
                      .join(s('；')),
                  }),
              )}
            />
          ) : null}
        </section>
      ) : (
        <p className="hint">{s('选择要比较的版本。')}</p>
      )}
    </Modal>
  );
}

function List(props: { title: string; items: string[] }) {
  return (
    <div>
      <h5>{props.title}</h5>
      <ul>
        {props.items.map((x, i) => <li key={i}>{x}</li>)}
      </ul>
    </div>
  );
}
