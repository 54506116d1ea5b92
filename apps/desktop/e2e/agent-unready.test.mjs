// The agent drawer while no task can start, in Chromium against the real core: `halvesta-headless
// --serve 0` on the hosted engine with the keyring's login item cleared, so nobody is signed in.
// The project list's API key field names the provider and address the key is for; in the demo
// project's drawer the reason is the sign-in with its button, 发送 is disabled with that reason in
// both modes, nothing is sent, and the button starts the sign-in in the system browser. The login
// item lives in the desktop keyring: this needs the unlocked keyring session of scripts/test.sh
// (HALVESTA_TEST_KEYRING=1).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS } from './core.mjs';
import { nextOpenedUrl, serveWithCloud, takeKeyringLock } from './cloud-session.mjs';
import { startFakeCloud } from './fake-cloud.mjs';
import { browserMissing, launch, newPage, shot } from './support.mjs';

function why() {
  if (!process.env.HALVESTA_TEST_KEYRING) return 'needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1)';
  if (!existsSync('/usr/bin/flock') || !existsSync('/usr/bin/secret-tool')) return 'needs flock and secret-tool';
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

describe('the agent drawer with no task able to start', { skip: why() ?? false }, () => {
  let release;
  let fake;
  let dataHome;
  let harness;
  let chromium;

  before(async () => {
    release = await takeKeyringLock();
    try {
      execFileSync('/usr/bin/secret-tool', ['clear', 'service', 'app.corvalen.halvesta.studio.cloud-session', 'account', 'cloud-session']);
    } catch {
      // nobody was signed in
    }
    fake = await startFakeCloud({ id: 'u-1', email: 'ana@example.com', name: 'Ana', avatar: null });
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-unready-'));
    // The hosted engine, and no key of the user's own.
    process.env.CORVALEN_OPENAI_API_KEY = '';
    delete process.env.CORVALEN_AI_ENGINE;
    harness = await serveWithCloud(dataHome, fake.origin);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    await fake?.close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
    if (release) await release();
  });

  it('says why and what mends it, and keeps 发送 disabled with that reason', async () => {
    const { page, errors } = await newPage(chromium);
    const sent = [];
    page.on('request', (r) => {
      if (!r.url().includes('/invoke') || r.method() !== 'POST') return;
      const cmd = JSON.parse(r.postData() ?? '{}').cmd;
      if (cmd === 'agent_request' || cmd === 'agent_chat' || cmd === 'agent_chat_stream') sent.push(cmd);
    });

    await page.goto(`${harness.url}#/projects`);
    const target = page.getByTestId('api-key-target');
    await page.waitForFunction(() => document.querySelector('[data-testid="api-key-target"]')?.textContent?.includes('https://'));
    assert.equal(await target.textContent(), '密钥用于 openai · https://api.openai.com/v1（默认地址）');
    // With no key stored, deleting one says that nothing was deleted.
    const settings = page.getByTestId('api-key-settings');
    await settings.getByRole('button', { name: '删除 API 密钥' }).click();
    await settings.getByRole('status').getByText('钥匙串里没有保存 API 密钥，没有删除任何内容。').waitFor();

    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.keyboard.press('Control+Shift+A');
    const drawer = page.locator('[data-agent-drawer]');
    await drawer.waitFor();
    await drawer.getByTestId('agent-readiness').waitFor();
    assert.equal(await drawer.getByTestId('agent-readiness').textContent(), '请先登录 Halvesta');
    assert.match(await drawer.getByTestId('agent-mend').textContent(), /^登录后即可委托任务和聊天。/);
    // and the other road to a model: a key of one's own
    assert.match(await drawer.getByTestId('agent-mend-other').textContent(), /“API 密钥”栏/);

    await drawer.getByRole('textbox').fill('选出 30 张冬天的照片');
    for (const mode of ['任务模式', '聊天模式']) {
      await drawer.getByRole('tab', { name: mode }).click();
      if (mode === '聊天模式') await drawer.getByRole('textbox').fill('逆光怎么拍？');
      const send = drawer.getByRole('button', { name: '发送' });
      assert.equal(await send.isDisabled(), true, mode);
      assert.equal(await send.getAttribute('title'), '请先登录 Halvesta', mode);
    }
    await shot(page, 'agent-drawer-signed-out');

    const opened = nextOpenedUrl(harness.child);
    await drawer.getByTestId('agent-sign-in').click();
    assert.ok((await opened).startsWith(fake.origin), 'the sign-in page of the cloud opened');
    assert.deepEqual(sent, [], 'no task or chat request was sent');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
