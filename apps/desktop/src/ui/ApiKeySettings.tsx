import { useState } from 'react';
import { useApp } from './context';
import { describeFailure } from './failure';

/** AI settings: the model provider's API key, stored in or deleted from the keyring. The field is
 * cleared once stored; the key is never shown again. */
export function ApiKeySettings() {
  const { client, t } = useApp();
  const [key, setKey] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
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
            return t.sentence('API key 已保存在钥匙串');
          });
        }}
      >
        <label>
          API key <input type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} data-testid="api-key-input" />
        </label>
        <button type="submit" disabled={busy || key.trim() === ''}>
          {t.sentence('保存 API key')}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await client.apiKey.remove();
              return t.sentence('API key 已删除');
            })
          }
        >
          {t.sentence('删除 API key')}
        </button>
      </form>
      {notice ? <p role="status">{notice}</p> : null}
    </section>
  );
}
