import { useCallback, useEffect, useRef, useState } from 'react';
import type { ProjectCardView } from '../api/client';
import { listIsStale } from '../api/events';
import { localTime } from '../i18n/time';
import { AccountPanel } from '../account/AccountPanel';
import { ApiKeySettings } from '../account/ApiKeySettings';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { ProjectDialog } from './ProjectDialog';
import { QuickStartDialog } from './QuickStartDialog';
import { keepQuickStart } from './quickStart';
import { shownBrief } from './demo';
import { markOf, useAuthority } from '../sharing/authority';

export function ProjectList({ onOpen }: { onOpen: (projectId: string) => void }) {
  const { client, t, kept } = useApp();
  const [tab, setTab] = useState<'active' | 'archived'>('active');
  const [active, setActive] = useState<ProjectCardView[] | null>(null);
  const [archived, setArchived] = useState<ProjectCardView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [quick, setQuick] = useState(false);
  const [busy, setBusy] = useState(false);
  const lists = useRef<ProjectCardView[][]>([]);
  // a change of language alone neither reads the lists again nor listens anew
  const tRef = useRef(t);
  tRef.current = t;

  const reload = useCallback(async () => {
    try {
      const [a, r] = await Promise.all([client.projects.list(false), client.projects.list(true)]);
      lists.current = [a, r];
      setActive(a);
      setArchived(r);
      setError(null);
    } catch (e) {
      setError(describeFailure(e, tRef.current));
    }
  }, [client]);

  useEffect(() => {
    void reload();
    let gone = false;
    const unlisten: (() => void)[] = [];
    const onEvent = (payload: unknown) => {
      if (listIsStale(payload, lists.current)) void reload();
    };
    Promise.all([client.listen('project:changed', onEvent), client.listen('photos:imported', onEvent)])
      .then((fns) => (gone ? fns.forEach((f) => f()) : unlisten.push(...fns)))
      .catch(() => {
        if (gone) return;
        setNotice('实时更新暂不可用；切换窗口后会重新读取项目。');
        window.addEventListener('focus', reload);
        unlisten.push(() => window.removeEventListener('focus', reload));
      });
    return () => {
      gone = true;
      unlisten.forEach((f) => f());
    };
  }, [client, reload]);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      await reload();
    } catch (e) {
      setError(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };

  const shown = tab === 'active' ? active : archived;

  return (
    <main className="projects" data-testid="project-list">
      <header className="projects-head">
        <div>
          <h1>{t('projects.title')}</h1>
          <p className="muted">{t('projects.subtitle')}</p>
        </div>
        <button onClick={() => setQuick(true)} disabled={busy} data-testid="quick-start-open">
          {t.sentence('快速开始')}
        </button>
        <button className="primary" onClick={() => setCreating(true)} disabled={busy}>
          {t('projects.new')}
        </button>
      </header>
      <AccountPanel />
      <ApiKeySettings />
      <nav className="tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'active'} onClick={() => setTab('active')}>
          {t('projects.active')} {active ? <span className="count">{active.length}</span> : null}
        </button>
        <button role="tab" aria-selected={tab === 'archived'} onClick={() => setTab('archived')}>
          {t('projects.archived')} {archived ? <span className="count">{archived.length}</span> : null}
        </button>
      </nav>
      {notice ? <p className="notice">{t.sentence(notice)}</p> : null}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {shown === null ? (
        error ? null : <p className="muted">{t('common.loading')}</p>
      ) : shown.length === 0 ? (
        <p className="empty">{tab === 'active' ? t('projects.emptyActive') : t('projects.emptyArchived')}</p>
      ) : (
        <ul className="project-cards">
          {shown.map((p) => (
            <ProjectCard
              key={p.id}
              project={p}
              busy={busy}
              onOpen={() => onOpen(p.id)}
              onArchive={() => run(() => client.projects.execute(p.id, { type: 'ArchiveProject' }, p.revision))}
              onRestore={() => run(() => client.projects.execute(p.id, { type: 'RestoreProject' }, p.revision))}
              onDelete={() => {
                if (window.confirm(t('projects.deleteConfirm', { title: p.title }))) void run(() => client.projects.delete(p.id));
              }}
            />
          ))}
        </ul>
      )}
      {quick ? (
        <QuickStartDialog
          onClose={() => setQuick(false)}
          onCreate={async (read) => {
            const { view } = await client.projects.create(read.title, read.goal);
            keepQuickStart(kept, view.id, read);
            setQuick(false);
            onOpen(view.id);
          }}
        />
      ) : null}
      {creating ? (
        <ProjectDialog
          onClose={() => setCreating(false)}
          onSave={async (title, brief) => {
            const { view } = await client.projects.create(title, brief);
            setCreating(false);
            onOpen(view.id);
          }}
        />
      ) : null}
    </main>
  );
}

function ProjectCard(props: {
  project: ProjectCardView;
  busy: boolean;
  onOpen: () => void;
  onArchive: () => void;
  onRestore: () => void;
  onDelete: () => void;
}) {
  const { t, locale } = useApp();
  const p = props.project;
  const covers = p.covers;
  const updated = localTime(p.updatedAt, locale);
  // shared, or being shared: written by the cloud, not here (read again as the project changes)
  const mark = markOf(useAuthority(p.id, p.revision));
  return (
    <li className="project-card" data-testid="project-card" data-project-id={p.id}>
      <button className="cover" onClick={p.archived ? undefined : props.onOpen} disabled={p.archived} aria-label={p.title}>
        {covers.length === 0 ? <span className="cover-empty">{t('projects.noPhotos')}</span> : null}
        {covers.map((ph) => (
          <img key={ph.id} src={ph.thumbSrc} alt="" loading="lazy" />
        ))}
      </button>
      <div className="card-body">
        <h2>
          {p.title}
          {mark ? <span className="authority-mark" data-testid="project-authority">{t.sentence(mark)}</span> : null}
        </h2>
        {p.brief ? <p className="brief">{shownBrief(p, t.sentence)}</p> : null}
        <p className="facts">
          {t('projects.facts', { photos: p.photoCount, kept: p.keptCount, sequence: p.sequenceCount })}
          <span className="muted"> · {updated}</span>
        </p>
        {p.tags.length > 0 ? (
          <p className="tags">
            {p.tags.map((tag) => (
              <span key={tag} className="tag">
                {tag}
              </span>
            ))}
          </p>
        ) : null}
        <div className="card-actions">
          {p.archived ? (
            <>
              <button onClick={props.onRestore} disabled={props.busy}>
                {t('projects.restore')}
              </button>
              <button className="danger" onClick={props.onDelete} disabled={props.busy}>
                {t('projects.delete')}
              </button>
            </>
          ) : (
            <>
              <button className="primary" onClick={props.onOpen}>
                {t('projects.open')}
              </button>
              <button onClick={props.onArchive} disabled={props.busy}>
                {t('projects.archive')}
              </button>
            </>
          )}
        </div>
      </div>
    </li>
  );
}
