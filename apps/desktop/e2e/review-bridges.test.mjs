// The review screens in Chromium against the real core: `halvesta-headless --serve 0` on a fresh
// data root. A publication's "审稿讨论" takes two comments into one thread, "解决" moves it below
// the open ones, "重新打开" brings it back, and "pub_review" agrees with the panel; finalizing is
// refused naming the open threads. The sequence view's "提案" lists a proposal made through
// "execute_v2_command" with its operations. A comment with markup is shown as text.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, invoke, serve } from './core.mjs';
import { browserMissing, clickBar, keepEntries, launch, newPage, shot } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** Whether the core has the command (a call it refuses with its own error still counts). */
async function has(url, cmd, args) {
  try {
    await invoke(url, cmd, args);
  } catch (e) {
    if (typeof e === 'string' && e.includes(`Command ${cmd} not found`)) return false;
  }
  return true;
}

const MARKUP = '<img src=x onerror="window.__injected=1">封面偏暗';

describe('review threads and proposals against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-review-'));
    harness = await serve(dataHome);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('discusses a publication in review threads', async (t) => {
    const url = harness.url;
    if (!(await has(url, 'pub_review', { projectId: DEMO, publicationId: 'none' }))) return t.skip('the core has no "pub_review" yet');
    const { page, errors } = await newPage(chromium);
    await page.goto(`${url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    const button = (name, within = page) => within.getByRole('button', { name, exact: true });
    await clickBar(page, '出版物');
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill('Spring');
    await button('创建').click();
    const editor = page.getByTestId('publication-editor');
    await editor.waitFor();
    const publicationId = await editor.getAttribute('data-publication-id');

    await button('审稿讨论').click();
    const panel = page.getByTestId('publication-review');
    await panel.waitFor();
    const field = panel.getByLabel('审稿意见');
    const post = async (text, threads) => {
      await field.fill(text);
      await button('发表', panel).click();
      await page.waitForFunction(({ n, text }) => {
        const p = document.querySelector('[data-testid="publication-review"]');
        // the comment itself, not the field: a controlled textarea's text is its value too
        return p.querySelectorAll('[data-thread-id]').length === n
          && [...p.querySelectorAll('[data-comment-id]')].some((c) => c.textContent.includes(text));
      }, { n: threads, text }, { timeout: 30000 });
    };
    await post(MARKUP, 1);
    await post('同意，换一张亮一点的', 1);
    const first = panel.locator('[data-thread-id]').first();
    const threadId = await first.getAttribute('data-thread-id');
    assert.equal(await first.locator('[data-comment-id]').count(), 2);
    assert.equal(await first.locator('img').count(), 0, 'a comment with markup is text');
    assert.equal(await page.evaluate(() => window.__injected ?? null), null);

    // resolved, then a new comment opens a second thread above it
    await button('解决', first).click();
    await panel.locator(`[data-thread-id="${threadId}"][data-state="resolved"]`).waitFor();
    await post('第二页留白太多', 2);
    const order = () => panel.locator('[data-thread-id]').evaluateAll((els) => els.map((e) => [e.getAttribute('data-thread-id'), e.getAttribute('data-state')]));
    let shown = await order();
    assert.deepEqual(shown.map(([, s]) => s), ['open', 'resolved']);
    assert.equal(shown[1][0], threadId);
    await shot(page, 'publication-review');

    // the state bar: finalizing waits for the open threads and names them
    await button('送审').click();
    await editor.locator('[data-testid="publication-state"]', { hasText: '审阅中' }).waitFor();
    await button('定稿').click();
    await page.getByTestId('publication-status').filter({ hasText: '未解决的讨论：' }).waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('publication-status').textContent(), /第二页留白太多/);

    // "重新打开" brings the first thread back among the open ones, as "pub_review" has it
    await button('重新打开', panel.locator(`[data-thread-id="${threadId}"]`)).click();
    await panel.locator(`[data-thread-id="${threadId}"][data-state="open"]`).waitFor();
    shown = await order();
    const core = await invoke(url, 'pub_review', { projectId: DEMO, publicationId });
    assert.deepEqual(shown, core.threads.map((x) => [x.id, x.state]));
    assert.equal(core.open, 2);
    assert.deepEqual(core.threads.find((x) => x.id === threadId).comments.map((c) => c.body), [MARKUP, '同意，换一张亮一点的']);

    // the panel in the other languages
    for (const [locale, publications, label] of [['en', 'Publications', 'Review threads'], ['ja', '出版物', 'レビューの議論'], ['ko', '출판물', '검토 토론']]) {
      await keepEntries(page.url(), { 'halvesta-locale': locale });
      await page.reload();
      await page.getByTestId('workspace').waitFor();
      // the reload opens the publication again, under the panel's name in the language
      await page.locator(`[data-testid="publication-editor"][data-publication-id="${publicationId}"]`).waitFor();
      await page.getByRole('region', { name: publications }).waitFor();
      await button(label).click();
      await panel.locator('[data-thread-id]').first().waitFor();
      await shot(page, `publication-review-${locale}`);
    }
    await keepEntries(page.url(), { 'halvesta-locale': 'zh' });
    assert.deepEqual(errors, []);
  });

  it('lists the proposals of the sequence', async (t) => {
    const url = harness.url;
    if (!(await has(url, 'get_proposals', { projectId: DEMO }))) return t.skip('the core has no "get_proposals" yet');
    const view = await invoke(url, 'get_project', { projectId: DEMO, compact: true });
    const [a, b] = view.photos;
    const envelope = {
      version: '2.0', command_id: randomUUID(), workspace_id: 'local-workspace', project_id: DEMO, expected_revision: view.revision,
      idempotency_key: randomUUID(), kind: 'proposal.create',
      payload: { base_revision: view.revision, title: '<b>换开头</b>', operations: [
        { operation_id: 'o1', photo_id: a.id, op: 'add', to_index: 0, reason: '更安静' },
        { operation_id: 'o2', photo_id: b.id, op: 'remove' },
      ] },
    };
    const created = await invoke(url, 'execute_v2_command', { envelope, principal: 'local-owner' });
    assert.equal(created.ok, true, JSON.stringify(created));

    const { page, errors } = await newPage(chromium);
    // the pages of one data folder share their core's copy: the publication open above is not this test's
    await keepEntries(url, { [`halvesta.place.${DEMO}`]: null });
    await page.goto(`${url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: /序列/ }).click();
    await clickBar(page, '提案');
    const list = page.getByTestId('proposal-list');
    const entry = list.locator(`[data-proposal-id="${created.proposal_id}"]`);
    await entry.waitFor({ timeout: 30000 });
    assert.equal(await entry.locator('h3').textContent(), '<b>换开头</b>');
    assert.equal(await entry.locator('b').count(), 0);
    const ops = await entry.locator('[data-operation-id]').allTextContents();
    assert.equal(ops.length, 2);
    assert.match(ops[0], new RegExp(`加入 ${a.name} → 第 1 位 · 更安静`));
    assert.match(ops[1], new RegExp(`移出 ${b.name}`));
    assert.match(await entry.textContent(), new RegExp(`基于项目版本 ${view.revision}`));
    await shot(page, 'proposal-list');
    assert.deepEqual(errors, []);
  });
});
