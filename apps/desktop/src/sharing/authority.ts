// Who may write a project, as the core reports it ("get_sharing_status"): a local project is
// edited here; one being promoted is frozen until the promotion completes or is cancelled; a shared
// one is written by the cloud only. The screens of a project read it from `AuthorityContext` and
// turn off what the promotion gate would refuse, so nothing is typed only to be thrown away.
import { createContext, useContext, useEffect, useState } from 'react';
import { concerns } from '../api/events';
import { useApp } from '../app/context';
import { readSharingStatus, type SharingStatus } from './sharing';

/** What the workspace says while its project is not written here. */
export const FROZEN = {
  shared: '此项目已共享，写入权威在云端：评分、取舍、备注、画布与出版物请在云端评审中修改，这里只能查看。',
  promoting: '共享迁移进行中，本地编辑已暂停；可在“共享评审”里继续迁移，或取消迁移回到本地编辑。',
};
/** The project list's mark of a project not written here. */
export const MARKS = { shared: '已共享', promoting: '共享迁移中' };
export const AUTHORITY_SENTENCES = [...Object.values(FROZEN), ...Object.values(MARKS)];

/** Whether the promotion gate refuses local writes of the project. */
export const isFrozen = (s: SharingStatus | null): s is SharingStatus => s !== null && s.authority !== 'local';

/** The sentence of a frozen project, by where its promotion stands. */
export const frozenSentence = (s: SharingStatus) => (s.authority === 'shared' ? FROZEN.shared : FROZEN.promoting);
export const markOf = (s: SharingStatus | null) => (!isFrozen(s) ? null : s.authority === 'shared' ? MARKS.shared : MARKS.promoting);

/** The authority of the open project; null while unknown (it is then taken as local, as before). */
export const AuthorityContext = createContext<SharingStatus | null>(null);
export const useFrozen = () => {
  const s = useContext(AuthorityContext);
  return isFrozen(s) ? s : null;
};

/**
 * The project's sharing status, read at once and again after each "project:changed" of it that
 * names no revision (the event every run of "share_project" sends) and after `again` changes.
 */
export function useAuthority(projectId: string, again: unknown = null): SharingStatus | null {
  const { client } = useApp();
  const [status, setStatus] = useState<SharingStatus | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    client.sharing.status(projectId).then(
      (v) => live && setStatus(readSharingStatus(v)),
      // a status that cannot be read leaves the last one (at first: local, as the core decides)
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, projectId, round, again]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    client
      .listen('project:changed', (payload) => {
        if (concerns(payload, projectId) && typeof (payload as { revision?: unknown }).revision !== 'number') setRound((n) => n + 1);
      })
      .then((f) => (gone ? f() : (off = f)), () => {});
    return () => {
      gone = true;
      off?.();
    };
  }, [client, projectId]);
  return status;
}
