// Sharing and the subscription page in Chromium against the real core: `halvesta-headless --serve
// 0` pointed at the loopback fake cloud, signed in through the desktop keyring (the login record
// written as a finished sign-in leaves it). The sharing window promotes the demo project and shows
// the shared state and review link; the subscription page shows the cloud's catalog as text.
// Needs the unlocked keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { serveWithCloud, takeKeyringLock } from './cloud-session.mjs';
import { HARNESS } from './core.mjs';
import { startFakeCloud } from './fake-cloud.mjs';
import { browserMissing, clickBar, launch, newPage, shot } from './support.mjs';

const ATTRIBUTES = ['service', 'app.corvalen.halvesta.studio.cloud-session', 'account', 'cloud-session'];

function why() {
  if (!process.env.HALVESTA_TEST_KEYRING) return 'needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1)';
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/flock') || !existsSync('/usr/bin/secret-tool')) return 'needs flock and secret-tool';
  return browserMissing();
}

const clearKeyring = () => {
  try {
    execFileSync('/usr/bin/secret-tool', ['clear', ...ATTRIBUTES]);
  } catch {
    // nothing to clear
  }
};

describe('sharing and subscription against halvesta-headless', { skip: why() ?? false }, () => {
  let release;
  let fake;
  let dataHome;
  let harness;
  let chromium;

  before(async () => {
    release = await takeKeyringLock();
    fake = await startFakeCloud({ id: 'u-1', email: 'ana@example.com', name: 'Ana', avatar: null });
    const record = { pending: null, session: { token: fake.issueToken(), user: fake.user } };
    execFileSync('/usr/bin/secret-tool', ['store', '--label=halvesta', ...ATTRIBUTES], { input: JSON.stringify(record) });
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-sharing-'));
    harness = await serveWithCloud(dataHome, fake.origin);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    await fake?.close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
    if (release) {
      clearKeyring();
      await release();
    }
  });

  it('promotes the demo project from the sharing window and shows the catalog', async () => {
    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/demo-first-walk`);
    await clickBar(page, { testId: 'sharing-open-dialog' });
    const dialog = page.getByTestId('sharing-dialog');
    await dialog.getByText('本地项目，尚未共享').waitFor();
    assert.equal(await dialog.getByTestId('sharing-service').inputValue(), fake.origin);
    await dialog.getByTestId('sharing-review').fill('https://review.corvalen.app');

    // Without the consent the core refuses and nothing is sent.
    await dialog.getByTestId('sharing-resume').click();
    await dialog.getByText('须明确授权派生预览共享，并选择继续或取消迁移').waitFor();
    assert.equal(fake.requests.filter((r) => r.path === '/api/v2/promotions').length, 0);

    await dialog.getByTestId('sharing-consent').check();
    await dialog.getByTestId('sharing-resume').click();
    await dialog.getByText('已共享：云端持有写入权威').waitFor({ timeout: 30000 });
    assert.equal(await dialog.getByTestId('sharing-link').textContent(), `https://review.corvalen.app/shared#project=${fake.cloudProjectId}`);
    const puts = fake.requests.filter((r) => r.method === 'PUT');
    assert.ok(puts.length > 0);
    assert.ok(puts.every((r) => r.path.startsWith(`/api/v2/projects/${fake.cloudProjectId}/previews/`)));
    assert.equal(await dialog.getByTestId('sharing-resume').isDisabled(), true);
    await shot(page, 'sharing-shared');
    await page.keyboard.press('Escape');

    await page.getByTestId('subscription-open').click();
    const plans = page.getByTestId('subscription-plans');
    await plans.getByText('Studio <i>月付</i>').waitFor();
    assert.equal(await plans.locator('i').count(), 0);
    await page.getByTestId('subscription-overview').getByText('studio').waitFor();
    assert.equal(await page.getByTestId('subscription-usage').locator('td').textContent(), '3');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
