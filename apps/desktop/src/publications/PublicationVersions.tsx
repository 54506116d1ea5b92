import { useCallback, useEffect, useState } from 'react';
import { useKeptText } from '../components/useKept';
import { type VersionInfo, checked, versionInfo } from './records';
import { list } from '../api/check';
import { fill } from '../i18n/dictionaries';
import { useApp } from '../app/context';
import { SidePanel } from './PublicationPage';
import { describeFailure } from '../app/failure';
import { localTime } from '../i18n/time';

const PAGE = 30;
const versionList = list(versionInfo);

/** The layout versions beside the page view: 30 at a time, newest first, with older ones on request. */
export function PublicationVersions(props: {
  projectId: string;
  publicationId: string;
  revision: number;
  canCapture: boolean;
  canRestore: boolean;
  openedId: string | null;
  onOpen: (versionId: string) => void;
  onCapture: (label: string) => Promise<boolean>;
  onRestore: (versionId: string) => Promise<void>;
  onClose: () => void;
}) {
  const { client, t, locale } = useApp();
  const s = t.sentence;
  const [versions, setVersions] = useState<VersionInfo[]>([]);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [label, setLabel] = useKeptText(`publication-version.${props.publicationId}`);
  // a restore replaces the pages: it asks first, beside the version it would bring back
  const [confirming, setConfirming] = useState<string | null>(null);

  const read = useCallback(
    async (before?: number) => {
      try {
        const page = checked(versionList, await client.publications.versions(props.projectId, props.publicationId, before));
        setVersions((old) => (before === undefined ? page : [...old, ...page]));
        setMore(page.length === PAGE);
        setError(null);
      } catch (e) {
        setError(describeFailure(e, t));
      }
    },
    [client, props.projectId, props.publicationId, t],
  );
  // every new revision is a version: the list is read again from the newest
  useEffect(() => {
    void read();
  }, [read, props.revision]);

  const kindName = (k: VersionInfo['kind']) => (k === 'saved' ? s('已保存') : s('自动记录'));
  return (
    <SidePanel title={s('版本')} testId="publication-versions" onClose={props.onClose}>
      <form
        className="pub-row"
        onSubmit={(e) => {
          e.preventDefault();
          void props.onCapture(label).then((ok) => ok && setLabel(''));
        }}
      >
        <input value={label} maxLength={120} placeholder={s('版本名称')} data-testid="version-label" onChange={(e) => setLabel(e.target.value)} disabled={!props.canCapture} />
        <button type="submit" disabled={!props.canCapture || label.trim() === ''}>{s('保存版本')}</button>
      </form>
      {error ? <p className="error" role="alert">{error}</p> : null}
      <ul className="pub-versions">
        {versions.map((v) => (
          <li key={v.id} data-version-id={v.id} data-kind={v.kind} className={props.openedId === v.id ? 'on' : ''}>
            <div className="pub-version-label">{v.label}</div>
            <div className="muted">
              {fill(s('第 {revision} 版'), { revision: v.revision })} · {kindName(v.kind)} · {localTime(v.createdAt, locale)}
            </div>
            <div className="pub-row">
              <button onClick={() => props.onOpen(v.id)}>{s('查看')}</button>
              <button disabled={!props.canRestore || confirming === v.id} onClick={() => setConfirming(v.id)}>{s('恢复')}</button>
            </div>
            {confirming === v.id ? (
              <div className="pub-confirm" role="alertdialog" aria-label={s('恢复')} data-testid="restore-confirm">
                <p>{s('恢复到这个版本？当前的页面会被它替换。')}</p>
                <div className="pub-row">
                  <button className="primary" disabled={!props.canRestore} onClick={() => {
                    setConfirming(null);
                    void props.onRestore(v.id);
                  }}>{s('确认恢复')}</button>
                  <button onClick={() => setConfirming(null)}>{s('取消')}</button>
                </div>
              </div>
            ) : null}
          </li>
        ))}
      </ul>
      {more ? <button className="link" onClick={() => void read(versions[versions.length - 1]?.revision)}>{s('更早的版本')}</button> : null}
    </SidePanel>
  );
}
