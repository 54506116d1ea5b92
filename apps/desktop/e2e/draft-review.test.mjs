// The review of an agent's draft in Chromium against the real core: `halvesta-headless --serve 0`
// on a data root into which `halvesta-review-seed` wrote, while the harness was stopped, a draft
// of a source board as the board tools write it (a moved copy, a hidden copy, a new group around
// a new text). The panel lists the four changes; "拒绝" on the moved copy shows "rejected" there
// and in "canvas_comparison"; choosing the group previews it with its new member included;
// "采纳" writes both to the source board and the history lists the adoption; "撤回" and "确认撤回"
// take them away again; a thread on a change and its reply reach "canvas_editorial_discussion"
// and "解决" marks both; a preview gone stale is refused with its sentence and previewed again,
// and a removal the source changed since needs "确认移除"; a child draft with the frozen review
// shows the parent's decisions. The new text holds markup, which shows as text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, invoke, serve } from './core.mjs';
import { browserMissing, clickBar, launch, newPage, shot } from './support.mjs';

const SEED = path.join(path.dirname(HARNESS), 'halvesta-review-seed');

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync(SEED)) return `no review seed helper at ${SEED} (build the target halvesta-review-seed)`;
  return browserMissing();
}

const wait = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });

describe('draft review against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  const dataRoot = () => path.join(dataHome, 'app.corvalen.halvesta.studio', 'Corvalen');
  const seed = (...args) => JSON.parse(execFileSync(SEED, [args[0], dataRoot(), ...args.slice(1)], { encoding: 'utf8' }));

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-draft-review-'));
    // the first start makes the data root and the demo project; the drafts are written while it is stopped
    await (await serve(dataHome)).stop();
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('decides, previews, adopts, takes back, discusses and reads the frozen parent review', async () => {
    const ids = seed('draft');
    const P = ids.projectId;
    harness = await serve(dataHome);
    let url = harness.url;
    const compare = () => invoke(url, 'canvas_comparison', { projectId: P, boardId: ids.draftId });
    const first = await compare();
    const changeOf = (c, nodeId) => c.changes.find((x) => x.nodeId === nodeId);
    const cid = Object.fromEntries(['moved', 'hidden', 'added', 'group'].map((k) => [k, changeOf(first, ids[k]).id]));

    const { page, errors } = await newPage(chromium);
    const button = (name, within = page) => within.getByRole('button', { name, exact: true });
    const openBoard = async (boardId) => {
      await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();
      await page.locator(`[data-testid="board"][data-board-id="${boardId}"]`).waitFor();
    };
    await page.goto(`${url}#/project/${P}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await openBoard(ids.draftId);

    // the four changes with their decisions
    const review = page.getByTestId('draft-review');
    await review.waitFor();
    const row = (nodeId) => review.locator(`[data-change-id][data-node-id="${nodeId}"]`);
    await wait(page, () => document.querySelectorAll('[data-testid="draft-review"] [data-change-id]').length === 4);
    for (const k of ['moved', 'hidden', 'added', 'group']) {
      assert.equal(await row(ids[k]).getAttribute('data-change-id'), cid[k], k);
      assert.equal(await row(ids[k]).getAttribute('data-decision'), 'pending', k);
    }
    // the new text's markup is text
    assert.match(await row(ids.added).textContent(), /<img src=x/);
    assert.equal(await page.locator('[data-testid="draft-panels"] img[src="x"]').count(), 0);
    await shot(page, 'draft-review-changes');

    // "拒绝" on the moved copy: there and in the comparison
    await button('拒绝', row(ids.moved)).click();
    await wait(page, (n) => document.querySelector(`[data-testid="draft-review"] [data-node-id="${n}"]`)?.getAttribute('data-decision') === 'rejected', ids.moved);
    assert.equal(changeOf(await compare(), ids.moved).decision, 'rejected');

    // choosing the group previews it with its new member included
    await row(ids.group).getByRole('checkbox', { name: '选择', exact: true }).check();
    await button('预览合并', review).click();
    const preview = page.getByTestId('merge-preview');
    await preview.waitFor();
    assert.equal(await preview.getAttribute('data-can-apply'), 'true', await preview.textContent());
    assert.equal(await preview.locator(`[data-change-id="${cid.group}"]`).getAttribute('data-auto-included'), 'false');
    assert.equal(await preview.locator(`[data-change-id="${cid.added}"]`).getAttribute('data-auto-included'), 'true');
    assert.match(await preview.locator(`[data-change-id="${cid.added}"]`).textContent(), /<img src=x/);
    assert.equal(await page.locator('[data-testid="draft-panels"] img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected ?? null), null);
    await shot(page, 'draft-review-preview');

    // "采纳": the two nodes reach the source board and the changes read accepted
    await button('采纳', preview).click();
    await preview.waitFor({ state: 'detached' });
    for (const k of ['group', 'added']) {
      await wait(page, (n) => document.querySelector(`[data-testid="draft-review"] [data-node-id="${n}"]`)?.getAttribute('data-decision') === 'accepted', ids[k]);
    }
    const sourceTypes = async () => (await invoke(url, 'canvas_snapshot', { projectId: P, boardId: ids.sourceId })).nodes.map((n) => n.nodeType).sort();
    assert.deepEqual(await sourceTypes(), ['group', 'photo', 'photo', 'text']);

    // the source board's history lists the adoption; "撤回" and "确认撤回" take it back
    await openBoard(ids.sourceId);
    await clickBar(page, '编辑历史', '.board-toolbar');
    const history = page.getByTestId('editorial-history');
    await history.locator('[data-command-id]').first().waitFor();
    assert.equal(await history.locator('[data-command-id]').count(), 1);
    const merge = history.locator('[data-command-id]').first();
    assert.equal(await merge.getAttribute('data-compensation'), 'false');
    await button('撤回', merge).click();
    const revert = page.getByTestId('revert-preview');
    await revert.waitFor();
    assert.equal(await revert.getAttribute('data-can-apply'), 'true', await revert.textContent());
    await shot(page, 'draft-review-revert');
    await button('确认撤回', revert).click();
    await revert.waitFor({ state: 'detached' });
    await wait(page, () => document.querySelectorAll('[data-testid="editorial-history"] [data-command-id]').length === 2);
    const entries = history.locator('[data-command-id]');
    assert.equal(await entries.nth(0).getAttribute('data-compensation'), 'true');
    assert.equal(await entries.nth(1).getAttribute('data-compensated'), 'true');
    assert.deepEqual(await sourceTypes(), ['photo', 'photo']);
    const listed = await invoke(url, 'canvas_editorial_history', { projectId: P, boardId: ids.sourceId });
    assert.deepEqual(listed.map((e) => e.isCompensation), [true, false]);

    // a thread on a change and a reply; "解决" marks both resolved
    await openBoard(ids.draftId);
    await review.waitFor();
    const discussion = page.getByTestId('draft-discussion');
    await button('评论', row(ids.moved)).click();
    await wait(page, (n) => document.querySelector(`[data-testid="draft-review"] [data-node-id="${n}"]`)?.getAttribute('data-highlighted') === 'true', ids.moved);
    const field = discussion.getByLabel('批注');
    const root = '<b>再往左</b>一点';
    await field.fill(root);
    await button('发表', discussion).click();
    await discussion.locator('[data-message-id]').first().waitFor();
    await button('回复', discussion).click();
    await field.fill('同意');
    await button('发表', discussion).click();
    await wait(page, () => document.querySelectorAll('[data-testid="draft-discussion"] [data-message-id]').length === 2);
    assert.equal(await discussion.locator('b').count(), 0, 'a comment with markup is text');
    const rev = first.draft.revision;
    let read = await invoke(url, 'canvas_editorial_discussion', { projectId: P, draftId: ids.draftId, revision: rev });
    assert.deepEqual(read.messages.map((m) => [m.changeId, m.body, m.isReply, m.rootBody]), [[cid.moved, root, false, root], [cid.moved, '同意', true, root]]);
    await button('解决', discussion).click();
    await wait(page, () => [...document.querySelectorAll('[data-testid="draft-discussion"] [data-message-id]')].every((m) => m.getAttribute('data-resolved') === 'true'));
    read = await invoke(url, 'canvas_editorial_discussion', { projectId: P, draftId: ids.draftId, revision: rev });
    assert.deepEqual(read.messages.map((m) => m.resolved), [true, true]);
    await button('重新打开', discussion).waitFor();
    await shot(page, 'draft-review-discussion');

    // a preview gone stale: the source board moves the hidden photo's original meanwhile; "采纳" is
    // refused with its sentence and the panel previews again; the removal then needs "确认移除"
    await row(ids.hidden).getByRole('checkbox', { name: '选择', exact: true }).check();
    await button('预览合并', review).click();
    await preview.waitFor();
    assert.equal(await preview.getAttribute('data-can-apply'), 'true', await preview.textContent());
    const source = await invoke(url, 'canvas_snapshot', { projectId: P, boardId: ids.sourceId });
    const original = changeOf(first, ids.hidden).sourceNodeId;
    const moveId = crypto.randomUUID();
    await invoke(url, 'canvas_execute', { request: {
      schemaVersion: 3, commandId: moveId, idempotencyKey: moveId, projectId: P, boardId: ids.sourceId, baseRevision: source.board.revision,
      operations: [{ opId: crypto.randomUUID(), action: { type: 'MoveNodes', data: { boardId: ids.sourceId, nodeIds: [original], dx: 0, dy: 40 } } }],
    } });
    await button('采纳', preview).click();
    await page.getByTestId('review-status').waitFor();
    assert.equal(await page.getByTestId('review-status').textContent(), '画布已更新，请刷新后重新操作');
    await wait(page, () => document.querySelector('[data-testid="merge-preview"]')?.getAttribute('data-can-apply') === 'false');
    assert.match(await page.getByTestId('blocking-reasons').textContent(), /原画布已有修改/);
    await shot(page, 'draft-review-stale');
    await button('预览合并', review).click();
    const removal = preview.locator(`[data-conflict-change="${cid.hidden}"][data-kind="remove_changed"]`);
    await removal.waitFor();
    assert.equal(await preview.getAttribute('data-can-apply'), 'false');
    await button('确认移除', removal).click();
    await wait(page, () => document.querySelector('[data-testid="merge-preview"]')?.getAttribute('data-can-apply') === 'true');
    await button('采纳', preview).click();
    await preview.waitFor({ state: 'detached' });
    await wait(page, (n) => document.querySelector(`[data-testid="draft-review"] [data-node-id="${n}"]`)?.getAttribute('data-decision') === 'accepted', ids.hidden);
    assert.deepEqual(await sourceTypes(), ['photo']);

    // a child draft of this one, its review frozen at delegation, shows the parent's decisions
    await harness.stop();
    const child = seed('child', ids.draftId);
    harness = await serve(dataHome);
    url = harness.url;
    await page.goto(`${url}#/project/${P}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await openBoard(child.childId);
    const context = page.getByTestId('revision-context');
    await context.locator('[data-change-id]').first().waitFor();
    const frozen = async (k) => context.locator(`[data-change-id="${cid[k]}"]`).getAttribute('data-decision');
    assert.equal(await frozen('moved'), 'rejected');
    assert.equal(await frozen('group'), 'pending', 'the reverted adoption counts for nothing');
    assert.equal(await frozen('hidden'), 'accepted');
    assert.equal(await context.locator('[data-change-id]').count(), 4);
    assert.equal(await context.locator('[data-message-id]').count(), 2);
    assert.match(await context.textContent(), /春日散步 · AI 方案/);
    await shot(page, 'draft-review-revision-context');
    assert.equal(await page.evaluate(() => window.__injected ?? null), null);
    assert.deepEqual(errors, []);
  });
});
