// The memory panel in Chromium against the real core: `halvesta-headless --serve 0` on a fresh data
// root. Notes "暖色" on two demo photos make the panel show the learnt hypothesis; it is confirmed,
// corrected, one evidence row excluded, the hypothesis deleted after "确定"; a query that matches
// nothing shows none; the cross-project switch shows its notice; a note with markup is shown as
// text; and the panel reads in every language.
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

async function note(url, photoId, text) {
  const view = await invoke(url, 'get_project', { projectId: DEMO, compact: true });
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: {
      commandId: id, projectId: DEMO, expectedProjectRevision: view.revision, causationId: id, idempotencyKey: id,
      command: { type: 'SetPhotoNote', photoId, note: text },
    },
    compact: true,
  });
  assert.ok(reply.ok, JSON.stringify(reply.error));
}

const MARKUP = '<img src=x onerror="window.__injected=1"><b>标记</b>';

describe('the memory panel against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let photos;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-memory-'));
    harness = await serve(dataHome);
    chromium = await launch();
    photos = (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos;
    await note(harness.url, photos[0].id, '暖色');
    await note(harness.url, photos[1].id, '暖色');
    await note(harness.url, photos[2].id, MARKUP);
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('shows, confirms, corrects, excludes, deletes, filters and switches memory', async () => {
    const url = harness.url;
    const { page, errors } = await newPage(chromium);
    const calls = [];
    page.on('request', (r) => {
      if (r.url().includes('/invoke') && r.method() === 'POST') calls.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(`${url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await clickBar(page, '偏好记忆');
    const panel = page.getByTestId('memory-panel');
    await panel.waitFor();
    const button = (name, within = panel) => within.getByRole('button', { name, exact: true });
    const warm = panel.locator('[data-hypothesis-id]').filter({ hasText: '「暖色」' });
    await warm.waitFor({ timeout: 15000 });
    assert.equal(await warm.getAttribute('data-status'), 'unconfirmed');
    assert.equal(await warm.getByTestId('evidence-count').textContent(), '证据 2');
    await shot(page, 'memory-panel');

    // the note with markup is an evidence row shown as text, never as elements
    const marked = panel.locator('[data-evidence-id]').filter({ hasText: '<b>标记</b>' });
    await marked.waitFor();
    assert.equal(await marked.locator('b, img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected ?? null), null);

    // "确认"
    await button('确认', warm).click();
    await panel.locator('[data-hypothesis-id][data-status="confirmed"]').waitFor();
    const confirmCall = calls.find((c) => c.cmd === 'execute_memory_command' && c.args.request.command.type === 'ConfirmHypothesis');
    assert.ok(confirmCall, 'confirming is one memory request');

    // "纠正" with "偏暖": the dialog, "保存", then "已纠正" with the correction
    await button('纠正', warm).click();
    const dialog = page.getByTestId('memory-correct');
    await dialog.getByLabel('纠正内容').fill('偏暖');
    await button('保存', dialog).click();
    const corrected = panel.locator('[data-hypothesis-id][data-status="corrected"]');
    await corrected.waitFor();
    assert.equal(await corrected.getByTestId('hypothesis-status').textContent(), '已纠正');
    assert.equal(await corrected.getByTestId('hypothesis-correction').textContent(), '偏暖');

    // "排除" on one of its evidence rows drops its count to one
    const hid = Number(await corrected.getAttribute('data-hypothesis-id'));
    const before = await invoke(url, 'get_memory_projection', { projectId: DEMO });
    const firstEvidence = before.hypotheses.find((h) => h.id === hid).evidenceIds[0];
    const row = panel.locator(`[data-evidence-id="${firstEvidence}"]`);
    await button('排除', row).click();
    await panel.locator(`[data-evidence-id="${firstEvidence}"][data-excluded="true"]`).waitFor();
    await page.waitForFunction((id) => document.querySelector(`[data-hypothesis-id="${id}"] [data-testid="evidence-count"]`)?.textContent === '证据 1', hid, { timeout: 30000 });
    await shot(page, 'memory-panel-corrected');

    // retired behind the panel's back: the panel reads again on "agent:task:updated" and offers "恢复"
    await invoke(url, 'execute_memory_command', { request: { requestId: randomUUID(), projectId: DEMO, command: { type: 'RetireHypothesis', hypothesisId: hid } } });
    const retired = panel.locator(`[data-hypothesis-id="${hid}"][data-status="retired"]`);
    await retired.waitFor({ timeout: 30000 });
    await button('恢复', retired).click();
    await panel.locator(`[data-hypothesis-id="${hid}"][data-status="corrected"]`).waitFor();

    // a refusal shows the core's sentence: a correction of spaces only
    await button('纠正', corrected).click();
    await dialog.getByLabel('纠正内容').fill('   ');
    await button('保存', dialog).click();
    await panel.getByTestId('memory-refusal').filter({ hasText: '纠正文本不合法或假设已移除' }).waitFor({ timeout: 30000 });
    await button('取消', dialog).click();
    assert.equal(await corrected.getByTestId('hypothesis-correction').textContent(), '偏暖');

    // a query that matches nothing shows none; clearing it brings the hypothesis back
    const search = panel.getByLabel('检索记忆');
    await search.fill('冷');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-panel"] [data-hypothesis-id]').length === 0, null, { timeout: 30000 });
    await page.waitForTimeout(400);
    assert.equal(await panel.locator('[data-hypothesis-id]').count(), 0);
    await search.fill('');
    await panel.locator(`[data-hypothesis-id="${hid}"]`).waitFor();

    // the cross-project switch shows its notice
    await panel.getByLabel('跨项目记忆').click();
    await panel.getByTestId('author-memory-notice').waitFor();
    assert.match(await panel.getByTestId('author-memory-notice').textContent(), /明确开启后/);
    assert.equal((await invoke(url, 'get_memory_projection', { projectId: DEMO })).crossProjectEnabled, true);

    // "删除" asks "确定" first; then the hypothesis is gone for good
    await button('删除', panel.locator(`[data-hypothesis-id="${hid}"]`)).click();
    await page.getByTestId('memory-confirm').waitFor();
    assert.equal(await panel.locator(`[data-hypothesis-id="${hid}"]`).count(), 1);
    await button('确定').click();
    await panel.locator(`[data-hypothesis-id="${hid}"]`).waitFor({ state: 'detached' });
    const after = await invoke(url, 'get_memory_projection', { projectId: DEMO });
    assert.equal(after.hypotheses.some((h) => h.id === hid), false);

    const ids = calls.filter((c) => c.cmd === 'execute_memory_command').map((c) => c.args.request.requestId);
    assert.equal(new Set(ids).size, ids.length, 'every memory request has its own id');

    // the panel in the other languages
    for (const [locale, label] of [['en', 'Preferences'], ['ja', '好みの記憶'], ['ko', '취향 기억']]) {
      await keepEntries(page.url(), { 'halvesta-locale': locale });
      await page.reload();
      await page.getByTestId('workspace').waitFor();
      await clickBar(page, label);
      await page.getByTestId('memory-notice').waitFor();
      assert.doesNotMatch(await page.getByTestId('memory-notice').textContent(), /假设为项目内/);
      await page.locator('[data-testid="memory-panel"] [data-evidence-id]').first().waitFor();
      await shot(page, `memory-panel-${locale}`);
    }
    assert.deepEqual(errors, []);
  });
});
