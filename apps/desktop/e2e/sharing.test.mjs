// Sharing and the subscription page in Chromium against the real core: `halvesta-headless --serve
// 0` pointed at the loopback fake cloud, signed in through the desktop keyring (the login record
// written as a finished sign-in leaves it). The sharing window promotes the demo project and shows
// the shared state and review link; the subscription page shows the cloud's catalog as text. The
// consent says before the click that local editing stops; once shared, the project list and the
// workspace say so and every control whose command the promotion gate refuses is off.
// Needs the unlocked keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { serveWithCloud, takeKeyringLock } from './cloud-session.mjs';
import { randomUUID } from 'node:crypto';
import { HARNESS, invoke } from './core.mjs';
import { startFakeCloud } from './fake-cloud.mjs';
import { browserMissing, clickBar, keptEntry, launch, newPage, shot, shotsAtBothSizes } from './support.mjs';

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
    // a board of the project, made before it is shared
    const boardId = randomUUID();
    await invoke(harness.url, 'canvas_execute', {
      request: {
        schemaVersion: 3, commandId: boardId, idempotencyKey: boardId, projectId: 'demo-first-walk', boardId, baseRevision: 0,
        operations: [{ opId: randomUUID(), action: { type: 'CreateBoard', data: { title: '共享前的画布' } } }],
      },
    });
    await page.goto(`${harness.url}#/project/demo-first-walk`);
    await clickBar(page, { testId: 'sharing-open-dialog' });
    const dialog = page.getByTestId('sharing-dialog');
    await dialog.getByText('本地项目，尚未共享').waitFor();
    // before anything is clicked the window says that local editing stops, and the way back
    assert.match(await dialog.getByTestId('sharing-stops-editing').textContent(), /本机立即停止编辑此项目.*取消迁移/);
    assert.match(await dialog.locator('#sharing-resume-what').textContent(), /此后本机停止编辑/);
    assert.equal(await dialog.getByTestId('sharing-service').inputValue(), fake.origin);
    await dialog.getByTestId('sharing-review').fill('https://review.corvalen.app');
    await shotsAtBothSizes(page, 'sharing-consent');

    // Without the consent the core refuses and nothing is sent.
    await dialog.getByTestId('sharing-resume').click();
    await dialog.getByText('须明确授权派生预览共享，并选择继续或取消迁移').waitFor();
    assert.equal(fake.requests.filter((r) => r.path === '/api/v2/promotions').length, 0);

    // The cloud does not confirm at first: the project stays frozen, and the workspace and the list
    // say a promotion is under way (not that it is shared), with the way back to local editing.
    const finalize = `POST /projects/${fake.cloudProjectId}/finalize`;
    fake.routes.set(finalize, (_req, res) => {
      res.writeHead(503, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { code: 'CLOUD_UNAVAILABLE' } }));
    });
    await dialog.getByTestId('sharing-consent').check();
    await dialog.getByTestId('sharing-resume').click();
    await dialog.getByText('等待云端确认，项目已冻结').waitFor({ timeout: 30000 });
    assert.equal(await dialog.getByTestId('sharing-abort').isDisabled(), false);
    await page.keyboard.press('Escape');
    const frozenNote = page.getByTestId('project-frozen');
    await page.locator('[data-testid="project-frozen"][data-authority="local-promoting"]').waitFor();
    assert.match(await frozenNote.textContent(), /共享迁移进行中，本地编辑已暂停.*取消迁移/);
    assert.ok(!(await frozenNote.textContent()).includes('已共享'));
    assert.ok(await page.locator('.ws-bar .bar-row [data-testid="import-open"]').isDisabled());
    await shotsAtBothSizes(page, 'sharing-promoting');
    // the note's button opens the sharing window, where the promotion is resumed (or cancelled)
    fake.routes.delete(finalize);
    await frozenNote.getByRole('button').click();
    await dialog.getByText('等待云端确认，项目已冻结').waitFor();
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

    // the workspace says where editing happens now, in the promotion's own words, and takes no edit
    const frozen = page.getByTestId('project-frozen');
    await page.locator('[data-testid="workspace"][data-authority="shared"]').waitFor();
    assert.equal(await frozen.getAttribute('data-authority'), 'shared');
    const said = await frozen.textContent();
    assert.match(said, /此项目已共享，写入权威在云端/);
    assert.ok(!said.includes('迁移中'), said);
    for (const testId of ['undo', 'redo', 'import-open']) assert.ok(await page.locator(`.ws-bar .bar-row [data-testid="${testId}"]`).isDisabled(), testId);
    const before = await invoke(harness.url, 'get_project', { projectId: 'demo-first-walk', compact: true });
    const first = before.photos[0];
    await page.locator(`[data-testid="grid"] [data-photo-id="${first.id}"]`).click();
    for (const key of ['k', '3']) await page.keyboard.press(key);
    assert.match(await page.getByTestId('status').textContent(), /此项目已共享/);
    const inspector = page.locator('.side-panel');
    assert.ok(await inspector.getByTestId('note-field').locator('xpath=ancestor::form//button[@type="submit"]').isDisabled());
    for (const b of await inspector.locator('.keep, .reject').all()) assert.ok(await b.isDisabled());
    assert.equal(await keptEntry(page, 'halvesta.edits.pending.v1.demo-first-walk', (v) => v === null), null);
    const afterKeys = await invoke(harness.url, 'get_project', { projectId: 'demo-first-walk', compact: true });
    assert.equal(afterKeys.revision, before.revision);
    // the board's tools are off and its note says why
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.getByRole('button', { name: '新建画布', exact: true }).waitFor();
    assert.ok(await page.getByRole('button', { name: '新建画布', exact: true }).isDisabled());
    await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();
    await page.getByTestId('board-reason').getByText('此项目已共享', { exact: false }).waitFor();
    for (const tool of ['文字', '评论', '撤销', '重做']) {
      const onBar = page.locator('.board-toolbar .bar-row').getByRole('button', { name: tool, exact: true });
      if ((await onBar.count()) > 0) assert.ok(await onBar.isDisabled(), tool);
    }
    await shotsAtBothSizes(page, 'sharing-shared-board');
    // nor does a publication or the memory take a command
    await clickBar(page, '出版物');
    assert.ok(await page.getByRole('button', { name: '新建出版物', exact: true }).isDisabled());
    await clickBar(page, '出版物');
    await clickBar(page, '偏好记忆');
    const memory = page.getByTestId('memory-panel');
    await memory.getByTestId('memory-notice').waitFor();
    assert.ok(await memory.getByRole('button', { name: '清除观察缓存', exact: true }).isDisabled());
    await memory.getByRole('button', { name: '关闭', exact: true }).click();
    // the project list marks it
    await page.getByRole('button', { name: '← 项目' }).click();
    await page.locator('[data-project-id="demo-first-walk"] [data-testid="project-authority"]').getByText('已共享', { exact: true }).waitFor();
    await shotsAtBothSizes(page, 'sharing-shared-list');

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
