import { useCallback, useEffect, useState } from 'react';
import type { CloudStatus } from '../api/check';
import { catalogPlans, figureRows, type Plan } from '../sharing/sharing';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { useRun } from '../components/useRun';

/**
 * The subscription page: the plan catalog (readable signed out), and for a signed-in account its
 * billing overview and usage, checkout of a plan, the billing portal and cancelling a checkout.
 * Payment pages open in the system browser; what the cloud sends is shown as text.
 */
export function SubscriptionPage() {
  const { client, t } = useApp();
  const [plans, setPlans] = useState<Plan[] | null>(null);
  const [account, setAccount] = useState<CloudStatus | null>(null);
  const [overview, setOverview] = useState<[string, string][]>([]);
  const [usage, setUsage] = useState<[string, string][]>([]);
  const { busy, failure, setFailure, run } = useRun(t);

  const load = useCallback(async () => {
    try {
      setPlans(catalogPlans(await client.billing.catalog()));
      const s = await client.cloud.status();
      setAccount(s);
      if (s.authenticated) {
        setOverview(figureRows(await client.billing.overview()));
        setUsage(figureRows(await client.billing.statsOverview()));
      }
    } catch (e) {
      setFailure(describeFailure(e, t));
    }
  }, [client, t]);
  useEffect(() => void load(), [load]);

  const signedIn = account?.authenticated ?? false;
  const table = (rows: [string, string][], testId: string) => (
    <table data-testid={testId}>
      <tbody>
        {rows.map(([k, v]) => (
          <tr key={k}>
            <th>{k}</th>
            <td>{v}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <main className="subscription" data-testid="subscription-page">
      <h1>{t.sentence('订阅')}</h1>
      <section>
        <h2>{t.sentence('订阅方案')}</h2>
        <ul data-testid="subscription-plans">
          {(plans ?? []).map((p) => (
            <li key={p.id}>
              <strong>{p.name}</strong> <span className="muted">{p.price}</span>{' '}
              <button disabled={busy || !signedIn} onClick={() => void run(() => client.billing.checkout(p.id))}>
                {t.sentence('选择此方案')}
              </button>
            </li>
          ))}
        </ul>
      </section>
      {signedIn ? (
        <>
          <section>
            <h2>{t.sentence('账户概览')}</h2>
            {table(overview, 'subscription-overview')}
            <h2>{t.sentence('用量')}</h2>
            {table(usage, 'subscription-usage')}
          </section>
          <div className="actions">
            <button disabled={busy} onClick={() => void run(() => client.billing.manage())}>
              {t.sentence('管理订阅')}
            </button>
            <button disabled={busy} onClick={() => void run(() => client.billing.cancelCheckout())}>
              {t.sentence('取消付款')}
            </button>
          </div>
        </>
      ) : (
        <p className="muted">{t.sentence('登录后可查看概览与用量')}</p>
      )}
      {failure ? (
        <p className="error" role="alert" data-testid="subscription-error">
          {failure}
        </p>
      ) : null}
    </main>
  );
}
