import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Client } from '../api/client';
import { askBeforeLeaving } from '../api/editOutbox';
import { makeTranslate } from '../i18n/dictionaries';
import { type Locale, LOCALES, applyLocale } from '../i18n/locale';
import type { PageDialogs } from '../shell/pageDialogs';
import { CLOSING_EVENT } from '../shell/windowClose';
import { type Route, keepRoute, parseRoute, routeFragment } from '../workspace/routes';
import { AppContext, type AppContextValue } from './context';
import { FileChooserHost } from '../shell/FileChooser';
import { ProjectList } from '../projects/ProjectList';
import { SubscriptionPage } from '../account/SubscriptionPage';
import { Workspace } from '../workspace/Workspace';

/** `dialogs`: the page's own choosers, where the process has no window to show the system's. */
export function App(props: { client: Client; initialLocale: Locale; storage: Storage; dialogs?: PageDialogs }) {
  const { client, storage } = props;
  const [locale, setLocaleState] = useState<Locale>(props.initialLocale);
  const [route, setRoute] = useState<Route>(() => parseRoute(window.location.hash));

  useEffect(() => {
    const follow = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener('hashchange', follow);
    return () => window.removeEventListener('hashchange', follow);
  }, []);

  useEffect(() => keepRoute(storage, route), [storage, route]);

  // the window is closing: it stays until what was typed is seen and sent, and says so meanwhile
  const [closing, setClosing] = useState(false);
  useEffect(() => {
    const on = () => setClosing(true);
    window.addEventListener(CLOSING_EVENT, on);
    return () => window.removeEventListener(CLOSING_EVENT, on);
  }, []);

  // leaving the page while typed edits are still being sent (from any project) asks first
  useEffect(() => {
    const ask = (e: BeforeUnloadEvent) => {
      if (!askBeforeLeaving(client.edits.sending())) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [client]);

  // the photo edits an earlier window kept but could not send (it was closed first) go at start
  const sentElsewhere = useRef(false);
  useEffect(() => {
    if (sentElsewhere.current) return;
    sentElsewhere.current = true;
    const open = parseRoute(window.location.hash);
    void client.sendKeptElsewhere(storage, open.page === 'project' ? open.projectId : null);
  }, [client, storage]);

  const started = useRef(false);
  useEffect(() => {
    void applyLocale(locale, storage, document, client.shellCommands.setNativeMenuLocale, started.current);
    started.current = true;
  }, [client, locale, storage]);

  const go = useCallback((next: Route) => {
    window.location.hash = routeFragment(next);
  }, []);

  const value: AppContextValue = useMemo(
    () => ({ client, locale, setLocale: setLocaleState, t: makeTranslate(locale), storage, kept: client.storage }),
    [client, locale, storage],
  );
  const t = value.t;

  return (
    <AppContext.Provider value={value}>
      {props.dialogs ? <FileChooserHost dialogs={props.dialogs} /> : null}
      {closing ? (
        <div className="closing-notice" role="status" data-testid="closing">
          {t('app.closing')}
        </div>
      ) : null}
      <div className="app">
        <nav className="topnav">
          <img src="halvesta-mark.png" alt="" className="mark" />
          <span className="brand">Halvesta</span>
          <button className="link" aria-current={route.page === 'projects'} onClick={() => go({ page: 'projects' })}>
            {t('nav.projects')}
          </button>
          <button className="link" aria-current={route.page === 'subscription'} onClick={() => go({ page: 'subscription' })} data-testid="subscription-open">
            {t.sentence('订阅')}
          </button>
          <span className="spacer" />
          <select aria-label={t('palette.language')} value={locale} onChange={(e) => setLocaleState(e.target.value as Locale)} data-testid="language">
            {LOCALES.map((l) => (
              <option key={l} value={l}>
                {t(`lang.${l}`)}
              </option>
            ))}
          </select>
        </nav>
        {route.page === 'subscription' ? (
          <SubscriptionPage />
        ) : route.page === 'projects' ? (
          <ProjectList onOpen={(projectId) => go({ page: 'project', projectId })} />
        ) : (
          <Workspace key={route.projectId} projectId={route.projectId} onLeave={() => go({ page: 'projects' })} />
        )}
      </div>
    </AppContext.Provider>
  );
}
