// The agent drawer's draft evidence in Chromium against the real core: `halvesta-headless --serve 0`
// on the local engine with a scripted model that makes one selection draft of two demo photos.
// The drawer shows the draft's evidence counts; "重新核对证据" runs "recheck_draft_evidence" and
// "重新核对全部草案证据" runs "recheck_project_draft_evidence", which then has nothing owed.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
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

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('draft evidence in the agent drawer against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let draftId;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-evidence-'));
    const script = path.join(dataHome, 'script.json');
    process.env.CORVALEN_AI_ENGINE = 'local';
    process.env.CORVALEN_AI_SCRIPT = script;
    harness = await serve(dataHome);
    const view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    const items = view.photos.slice(0, 2).map((p, position) => ({ photo_id: p.id, proposed_action: 'keep', position, rationale: '' }));
    const make = { callId: 'made', name: 'create_selection_draft', args: { project_id: DEMO, title: '候选', base_project_revision: view.revision, summary: '两张', items } };
    writeFileSync(script, JSON.stringify({ '*': [{ outcome: { kind: 'tool_calls', calls: [make] } }, { outcome: { kind: 'no_action', reason: '完' } }] }));
    const reply = await invoke(harness.url, 'agent_request', {
      request: { requestId: randomUUID(), projectId: DEMO, command: { type: 'StartTask', goal: '挑两张', selectedPhotoIds: [], targetCount: 2, consentId: null, budget: BUDGET } },
    });
    assert.ok(reply.ok, JSON.stringify(reply.error));
    for (let i = 0; i < 120 && !draftId; i++) {
      const projection = await invoke(harness.url, 'get_agent_projection', { projectId: DEMO });
      const task = projection.tasks.find((t) => t.id === reply.data.taskId);
      if (task && !['queued', 'planning', 'running'].includes(task.state)) draftId = projection.drafts[0]?.id;
      else await sleep(250);
    }
    assert.ok(draftId, 'the scripted task made its draft');
    // a first evaluation on record, so that the drawer has counts to show
    await invoke(harness.url, 'recheck_draft_evidence', { projectId: DEMO, draftId });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('shows the evidence counts and re-checks one draft and the whole project', async () => {
    const { page, errors } = await newPage(chromium);
    const calls = [];
    page.on('request', (r) => {
      if (r.url().includes('/invoke') && r.method() === 'POST') calls.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.keyboard.press('Control+Shift+A');
    const drawer = page.getByTestId('agent-drawer');
    await drawer.waitFor();
    const row = drawer.locator(`[data-testid="draft-evidence"] [data-draft-id="${draftId}"]`);
    await row.waitFor({ timeout: 15000 });
    assert.match(await row.textContent(), /证据：2 张，已观察 0，未观察 2/);

    await row.getByRole('button', { name: '重新核对证据', exact: true }).click();
    await drawer.getByText('证据已重新核对').waitFor();
    const one = calls.filter((c) => c.cmd === 'recheck_draft_evidence');
    assert.deepEqual(one.map((c) => c.args), [{ projectId: DEMO, draftId }]);

    await drawer.getByRole('button', { name: '重新核对全部草案证据', exact: true }).click();
    await drawer.getByTestId('project-recheck').waitFor();
    assert.equal(await drawer.getByTestId('project-recheck').textContent(), '草案证据都是最新的');
    assert.deepEqual(calls.filter((c) => c.cmd === 'recheck_project_draft_evidence').map((c) => c.args), [{ projectId: DEMO }]);
    await shot(page, 'drawer-draft-evidence');
    assert.deepEqual(errors, []);
  });
});
