import { useCallback, useEffect, useRef, useState } from 'react';
import type { CloudStatus } from '../api/check';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { readKept, writeKept } from '../components/useKept';

const NAME_KEY = 'account-display-name';
const isText = (v: unknown): v is string => typeof v === 'string';

/**
 * The cloud account on the project list: sign-in in the system browser (waiting, with a cancel),
 * then the account's name, e-mail and avatar, its display name and sign-out. The status is read
 * again after every "cloud-login-updated". Texts from the cloud are shown as text.
 */
export function AccountPanel() {
  const { client, t, kept: storage } = useApp();
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState('');
  const tRef = useRef(t);
  tRef.current = t;

  const show = useCallback((s: CloudStatus) => {
    setStatus(s);
    // a display name typed and not saved is shown again until it is saved
    setName(readKept(storage, NAME_KEY, isText) ?? s.user?.name ?? '');
    setFailure(null);
  }, [storage]);
  const reload = useCallback(async () => {
    try {
      show(await client.cloud.status());
    } catch (e) {
      setFailure(describeFailure(e, tRef.current));
    }
  }, [client, show]);

  useEffect(() => {
    void reload();
    let gone = false;
    let unlisten: (() => void) | null = null;
    client
      .listen('cloud-login-updated', () => void reload())
      .then((f) => (gone ? f() : (unlisten = f)))
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [client, reload]);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setFailure(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };

  const user = status?.user ?? null;
  return (
    <section className="account" data-testid="account-panel">
      {user ? (
        <>
          {user.avatar ? <img className="avatar" src={user.avatar} alt="" width={32} height={32} /> : null}
          <div className="account-who">
            <strong data-testid="account-name">{user.name}</strong>{' '}
            <span className="muted" data-testid="account-email">
              {user.email}
            </span>
          </div>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void run(async () => {
                const saved = await client.cloud.updateProfile(name);
                writeKept(storage, NAME_KEY, null, null);
                show(saved);
              });
            }}
          >
            <label>
              {t.sentence('显示名称')}{' '}
              <input value={name} onChange={(e) => {
                setName(e.target.value);
                writeKept(storage, NAME_KEY, e.target.value, user.name);
              }} data-testid="account-display-name" />
            </label>
            <button type="submit" disabled={busy}>
              {t('common.save')}
            </button>
          </form>
          <button onClick={() => void run(() => client.cloud.logout())} disabled={busy} data-testid="account-logout">
            {t.sentence('退出登录')}
          </button>
        </>
      ) : status?.waiting ? (
        <>
          <span data-testid="account-waiting">{t.sentence('正在浏览器中等待登录…')}</span>
          <button onClick={() => void run(() => client.cloud.cancel())} disabled={busy} data-testid="account-cancel">
            {t('common.cancel')}
          </button>
        </>
      ) : (
        <button className="primary" onClick={() => void run(() => client.cloud.open())} disabled={busy || !status} data-testid="account-sign-in">
          {t.sentence('登录')}
        </button>
      )}
      {status?.error ? (
        <p className="error" role="alert" data-testid="account-error">
          {status.error}
        </p>
      ) : null}
      {failure ? (
        <p className="error" role="alert">
          {failure}
        </p>
      ) : null}
    </section>
  );
}
