// The cloud account in Chromium against the real core: `halvesta-headless --serve 0` pointed at a
// loopback fake cloud (CORVALEN_CLOUD_ORIGIN). Sign-in through the panel (the opened page, the
// callback link posted to the harness's deep-link route as a second launch would hand it over),
// the signed-in name and e-mail on the project list, again after a reload (read from the keyring),
// then sign-out, which revokes the token. The login record lives in the desktop keyring, so this
// needs the unlocked keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, serve } from './core.mjs';
import { nextOpenedUrl, serveWithCloud, takeKeyringLock } from './cloud-session.mjs';
import { startFakeCloud } from './fake-cloud.mjs';
import { browserMissing, launch, newPage, shot } from './support.mjs';

const SERVICE = 'app.corvalen.halvesta.studio.cloud-session';
const ATTRIBUTES = ['service', SERVICE, 'account', 'cloud-session'];

function why() {
  if (!process.env.HALVESTA_TEST_KEYRING) return 'needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1)';
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/flock') || !existsSync('/usr/bin/secret-tool')) return 'needs flock and secret-tool';
  return browserMissing();
}

const keyringItem = () => {
  try {
    return execFileSync('/usr/bin/secret-tool', ['lookup', ...ATTRIBUTES], { encoding: 'utf8' });
  } catch {
    return null; // secret-tool exits 1 when nothing matches
  }
};
const clearKeyring = () => {
  try {
    execFileSync('/usr/bin/secret-tool', ['clear', ...ATTRIBUTES]);
  } catch {
    // nothing to clear
  }
};

describe('cloud account against halvesta-headless', { skip: why() ?? false }, () => {
  let release;
  let fake;
  let dataHome;
  let harness;
  let chromium;

  before(async () => {
    release = await takeKeyringLock();
    clearKeyring();
    fake = await startFakeCloud({ id: 'u-1', email: 'ana@example.com', name: '<b>Ana</b> Lima', avatar: null });
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-account-'));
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

  it('signs in through the panel, shows the account after a reload and signs out', async () => {
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    const panel = page.getByTestId('account-panel');
    const signIn = panel.getByTestId('account-sign-in');
    await signIn.waitFor();
    assert.equal(await signIn.textContent(), '登录');

    // "登录" opens the cloud's sign-in page while the panel waits.
    const opened = nextOpenedUrl(harness.child);
    await signIn.click();
    const pageUrl = await opened;
    await panel.getByTestId('account-waiting').waitFor();
    const asked = new URL(pageUrl);
    assert.equal(asked.origin, fake.origin);
    assert.equal(asked.pathname, '/shared');
    assert.deepEqual([...asked.searchParams.keys()], ['desktop', 'request', 'state']);
    assert.equal(asked.searchParams.get('desktop'), '1');
    const start = fake.requests.find((r) => r.path === '/api/v2/auth/desktop/start');
    assert.equal(JSON.parse(start.body).code_challenge.length, 43);

    // The user signs in in the browser; the cloud's page hands back the callback link, which a
    // second launch passes to the running application.
    const link = await (await fetch(pageUrl)).text();
    assert.match(link, /^halvesta:\/\/callback\?code=[0-9a-f]{64}&state=/);
    const base = harness.url.replace(/[^/]*$/, '');
    const posted = await fetch(`${base}deep-link`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: link }) });
    assert.equal(posted.status, 200);

    // Name and e-mail, the markup in the name shown as text.
    const name = panel.getByTestId('account-name');
    await name.waitFor();
    assert.equal(await name.textContent(), '<b>Ana</b> Lima');
    assert.equal(await panel.locator('[data-testid="account-name"] b').count(), 0);
    assert.equal(await panel.getByTestId('account-email').textContent(), 'ana@example.com');
    assert.deepEqual(fake.exchanges, [{ challenge: JSON.parse(start.body).code_challenge, verified: true }]);
    const [token] = fake.liveTokens();
    assert.ok(token);
    assert.ok(fake.requests.some((r) => r.method === 'POST' && r.path === '/api/v2/devices' && r.auth === `Bearer ${token}`));
    assert.ok(keyringItem()?.includes(token), 'the login record is in the keyring');
    await shot(page, 'account-signed-in');

    // A reload reads the account from the keyring again.
    await page.reload();
    await panel.getByTestId('account-name').waitFor();
    assert.equal(await panel.getByTestId('account-name').textContent(), '<b>Ana</b> Lima');
    assert.equal(await panel.getByTestId('account-email').textContent(), 'ana@example.com');

    // Sign-out revokes the token at the cloud, removes the record and shows "登录" again.
    await panel.getByTestId('account-logout').click();
    await signIn.waitFor();
    assert.equal(await signIn.textContent(), '登录');
    assert.deepEqual(fake.revoked, [token]);
    assert.deepEqual(fake.liveTokens(), []);
    assert.equal(keyringItem(), null);
    assert.equal(await panel.getByTestId('account-name').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// A machine without a keyring (the session bus address leads nowhere): nobody is signed in and the
// list shows no error; 登录 says what is missing.
describe('the account without a keyring', { skip: (existsSync(HARNESS) ? browserMissing() : `no headless harness at ${HARNESS}`) ?? false }, () => {
  it('shows no sign-in error, and signing in says a keyring is needed', async () => {
    const dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-nokeyring-'));
    const saved = process.env.DBUS_SESSION_BUS_ADDRESS;
    process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(dataHome, 'no-bus')}`;
    let harness;
    try {
      harness = await serve(dataHome);
    } finally {
      if (saved === undefined) delete process.env.DBUS_SESSION_BUS_ADDRESS;
      else process.env.DBUS_SESSION_BUS_ADDRESS = saved;
    }
    const chromium = await launch();
    try {
      const { page } = await newPage(chromium);
      await page.goto(`${harness.url}#/projects`);
      await page.waitForSelector('[data-testid="account-sign-in"]:not([disabled])', { timeout: 15000 });
      assert.ok(!(await page.textContent('body')).includes('无法读取登录信息'));
      await page.getByTestId('account-sign-in').click();
      await page.getByText('本机没有系统钥匙串（Secret Service），需要一个钥匙串才能保存登录信息和 API 密钥。').waitFor({ timeout: 15000 });
      await shot(page, 'account-no-keyring');
    } finally {
      await chromium.close();
      await harness.stop();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
});
