import { useEffect, useState } from 'react';
import { type AiSettings, QUALITY_FIRST_EFFECT, type QualitySetting, dollars, keyTarget, keyUse, readQualitySetting } from '../assistant/agent';
import { fill } from '../i18n/dictionaries';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';

/** AI settings: the model provider's API key, stored in or deleted from the keyring. The field is
 * cleared once stored; the key is never shown again. It names the provider and the address the key
 * is sent to: the configured base URL while a key of the user's own is in use, else the default. */
export function ApiKeySettings() {
  const { client, t } = useApp();
  const [key, setKey] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [settings, setSettings] = useState<AiSettings | null>(null);
  const [read, setRead] = useState(0);
  useEffect(() => {
    let gone = false;
    // no project is looked up: the settings of the engine itself
    client.agent
      .aiConfig('')
      .then((s) => (gone ? undefined : setSettings(s as AiSettings)))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [client, read]);
  const target = keyTarget(settings);
  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      setNotice(await work());
    } catch (e) {
      setNotice(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="api-key" data-testid="api-key-settings">
      <h2>{t.sentence('AI 设置')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            await client.apiKey.store(key);
            setKey('');
            setRead((n) => n + 1);
            return t.sentence('API 密钥已保存在钥匙串');
          });
        }}
      >
        <label>
          {t.sentence('API 密钥')} <input type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} data-testid="api-key-input" />
        </label>
        <button type="submit" disabled={busy || key.trim() === ''}>
          {t.sentence('保存 API 密钥')}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              // what the deletion did depends on where the key in use came from
              const source = settings?.keySource ?? null;
              await client.apiKey.remove();
              setRead((n) => n + 1);
              if (source === 'keychain') return t.sentence('API 密钥已删除');
              if (source === 'env') return t.sentence('钥匙串里没有可删除的 API 密钥；正在使用的密钥来自启动时的设置，这里删不掉。');
              return t.sentence('钥匙串里没有保存 API 密钥，没有删除任何内容。');
            })
          }
        >
          {t.sentence('删除 API 密钥')}
        </button>
      </form>
      <p className="muted" data-testid="api-key-target">
        {(target.configured ? t.sentence('密钥用于 {provider} · {address}') : t.sentence('密钥用于 {provider} · {address}（默认地址）'))
          .replace('{provider}', target.provider)
          .replace('{address}', target.baseUrl)}
      </p>
      {keyUse(settings) ? <p className="muted" data-testid="api-key-use">{t.sentence(keyUse(settings) as string)}</p> : null}
      <QualityFirst />
      {notice ? <p role="status">{notice}</p> : null}
    </section>
  );
}

/**
 * The "quality first" switch: it raises the cost a task may reach from $0.50 to $1.00 (never past
 * the task's own budget), for every later round, running tasks included.
 */
function QualityFirst() {
  const { client, t } = useApp();
  const [setting, setSetting] = useState<QualitySetting | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let gone = false;
    client.agent.qualityFirst().then(
      (v) => !gone && setSetting(readQualitySetting(v)),
      () => undefined, // a core without the setting: no switch
    );
    return () => {
      gone = true;
    };
  }, [client]);
  if (!setting) return null;
  const change = async (enabled: boolean) => {
    setBusy(true);
    setFailure(null);
    try {
      setSetting(readQualitySetting(await client.agent.setQualityFirst(enabled)));
    } catch (e) {
      setFailure(describeFailure(e, t));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="quality-first" data-testid="quality-first">
      <label>
        <input type="checkbox" checked={setting.qualityFirst} disabled={busy} onChange={(e) => void change(e.target.checked)} />
        {t.sentence('质量优先')}
      </label>
      <p className="muted" data-testid="quality-first-effect">
        {fill(t.sentence(QUALITY_FIRST_EFFECT), { ceiling: dollars(setting.costCeilingMinorUsd) })}
      </p>
      {failure ? <p className="error" role="alert">{failure}</p> : null}
    </div>
  );
}
