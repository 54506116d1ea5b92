import { useCallback, useEffect, useState } from 'react';
import { list } from '../api/check';
import { type KeyValueStore, PUBLICATION_AREA, storedTargets } from '../api/outbox';
import { fill } from '../i18n/dictionaries';
import { PUBLICATION_TYPES, type PublicationEntry, checked, publicationEntry } from './records';
import { STATE_NAMES, TYPE_NAMES } from './states';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { readPlace, writePlace } from '../workspace/place';
import { PublicationEditor } from './PublicationEditor';
import { draftedPublications } from './draft';
import { useFrozen } from '../sharing/authority';
import type { ProjectPhoto } from './previews';
import './publications.css';

const entries = list(publicationEntry);

export const PAGE_SIZES = [
  { id: 'a4', label: 'A4 · 210 × 297 mm', widthMm: 210, heightMm: 297 },
  { id: 'a3', label: 'A3 · 297 × 420 mm', widthMm: 297, heightMm: 420 },
  { id: 'a5', label: 'A5 · 148 × 210 mm', widthMm: 148, heightMm: 210 },
  { id: 'square', label: '210 × 210 mm', widthMm: 210, heightMm: 210 },
];

/**
 * Publications stored in the outbox for this project that the list does not show: a "创建" whose
 * reply was lost. They can be confirmed from the list.
 */
const unlistedCreates = (storage: Storage, kept: KeyValueStore, projectId: string, listed: PublicationEntry[]): string[] =>
  storedTargets(storage, kept, PUBLICATION_AREA.keyPrefix, projectId).filter((id) => !listed.some((p) => p.id === id));

/** The project's publications over the main view: the list, a new one, and the editor of one. */
export function PublicationsPanel(props: { projectId: string; photos: readonly ProjectPhoto[]; onClose: () => void }) {
  const { client, t, storage, kept } = useApp();
  const s = t.sentence;
  const { projectId } = props;
  const [items, setItems] = useState<PublicationEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // the publication open when the panel was last shown (a reload, the window opened again)
  const [openId, setOpenId] = useState<string | null>(() => readPlace(storage, projectId).publicationId ?? null);
  useEffect(() => writePlace(storage, projectId, { publicationId: openId }), [storage, projectId, openId]);
  const [creating, setCreating] = useState(false);
  const [title, setTitle] = useState('');
  const [pubType, setPubType] = useState<string>('photobook');
  const [size, setSize] = useState('a4');
  const [busy, setBusy] = useState(false);
  const [lost, setLost] = useState<string[]>([]);
  const [drafted, setDrafted] = useState<ReadonlySet<string>>(new Set());
  const frozen = useFrozen() !== null;

  const read = useCallback(async () => {
    try {
      const next = checked(entries, await client.publications.list(projectId));
      setItems(next);
      setLost(unlistedCreates(storage, kept, projectId, next));
      setDrafted(draftedPublications(storage, kept, projectId));
    } catch (e) {
      setError(describeFailure(e, t));
    }
  }, [client, projectId, storage, kept, t]);
  useEffect(() => {
    if (openId === null) void read();
  }, [read, openId]);

  const create = async () => {
    const chosen = PAGE_SIZES.find((p) => p.id === size) ?? PAGE_SIZES[0];
    setBusy(true);
    try {
      const receipt = await client.publications.create(projectId, {
        type: 'Create',
        data: { title, pubType, widthMm: chosen.widthMm, heightMm: chosen.heightMm },
      });
      setCreating(false);
      setTitle('');
      setError(null);
      setOpenId(receipt.publicationId as string);
    } catch (e) {
      setError(describeFailure(e, t));
      void read();
    } finally {
      setBusy(false);
    }
  };

  const confirmLost = async (id: string) => {
    try {
      await client.publications.confirmPending(projectId, id);
      setError(null);
    } catch (e) {
      setError(describeFailure(e, t));
    }
    void read();
  };

  return (
    <div className="pub-layer" role="region" aria-label={s('出版物')}>
      {openId ? (
        <PublicationEditor key={openId} projectId={projectId} publicationId={openId} photos={props.photos} onBack={() => setOpenId(null)} />
      ) : (
        <section className="pub-panel" data-testid="publications">
          <header className="pub-bar">
            <h2>{s('出版物')}</h2>
            <span className="spacer" />
            <button className="primary" onClick={() => setCreating(true)} disabled={creating || frozen}>{s('新建出版物')}</button>
            <button className="icon" onClick={props.onClose} aria-label={s('关闭')}>×</button>
          </header>
          {creating ? (
            <form
              className="pub-new"
              onSubmit={(e) => {
                e.preventDefault();
                void create();
              }}
            >
              <label className="pub-field">
                <span>{s('标题')}</span>
                <input autoFocus value={title} maxLength={200} data-testid="publication-title" onChange={(e) => setTitle(e.target.value)} />
              </label>
              <label className="pub-field">
                <span>{s('类型')}</span>
                <select value={pubType} data-testid="publication-type" onChange={(e) => setPubType(e.target.value)}>
                  {PUBLICATION_TYPES.map((k) => (
                    <option key={k} value={k}>{s(TYPE_NAMES[k])}</option>
                  ))}
                </select>
              </label>
              <label className="pub-field">
                <span>{s('页面尺寸')}</span>
                <select value={size} data-testid="page-size" onChange={(e) => setSize(e.target.value)}>
                  {PAGE_SIZES.map((p) => (
                    <option key={p.id} value={p.id}>{p.label}</option>
                  ))}
                </select>
              </label>
              <button type="submit" className="primary" disabled={busy || title.trim() === ''}>{s('创建')}</button>
              <button type="button" onClick={() => setCreating(false)}>{s('取消')}</button>
            </form>
          ) : null}
          {error ? <p className="error" role="alert">{error}</p> : null}
          {lost.map((id) => (
            <p key={id} className="banner" role="status">
              {s('上次新建出版物的结果尚未确认。')}
              <button onClick={() => void confirmLost(id)}>{s('确认上次操作')}</button>
            </p>
          ))}
          {items === null ? (
            error ? null : <p className="muted">{s('正在读取…')}</p>
          ) : items.length === 0 ? (
            <p className="muted pub-empty">{s('还没有出版物。新建一本画册、一场展览或一份作品集。')}</p>
          ) : (
            <ul className="pub-list">
              {items.map((p) => (
                <li key={p.id} data-publication-id={p.id} data-state={p.state} data-revision={p.revision}>
                  <button className="pub-entry" onClick={() => setOpenId(p.id)}>
                    <span className="pub-entry-title">{p.title}</span>
                    <span className="muted">{s(TYPE_NAMES[p.pub_type] ?? p.pub_type)}</span>
                    <span className="pub-state">{s(STATE_NAMES[p.state])}</span>
                    <span className="muted">{fill(s('第 {revision} 版'), { revision: p.revision })}</span>
                    {drafted.has(p.id) ? <span className="pub-drafted" data-testid="publication-drafted">{s('未保存的修改')}</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
  );
}
