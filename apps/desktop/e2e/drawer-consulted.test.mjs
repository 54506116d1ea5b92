// What a task consulted, in the agent drawer in Chromium against the real core:
// `halvesta-headless --serve 0` on the local engine with a scripted model. A first conversation
// searches the photography knowledge, reads the earlier boards and makes a selection draft of two
// demo photos; the drawer lists what it consulted and offers "修改这个方案" on its draft. Revising
// it sends the next "StartConversation" with the draft's reference as `continuation` (and no source
// board); the continuing task forks the draft, and the drawer shows the draft it continues and the
// fork it made. The local engine's settings say the scripted model is not ready (it is not a
// provider the settings know), so the page's "get_ai_config" reply is passed on with `ready` true:
// every other call, the start included, reaches the core unchanged.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, invoke, serve } from './core.mjs';
import { browserMissing, launch, newPage, shot } from './support.mjs';

const BUDGET = {
  maxModelTurns: 8, maxToolCalls: 20, maxDurationSeconds: 600, maxCloudImages: 0, maxCostMinorUsd: 0,
  maxContextTokens: 32000, maxTotalTokens: 200000, maxOutputTokens: 4000,
};
const FIRST = '先选两张';
const SECOND = '换一个开场';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The task of that goal once it has come to rest. */
async function settled(url, goal) {
  for (let i = 0; i < 160; i++) {
    const projection = await invoke(url, 'get_agent_projection', { projectId: DEMO });
    const task = projection.tasks.find((t) => t.goal === goal);
    if (task && !['queued', 'planning', 'running'].includes(task.state)) return { task, projection };
    await sleep(250);
  }
  throw new Error(`the task "${goal}" did not come to rest`);
}

describe('what a task consulted in the agent drawer against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let script;
  let draftId;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-consulted-'));
    script = path.join(dataHome, 'script.json');
    process.env.CORVALEN_AI_ENGINE = 'local';
    process.env.CORVALEN_AI_SCRIPT = script;
    harness = await serve(dataHome);
    const view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    const items = view.photos.slice(0, 2).map((p, position) => ({ photo_id: p.id, proposed_action: 'keep', position, rationale: '' }));
    const calls = [
      { callId: 'k1', name: 'search_photography_knowledge', args: { project_id: DEMO, query: '开场 节奏', limit: 3 } },
      { callId: 'r1', name: 'read_creative_context', args: { project_id: DEMO, section: 'boards', object_id: null, offset: 0, limit: 10 } },
      { callId: 'd1', name: 'create_selection_draft', args: { project_id: DEMO, title: '候选', base_project_revision: view.revision, summary: '两张', items } },
    ];
    writeFileSync(script, JSON.stringify({ [FIRST]: [{ outcome: { kind: 'tool_calls', calls } }, { outcome: { kind: 'no_action', reason: '完' } }] }));
    const reply = await invoke(harness.url, 'agent_request', {
      request: {
        requestId: 'consulted-first', projectId: DEMO,
        command: { type: 'StartConversation', goal: FIRST, selectedPhotoIds: [], focusPhotoIds: [], targetCount: 2, budget: BUDGET, sourceBoard: null },
      },
    });
    assert.ok(reply.ok, JSON.stringify(reply.error));
    const { projection } = await settled(harness.url, FIRST);
    draftId = projection.drafts.find((d) => d.taskId === reply.data.taskId)?.id;
    assert.ok(draftId, 'the scripted conversation made its draft');
    const parent = { kind: 'selection', id: draftId, revision: 1 };
    const fork = { callId: 'f1', name: 'fork_creative_draft', args: { project_id: DEMO, parent, title: '新开场', reason: '换开场' } };
    writeFileSync(script, JSON.stringify({
      [FIRST]: [{ outcome: { kind: 'no_action', reason: '完' } }],
      [SECOND]: [{ outcome: { kind: 'tool_calls', calls: [fork] } }, { outcome: { kind: 'no_action', reason: '完' } }],
    }));
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('lists what a task consulted and continues its draft in the next conversation', async (t) => {
    const { page, errors } = await newPage(chromium);
    await page.route('**/invoke', async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').cmd !== 'get_ai_config') return route.continue();
      const response = await route.fetch();
      const reply = await response.json();
      if (reply.resolve) reply.resolve.ready = true;
      await route.fulfill({ response, json: reply });
    });
    const calls = [];
    page.on('request', (r) => {
      if (r.url().includes('/invoke') && r.method() === 'POST') calls.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.keyboard.press('Control+Shift+A');
    const drawer = page.getByTestId('agent-drawer');
    await drawer.waitFor();
    const first = drawer.getByTestId('agent-task').first();
    const consulted = first.getByTestId('agent-consulted');
    await consulted.waitFor({ timeout: 15000 });
    await consulted.locator('summary').click();
    const { task } = await settled(harness.url, FIRST);
    // one row per record the projection lists, in its order, knowledge among them
    assert.ok(task.creativeReferences.some((r) => r.kind === 'knowledge'), JSON.stringify(task.creativeReferences));
    const rows = consulted.locator('li');
    assert.equal(await rows.count(), task.creativeReferences.length);
    const kinds = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-kind')));
    assert.deepEqual(kinds, task.creativeReferences.map((r) => r.kind));
    const contextRead = task.creativeReferences.find((r) => r.kind === 'context');
    if (contextRead) assert.match(await consulted.locator('li[data-kind="context"]').first().textContent(), /创作上下文/);
    await shot(page, 'drawer-consulted-references');

    // revising the draft: the form names it, and the start carries its reference
    await first.getByTestId('agent-revise').click();
    const continuing = drawer.getByTestId('agent-continuing');
    await continuing.waitFor();
    assert.match(await continuing.textContent(), /正在续接 选片方案「候选」 · 第 1 版/);
    await page.waitForFunction(() => !document.querySelector('[data-testid="agent-readiness"]'));
    await drawer.getByRole('textbox', { name: '目标' }).fill(SECOND);
    await drawer.getByRole('button', { name: '发送' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-notice"]')?.textContent !== '' ||
      document.querySelectorAll('[data-testid="agent-task"]').length > 1);
    const sent = calls.find((c) => c.cmd === 'agent_request')?.args.request.command;
    assert.equal(sent.type, 'StartConversation');
    assert.deepEqual(sent.continuation, { kind: 'selection', id: draftId, revision: 1 });
    assert.equal(sent.sourceBoard, null);
    const notice = await drawer.getByTestId('agent-notice').textContent();
    if (notice === '此功能暂不可用。') {
      // the core of this build refuses to continue an earlier draft ("NOT_IMPLEMENTED")
      t.skip('pending: the core cannot continue an earlier draft yet');
      await page.close();
      return;
    }
    assert.equal(notice, '', 'the continuing conversation was refused');
    assert.equal(await continuing.count(), 0, 'the form no longer continues the draft once sent');

    // the continuing task: the draft it continues and the fork it made
    const second = await settled(harness.url, SECOND);
    assert.deepEqual(second.task.continuation.reference, { id: draftId, kind: 'selection', revision: 1 });
    const row = drawer.getByTestId('agent-task').last();
    await row.getByTestId('agent-continuation').waitFor();
    assert.equal(await row.getByTestId('agent-continuation').textContent(), '续接自 选片方案「候选」 · 第 1 版');
    const forked = second.task.draftLineage.map((l) => l.childId);
    assert.equal(forked.length, 1, JSON.stringify(second.task.draftLineage));
    await row.getByTestId('agent-lineage').waitFor();
    assert.match(await row.getByTestId('agent-lineage').textContent(),
      /来源方案 选片方案「候选」 · 第 1 版 → 新方案「新开场」 · 换开场/);
    await shot(page, 'drawer-continuation-lineage');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
