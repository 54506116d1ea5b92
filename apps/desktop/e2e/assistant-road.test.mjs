// The assistant's whole road in Chromium against the real core: `halvesta-headless --serve 0` on
// the local engine with a key of one's own, pointed at a loopback OpenAI-style Responses model
// scripted here that calls the real tools. The drawer opens from the workspace's bar; before a start
// it tells the core's estimate of whether the task fits its limits; a selection
// task's draft shows its photos and is adopted (the decisions change, and undo puts them back); at
// 960 × 680 the drawer leaves the grid room and opens near its input; a draft adopted in part and
// then undone offers to redo that adoption while it is the project's next redo, and says so once it
// is not, also after a reload; the demo's brief the page shows is the one the model reads; a model refusing the request (HTTP 400) is named as the model's failure, not the
// budget, and "再试一次" has the core delegate that task again, with its own selection and scope
// whatever the page selects by then, to completion; a model answering HTTP 500 round after round
// until the rounds' held reservations stop the task on cost is named first as the model's failure,
// then the money, then the ways on ("再试一次" among them, which completes); a task inspects photos under a task-mode
// consent, its previews reach the model as image inputs and the drawer counts them against the
// quota; a task stopped at the image stage's cost ceiling offers no "继续"; a 1,000-photo project tells
// before the start which photos a task sees; a task paused by hand mid-round drops the late answer,
// keeps the round's reservation held apart from what was billed, and resumes to review by asking the
// model again; a board handed to Tamsel AI yields a draft board with an origin row
// for that board, reviewed change by change, merged, seen in the editorial history and reverted,
// the board under review taking most of the window. Screenshots at 1280 × 800 in artifacts/web/.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, importedProject, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, clickBar, launch, newPage, shot } from './support.mjs';

const MODEL = 'e2e-own-model';
const SELECT = '选三张雪景';
const BROKEN = '这次模型会出错';
const FAILING = '模型服务这次连着出错';
const PAUSED = '慢慢选三张';
const PART = '选三张，只留一部分';
const BOARD = '整理这块画布';
const LOOK = '看看前两张的画面';
const LOOK_ALL = '看看全部照片的画面';
const WIDE = '在这一千张里挑十张';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wait = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });

/** The task of that goal, once `done` holds for it. */
async function taskOf(url, goal, done = (t) => !['queued', 'planning', 'running'].includes(t.state), projectId = DEMO) {
  for (let i = 0; i < 160; i++) {
    const projection = await invoke(url, 'get_agent_projection', { projectId });
    const task = projection.tasks.find((t) => t.goal === goal);
    if (task && done(task)) return { task, projection };
    await sleep(250);
  }
  throw new Error(`the task "${goal}" did not come to rest`);
}

/**
 * A Responses model scripted by the task's goal: it reads the goal and the task id from the brief
 * and counts the tool results it was given to know its step. `hold` keeps the first request of a
 * goal unanswered until `release()`.
 */
function startModel(harnessUrl) {
  const state = { url: null, hold: null, held: null, requests: [], scopes: [], briefs: [], observed: [], healed: false, failing: null };
  const call = (name, args) => ({ type: 'function_call', call_id: `c-${Math.random().toString(36).slice(2)}`, name, arguments: JSON.stringify(args), status: 'completed' });
  const answer = (res, output, usage = { input_tokens: 900, output_tokens: 60, total_tokens: 960 }) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ status: 'completed', model: MODEL, output, usage }));
  };
  async function reply(body, res) {
    // an image observation: every photo named is observed; the images that came are kept
    if (body.text?.format?.name === 'photo_observations') {
      const content = body.input?.[0]?.content ?? [];
      state.observed.push(content.filter((i) => i.type === 'input_image').map((i) => i.image_url));
      const observations = content.filter((i) => i.text?.startsWith('photo_id: '))
        .map((i) => ({ photo_id: i.text.slice(10), visible_facts: ['雪地逆光'], interpretation: '可作开场', uncertainty: '无' }));
      return answer(res, [{ type: 'message', content: [{ type: 'output_text', text: JSON.stringify({ observations }) }] }]);
    }
    const brief = body.input?.[0]?.content?.[0]?.text ?? '';
    const goal = /编辑目标：(.*)/.exec(brief)?.[1] ?? '';
    const taskId = /任务 ID：(.*)/.exec(brief)?.[1] ?? '';
    const results = (body.input ?? []).filter((i) => i.type === 'function_call_output').map((i) => JSON.parse(i.output).result ?? {});
    state.requests.push(goal);
    // what the round read of the selection and scope (the layers come as JSON text inside the body)
    const text = JSON.stringify(body);
    state.scopes.push({ goal, scope: /scope_count\\*":(\d+)/.exec(text)?.[1], selected: /selected_photo_ids\\*":\[([^\]]*)\]/.exec(text)?.[1] });
    // the project's brief as the model reads it
    state.briefs.push({ goal, briefs: [...text.matchAll(/\\*"brief\\*":\\*"([^"\\]*)\\*"/g)].map((m) => m[1]) });
    if (goal === BROKEN && !state.healed) {
      // a refusal the engine does not retry: the task fails on its first round
      res.writeHead(400, { 'Content-Type': 'application/json' });
      return res.end('{"error":{"message":"upstream refused"}}');
    }
    if (goal === FAILING && (state.failing ??= taskId) === taskId) {
      // a failure the engine retries, for every round of the first task of that goal: each try is
      // a round of its own, whose reservation stays held
      res.writeHead(500, { 'Content-Type': 'application/json' });
      return res.end('{"error":{"message":"upstream broke"}}');
    }
    if (goal === SELECT || goal === PAUSED || goal === PART) {
      if (results.length === 0) {
        const view = await invoke(harnessUrl(), 'get_project', { projectId: DEMO, compact: true });
        const [a, b, c] = view.photos;
        const items = [
          { photo_id: a.id, proposed_action: 'keep', position: 0, rationale: '开场：雪地的光很干净' },
          { photo_id: b.id, proposed_action: 'reject', position: 1, rationale: '与第一张重复' },
          { photo_id: c.id, proposed_action: 'keep', position: 2, rationale: '收尾：人物走远' },
        ];
        const title = goal === SELECT ? '雪景三张' : goal === PART ? '部分三张' : '慢选三张';
        return answer(res, [call('create_selection_draft', { project_id: DEMO, title, base_project_revision: view.revision, summary: '两张留下，一张重复', items })]);
      }
      return answer(res, [call('finish_task', { project_id: DEMO, task_id: taskId, draft_ids: [results[0].draft_id], summary: '选好了，请审核' })]);
    }
    if (goal === LOOK_ALL && results.length === 0) {
      const view = await invoke(harnessUrl(), 'get_project', { projectId: DEMO, compact: true });
      // a long first round: what it bills leaves the image stage too little for every photo
      return answer(res, [call('inspect_photos', { project_id: DEMO, photo_ids: view.photos.map((p) => p.id) })], { input_tokens: 15000, output_tokens: 60, total_tokens: 15060 });
    }
    if (goal === LOOK) {
      if (results.length === 0) {
        const view = await invoke(harnessUrl(), 'get_project', { projectId: DEMO, compact: true });
        return answer(res, [call('inspect_photos', { project_id: DEMO, photo_ids: view.photos.slice(0, 2).map((p) => p.id) })]);
      }
      return answer(res, [{ type: 'message', content: [{ type: 'output_text', text: '两张都看过了' }] }]);
    }
    if (goal === BOARD) {
      if (results.length === 0) return answer(res, [call('create_board_draft', { project_id: DEMO, title: 'AI 整理版' })]);
      const boardId = results[0].board_id;
      if (results.length === 1)
        return answer(res, [
          call('add_editorial_note', { project_id: DEMO, board_id: boardId, text: '开场放这里', x: 40, y: 40, photo_ids: [], rationale: '开场' }),
          call('add_editorial_note', { project_id: DEMO, board_id: boardId, text: '收尾放这里', x: 400, y: 40, photo_ids: [], rationale: '收尾' }),
        ]);
      return answer(res, [call('finish_canvas_task', { project_id: DEMO, task_id: taskId, board_ids: [boardId], summary: '画布草案已准备好' })]);
    }
    return answer(res, [{ type: 'message', content: [{ type: 'output_text', text: '看完了' }] }]);
  }
  const server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text || '{}');
      const goal = /编辑目标：(.*)/.exec(body.input?.[0]?.content?.[0]?.text ?? '')?.[1];
      if (state.hold && goal === state.hold) {
        state.hold = null;
        state.held = () => void reply(body, res);
        return;
      }
      void reply(body, res).catch((e) => {
        res.writeHead(500);
        res.end(String(e));
      });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    state.url = `http://127.0.0.1:${server.address().port}/v1`;
    state.close = () => new Promise((r) => server.close(r));
    state.release = () => {
      const go = state.held;
      state.held = null;
      go?.();
    };
    resolve(state);
  }));
}

describe('the assistant in the page with a key of one\'s own', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let model;
  let page;
  let errors;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-assistant-'));
    model = await startModel(() => harness.url);
    const profile = path.join(dataHome, 'profile.json');
    // the capability profile names the endpoint by the digest of its normalised base URL
    const endpointSha256 = createHash('sha256').update(model.url.trim().replace(/\/+$/, '')).digest('hex');
    writeFileSync(profile, JSON.stringify({ version: 1, endpointSha256, modelId: MODEL, capabilities: ['vision', 'tool_calling', 'structured_output', 'instruction_following'] }));
    harness = await serve(dataHome, {
      env: {
        CORVALEN_AI_ENGINE: 'local', CORVALEN_AI_SCRIPT: '', CORVALEN_OPENAI_API_KEY: 'sk-e2e-own', CORVALEN_AI_BASE_URL: model.url,
        CORVALEN_AI_MODEL: MODEL, CORVALEN_AI_CAPABILITY_PROFILE: profile, CORVALEN_ANTHROPIC_API_KEY: '', CORVALEN_GEMINI_API_KEY: '',
        DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/halvesta-no-bus',
      },
    });
    chromium = await launch();
    ({ page, errors } = await newPage(chromium));
    await page.setViewportSize({ width: 1280, height: 800 });
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    await model?.close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  const drawer = () => page.getByTestId('agent-drawer');
  const newest = () => drawer().getByTestId('agent-task').last();
  const button = (name, within = page) => within.getByRole('button', { name, exact: true });
  const decisions = async () => Object.fromEntries((await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos.map((p) => [p.id, p.status]));
  async function delegate(goal) {
    await wait(page, () => !document.querySelector('[data-testid="agent-readiness"]'));
    await drawer().getByRole('textbox', { name: '目标' }).fill(goal);
    await button('发送', drawer()).click();
    await wait(page, (g) => [...document.querySelectorAll('[data-testid="agent-task"]')].some((t) => t.textContent.includes(g)), goal);
  }

  it('opens from the bar, shows a selection draft with its photos, adopts it and undoes the adoption', async () => {
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    const open = page.locator('.ws-bar [data-testid="agent-open"]');
    assert.match(await open.textContent(), /Tamsel AI.*Shift/);
    await open.click();
    await drawer().waitFor();
    assert.equal(await open.getAttribute('aria-pressed'), 'true');
    // a key of one's own: an image quota where the settings name an observation model, else the drawer says what images need
    const config = await invoke(harness.url, 'get_ai_config', { projectId: DEMO });
    if (config.observation) {
      await drawer().getByRole('spinbutton', { name: '图像额度' }).waitFor();
    } else {
      await drawer().getByTestId('agent-images-need').waitFor();
      assert.equal(await drawer().getByRole('spinbutton', { name: '图像额度' }).count(), 0);
    }
    await shot(page, 'assistant-toolbar');

    // before the start, the core's estimate: under the 50-cent ceiling, with every round billed at one
    // token per request byte, the second round's reservation would not fit beside the first
    await wait(page, () => !document.querySelector('[data-testid="agent-readiness"]'));
    await drawer().getByRole('textbox', { name: '目标' }).fill(SELECT);
    const estimate = drawer().getByTestId('agent-estimate');
    await estimate.waitFor();
    assert.equal(await estimate.getAttribute('data-fits'), 'as-requested');
    assert.match(await estimate.textContent(), /^按估算（每个请求字节算一个 token），这次任务读完 \d+ 张照片，到第 2 轮时.*超过生效上限 \$0\.50/);
    await shot(page, 'assistant-estimate');

    const before = await decisions();
    await delegate(SELECT);
    await taskOf(harness.url, SELECT, (t) => t.state === 'review_ready');
    // the demo's brief: what the page shows is what the model read, the one it was seeded with
    const shownBrief = (await page.locator('[data-testid="workspace"] .brief').first().textContent()).trim();
    assert.equal(shownBrief, (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).brief);
    assert.match(shownBrief, /^从这些冬日影像中选出 8 张照片/);
    const read = model.briefs.filter((b) => b.goal === SELECT);
    assert.ok(read.length >= 1);
    for (const r of read) assert.ok(r.briefs.includes(shownBrief), JSON.stringify(r.briefs));
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent === '草案已准备好。');
    const spent = await newest().getByTestId('agent-spent').textContent();
    assert.match(spent, /^已用 2\/16 回合 · 2\/40 次工具 · \d+\/500000 token · (费用 \$\d+\.\d\d\/\$1\.00|已花费 \$\d+\.\d\d\/\$\d\.\d\d)$/);
    // the tools the task called, in words
    assert.equal(await newest().getByTestId('agent-tools').textContent(), '用到的工具：创建选片草案 · 提交草案');
    await button('审核草案 · 雪景三张', newest()).click();
    const draft = newest().getByTestId('selection-draft');
    await draft.waitFor();
    const view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    const [a, b, c] = view.photos;
    const rows = draft.locator('li[data-photo-id]');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => [e.dataset.photoId, e.dataset.action])), [[a.id, 'keep'], [b.id, 'reject'], [c.id, 'keep']]);
    assert.match(await rows.nth(0).textContent(), new RegExp(`1 ${a.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} 保留开场：雪地的光很干净`));
    assert.match(await rows.nth(1).textContent(), /淘汰与第一张重复/);
    assert.equal(await rows.locator('img').count(), 3);
    assert.match(await draft.textContent(), /两张留下，一张重复/);
    assert.equal(await draft.getByTestId('selection-draft-state').textContent(), '待采纳');
    await shot(page, 'assistant-selection-draft');

    // reordering is "UpdateDraft": the draft comes back with the new order
    await button(`下移 ${b.name}`, draft).click();
    await wait(page, (id) => document.querySelector('[data-testid="selection-draft"] li[data-photo-id]:last-child')?.getAttribute('data-photo-id') === id, b.id);

    await button('全部采纳', newest().getByTestId('selection-draft')).click();
    await wait(page, () => document.querySelector('[data-testid="selection-draft-state"]')?.textContent === '已采纳');
    const adopted = await decisions();
    assert.equal(adopted[a.id], 'keep');
    assert.equal(adopted[b.id], 'reject');
    assert.equal(adopted[c.id], 'keep');
    const project = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    assert.deepEqual(project.sequence, [a.id, c.id]);
    // the grid shows it
    await wait(page, (id) => document.querySelector(`[data-testid="grid"] [data-photo-id="${id}"] .badge.reject`) !== null, b.id);
    await shot(page, 'assistant-adopted');
    // undone like any edit
    await clickBar(page, { testId: 'undo' });
    await wait(page, (r) => Number(document.querySelector('[data-testid="workspace"]')?.getAttribute('data-revision')) > r, project.revision);
    assert.deepEqual(await decisions(), before);
  });

  it('leaves the grid room at 960 × 680 with the drawer open and nothing inspected', async () => {
    await page.setViewportSize({ width: 960, height: 680 });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Escape');
    await wait(page, () => document.querySelector('[data-testid="inspector"]') === null);
    await drawer().waitFor();
    const grid = await page.getByTestId('grid').boundingBox();
    assert.ok(grid.width >= 400, `the grid is ${grid.width} px of 960`);
    const columns = await page.evaluate(() => new Set([...document.querySelectorAll('[data-testid="grid"] [data-photo-id]')].map((e) => Math.round(e.getBoundingClientRect().left))).size);
    assert.ok(columns >= 2, `${columns} column(s)`);
    // opened again, the drawer shows its input, not its top (the button is in the bar's menu in a window this narrow)
    await clickBar(page, { testId: 'agent-open' });
    await drawer().waitFor({ state: 'detached' });
    await clickBar(page, { testId: 'agent-open' });
    await drawer().waitFor();
    const goal = drawer().getByRole('textbox', { name: '目标' });
    await wait(page, () => {
      const box = document.querySelector('[data-testid="agent-drawer"] textarea')?.getBoundingClientRect();
      return box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight;
    });
    assert.ok((await goal.boundingBox()).y + 40 <= 680);
    await shot(page, 'assistant-drawer-960');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('adopts part of a draft, undoes it, and the draft then offers to redo the adoption while it can, also after a reload', async () => {
    await delegate(PART);
    await taskOf(harness.url, PART, (t) => t.state === 'review_ready');
    await button('审核草案 · 部分三张', newest()).click();
    const draft = newest().getByTestId('selection-draft');
    await draft.waitFor();
    const view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    const [a, b, c] = view.photos;
    await draft.getByRole('checkbox', { name: `采纳 ${b.name}` }).uncheck();
    await button('采纳所选 2 张', draft).click();
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="selection-draft-state"]')?.textContent === '已采纳');
    const adopted = await decisions();
    assert.deepEqual([adopted[a.id], adopted[c.id]], ['keep', 'keep']);
    assert.equal(await draft.getByTestId('selection-draft-note').textContent(),
      '已采纳其中 2/3 张。草案只能采纳一次，其余照片不能再从这里采纳；可以点“修改这个方案”让 Tamsel AI 续接。');
    assert.deepEqual(await draft.locator('li[data-adopted="true"]').evaluateAll((els) => els.map((e) => e.dataset.photoId)), [a.id, c.id]);
    // the project changed by the adoption itself: no call to compare first
    const stop = () => page.evaluate(() => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop"]')?.textContent ?? '');
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent === '草案已采纳，项目随之更新。');
    assert.doesNotMatch(await stop(), /重新比较基线/);
    assert.equal(await button('重新比较基线', newest()).count(), 0);
    await shot(page, 'assistant-adopted-part');

    const revision = Number(await page.getByTestId('workspace').getAttribute('data-revision'));
    await clickBar(page, { testId: 'undo' });
    await wait(page, (r) => Number(document.querySelector('[data-testid="workspace"]')?.getAttribute('data-revision')) > r, revision);
    // an adopted draft is not adopted again; while the project's next redo is this adoption, the draft offers it
    const undone = async (redo) => {
      const d = newest().getByTestId('selection-draft');
      await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="selection-draft-state"]')?.textContent === '采纳已撤销');
      const note = redo
        ? '撤销已恢复采纳前的照片决定。采纳过的草案不能再从这里采纳：点“重做采纳”恢复这次采纳，或点“修改这个方案”让 Tamsel AI 续接。'
        : '撤销已恢复采纳前的照片决定。采纳过的草案不能再次采纳，这次采纳之后又有了别的修改，也不能再重做：可以点“修改这个方案”让 Tamsel AI 续接。';
      await wait(page, (n) => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="selection-draft-note"]')?.textContent === n, note);
      assert.doesNotMatch(await d.textContent(), /在历史里/);
      assert.equal(await d.locator('li[data-adopted="true"]').count(), 0);
      assert.equal(await button('全部采纳', d).count(), 0);
      assert.equal(await button('重做采纳', d).count(), redo ? 1 : 0);
      assert.equal(await newest().getByTestId('agent-stop-why').textContent(), '草案的采纳已撤销。');
      // and always: the next task continues this draft
      assert.ok(await newest().getByRole('button', { name: '修改这个方案 · 部分三张', exact: true }).count() === 1);
    };
    await undone(true);
    assert.equal((await decisions())[a.id], 'undecided');
    await shot(page, 'assistant-adoption-undone');
    await page.reload();
    await page.getByTestId('workspace').waitFor();
    if (await drawer().count() === 0) await page.locator('.ws-bar [data-testid="agent-open"]').click();
    await button('审核草案 · 部分三张', newest()).click();
    await undone(true);
    // the offered redo puts the adoption back, photos and all
    const redoFrom = Number(await page.getByTestId('workspace').getAttribute('data-revision'));
    await button('重做采纳', newest().getByTestId('selection-draft')).click();
    await wait(page, (r) => Number(document.querySelector('[data-testid="workspace"]')?.getAttribute('data-revision')) > r, redoFrom);
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="selection-draft-state"]')?.textContent === '已采纳');
    const redone = await decisions();
    assert.deepEqual([redone[a.id], redone[b.id], redone[c.id]], ['keep', adopted[b.id], 'keep']);
    // undone again and then another edit: the redo is gone, and the draft says so
    const again = Number(await page.getByTestId('workspace').getAttribute('data-revision'));
    await clickBar(page, { testId: 'undo' });
    await wait(page, (r) => Number(document.querySelector('[data-testid="workspace"]')?.getAttribute('data-revision')) > r, again);
    const current = (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).revision;
    const edited = await invoke(harness.url, 'execute_gui_command', {
      request: { commandId: 'after-undo', projectId: DEMO, expectedProjectRevision: current, causationId: null, idempotencyKey: 'after-undo', command: { type: 'SetPhotoRating', photoIds: [c.id], rating: 2 } },
      compact: true,
    });
    assert.equal(edited.ok, true, JSON.stringify(edited.error));
    await undone(false);
  });

  it('names a model refusing the request (HTTP 400) as the model\'s failure, not the budget', async () => {
    await delegate(BROKEN);
    const { task } = await taskOf(harness.url, BROKEN);
    assert.equal(task.state, 'failed');
    assert.match(task.reason, /^MODEL_UNAVAILABLE：模型服务返回 400/);
    assert.equal(task.budgetIssue, null);
    // the refused round keeps what its attempt reserved: counted against the task, held and never billed
    assert.equal(task.rounds.length, 1);
    for (const r of task.rounds) assert.ok(r.outputTokens === 0 && r.costMinorUsd > 0, JSON.stringify(task.rounds));
    const held = task.rounds.reduce((n, r) => n + r.costMinorUsd, 0);
    assert.equal(task.usage.costMinorUsd, held);
    assert.deepEqual([task.cost.reservedMinorUsd, task.cost.billedMinorUsd], [held, 0]);
    await wait(page, () => /^另有 \$\d\.\d\d 预留给没有确认回答的请求（等待超时或调用出错的回合/.test(document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-reserved"]')?.textContent ?? ''));
    const why = newest().getByTestId('agent-stop-why');
    await wait(page, () => /HTTP 400/.test(document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent ?? ''));
    assert.equal(await why.textContent(), '模型服务出错（HTTP 400），没有给出回答。这不是你的额度问题。');
    // the photographer's words only: the core's raw reason is not put in a tooltip
    assert.equal(await newest().getByTestId('agent-stop').getAttribute('title'), null);
    assert.doesNotMatch(await newest().textContent(), /额度不足/);
    await shot(page, 'assistant-model-failure');

    // the model is back: "再试一次" has the core delegate that task again, in one step, to completion;
    // the page now selects one photo and only that one, which the failed task did not
    model.healed = true;
    const first = await page.locator('[data-testid="grid"] [data-photo-id]').first();
    await first.click();
    await drawer().getByTestId('agent-limit-selection').check();
    await button('再试一次', newest()).click();
    await wait(page, (g) => [...document.querySelectorAll('[data-testid="agent-task"]')].filter((t) => t.textContent.includes(g)).length === 2, BROKEN);
    const again = await taskOf(harness.url, BROKEN, (t) => t.id !== task.id && t.state === 'completed');
    assert.equal(again.projection.tasks.filter((t) => t.goal === BROKEN).length, 2);
    const reads = model.scopes.filter((r) => r.goal === BROKEN);
    assert.ok(reads.length >= 2, JSON.stringify(reads));
    for (const r of reads) assert.deepEqual([r.scope, r.selected], [reads[0].scope, reads[0].selected], JSON.stringify(reads));
    assert.notEqual(reads[0].scope, '1');
    await drawer().getByTestId('agent-limit-selection').uncheck();
    // the answer of the completed task is shown, and nothing more is offered to try again
    await wait(page, () => /看完了/.test(document.querySelector('[data-testid="agent-task"]:last-child')?.textContent ?? ''));
    assert.equal(await newest().getByTestId('agent-retry').count(), 0);
    await shot(page, 'assistant-tried-again');
  });

  it('names a model answering HTTP 500 until the held reservations stop the task first, then the money, then the ways on', async () => {
    await delegate(FAILING);
    const { task } = await taskOf(harness.url, FAILING);
    assert.equal(task.state, 'paused', task.reason);
    assert.equal(task.budgetIssue?.kind, 'cost');
    // every round the task had failed, until the held reservations left no room for another
    const rounds = task.rounds.length;
    assert.ok(rounds >= 1 && rounds <= 3, JSON.stringify(task.rounds));
    assert.deepEqual(task.modelFailure, { round: rounds, code: 'MODEL_UNAVAILABLE', message: '模型服务返回 500 Internal Server Error', failedRounds: rounds });
    assert.equal(task.cost.billedMinorUsd, 0);
    const stop = newest().getByTestId('agent-stop');
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-money"]') !== null);
    const said = await stop.evaluate((p) => [...p.querySelectorAll('[data-testid^="agent-stop-"]')].map((s) => [s.dataset.testid, s.textContent]));
    assert.deepEqual(said.map(([id]) => id), ['agent-stop-why', 'agent-stop-money', 'agent-stop-next']);
    assert.equal(said[0][1], rounds === 1 ? '模型服务出错（HTTP 500），这一轮没有给出回答。' : `模型服务连续 ${rounds} 轮出错（HTTP 500），都没有给出回答。`);
    const dollars = (m) => `$${(m / 100).toFixed(2)}`;
    const { used, requested, limit } = task.budgetIssue;
    assert.equal(said[1][1], `没有回答的回合仍占着各自的预留（计入额度，没有结算为花费）：费用上限 ${dollars(limit)} 已用 ${dollars(used)}，下一轮约需 ${dollars(requested)}，只剩 ${dollars(limit - used)}，任务因此停下。`);
    assert.match(said[2][1], /^点“再试一次”用同一个目标和照片范围重新委托，新任务从 \$0\.00 算起（要给每一轮更多余地，先在 AI 设置里打开“质量优先”/);
    assert.equal(await button('调整照片范围', newest()).count(), 1);
    assert.equal(await button('继续', newest()).count(), 0);
    await shot(page, 'assistant-model-500');
    for (const [width, height] of [[960, 680], [1440, 900]]) {
      await page.setViewportSize({ width, height });
      await newest().getByTestId('agent-stop-money').scrollIntoViewIfNeeded();
      await shot(page, `assistant-model-500-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    // trying again is a new task over the same goal, from $0.00; the stopped one keeps what it held
    await button('再试一次', newest()).click();
    const again = await taskOf(harness.url, FAILING, (t) => t.id !== task.id && t.state === 'completed');
    const stopped = again.projection.tasks.find((t) => t.id === task.id);
    assert.deepEqual([stopped.state, stopped.cost.reservedMinorUsd], ['paused', task.cost.reservedMinorUsd]);
    await wait(page, () => /看完了/.test(document.querySelector('[data-testid="agent-task"]:last-child')?.textContent ?? ''));
    assert.equal(await newest().getByTestId('agent-retry').count(), 0);
  });

  it('inspects photos under a task-mode consent: the previews reach the model as images, counted against the quota', async () => {
    await drawer().getByRole('spinbutton', { name: '图像额度' }).fill('2');
    await delegate(LOOK);
    const { task } = await taskOf(harness.url, LOOK);
    assert.equal(task.state, 'completed', task.reason);
    assert.equal(model.observed.length, 1);
    assert.equal(model.observed[0].length, 2);
    for (const url of model.observed[0]) assert.match(url, /^data:image\/jpeg;base64,[A-Za-z0-9+/]{100,}/);
    assert.equal(task.usage.cloudImages, 2);
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-images-used"]')?.textContent === '已用图像 2/2 张');
    await shot(page, 'assistant-own-key-images');
    await drawer().getByRole('spinbutton', { name: '图像额度' }).fill('100');
  });

  it('stops at the image stage\'s cost ceiling and offers no "继续" that would stop again at once', async () => {
    try {
      // quality first raises the rounds' ceiling to $1.00; the image stage keeps its own $0.50
      assert.equal((await invoke(harness.url, 'set_ai_quality_first', { enabled: true })).qualityFirst, true);
      const observed = model.observed.length;
      await delegate(LOOK_ALL);
      const { task } = await taskOf(harness.url, LOOK_ALL);
      assert.equal(task.state, 'paused', task.reason);
      assert.equal(task.budgetIssue?.kind, 'cost', JSON.stringify(task.budgetIssue));
      assert.equal(task.budgetIssue.stage, 'vision');
      assert.equal(task.budgetIssue.limit, 50);
      assert.equal(model.observed.length, observed, 'no image request was sent');
      await wait(page, () => /^查看照片画面的费用到了上限 \$0\.50/.test(document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent ?? ''));
      assert.match(await newest().getByTestId('agent-stop-next').textContent(), /调低图像额度后重新委托/);
      assert.doesNotMatch(await newest().getByTestId('agent-stop').textContent(), /继续/);
      assert.equal(await button('继续', newest()).count(), 0);
      // what it offers instead puts the goal back for a new task
      await button('调整照片范围', newest()).click();
      assert.equal(await drawer().getByRole('textbox', { name: '目标' }).inputValue(), LOOK_ALL);
      await shot(page, 'assistant-vision-cost-stop');
      await drawer().getByRole('textbox', { name: '目标' }).fill('');
      await drawer().getByTestId('agent-limit-selection').uncheck();
    } finally {
      await invoke(harness.url, 'set_ai_quality_first', { enabled: false });
    }
  });

  it('resumes a task paused by hand during a round, to review', async () => {
    model.hold = PAUSED;
    await delegate(PAUSED);
    await taskOf(harness.url, PAUSED, (t) => t.state === 'running' && t.rounds.length === 1);
    while (!model.held) await sleep(50);
    await button('暂停', newest()).click();
    await taskOf(harness.url, PAUSED, (t) => t.state === 'paused');
    // the answer that comes after the pause is dropped unwritten: the round keeps its reservation, held and not billed
    model.release();
    await sleep(500);
    const { task } = await taskOf(harness.url, PAUSED, (t) => t.state === 'paused');
    assert.equal(task.rounds.length, 1);
    assert.equal(task.rounds[0].outputTokens, 0);
    assert.ok(!task.steps.some((s) => s.kind === 'model'), 'no answer stored');
    const held = task.rounds[0].costMinorUsd;
    assert.ok(held > 0);
    assert.equal(task.usage.costMinorUsd, held);
    assert.deepEqual([task.cost.reservedMinorUsd, task.cost.billedMinorUsd], [held, 0]);
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent === '你暂停了这个任务。');
    assert.match(await newest().getByTestId('agent-billed').textContent(), /^已花费 \$0\.00\/\$0\.50$/);
    assert.match(await newest().getByTestId('agent-reserved').textContent(), /^另有 \$\d\.\d\d 预留给没有确认回答的请求/);
    // under the $0.50 ceiling the held reservation leaves too little for the next round: no "继续", and the drawer says why
    assert.equal(task.cost.canContinue, false);
    assert.equal(await button('继续', newest()).count(), 0);
    assert.match(await newest().getByTestId('agent-stop-next').textContent(), /^剩下的 \$\d\.\d\d 放不下下一轮（约需 \$\d\.\d\d），这个任务不能接着做/);
    await shot(page, 'assistant-paused-held');
    // quality first raises the limit in force: now the next round fits and the task goes on
    assert.equal((await invoke(harness.url, 'set_ai_quality_first', { enabled: true })).qualityFirst, true);
    try {
      await button('继续', newest()).click();
      await taskOf(harness.url, PAUSED, (t) => t.state === 'review_ready');
    } finally {
      await invoke(harness.url, 'set_ai_quality_first', { enabled: false });
    }
    const resumed = await taskOf(harness.url, PAUSED, (t) => t.state === 'review_ready');
    assert.equal(resumed.task.budget.maxModelTurns, 16);
    // resuming asked the model again: one request per round, the dropped round's reservation still held
    const rounds = resumed.task.rounds;
    assert.equal(model.requests.filter((g) => g === PAUSED).length, rounds.length);
    assert.equal(rounds.length, 3);
    assert.equal(resumed.task.usage.costMinorUsd, rounds.reduce((n, r) => n + r.costMinorUsd, 0));
    assert.equal(resumed.task.cost.reservedMinorUsd, held);
    assert.equal(resumed.task.cost.billedMinorUsd, resumed.task.usage.costMinorUsd - held);
    await wait(page, () => document.querySelector('[data-testid="agent-task"]:last-child [data-testid="agent-stop-why"]')?.textContent === '草案已准备好。');
    await shot(page, 'assistant-resumed-review');
  });

  it('hands a board to Tamsel AI, reviews its draft change by change, merges it and reverts the merge', async () => {
    await button('结束本轮', newest()).click();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.getByRole('button', { name: '新建画布', exact: true }).click();
    await page.getByRole('textbox', { name: '画布标题' }).fill('春日组照');
    await page.keyboard.press('Enter');
    await page.getByTestId('board').waitFor();
    const sourceId = await page.locator('[data-testid="board"]').getAttribute('data-board-id');
    await page.locator('[data-testid="board"][data-board-revision="1"]').waitFor({ timeout: 20000 });
    await clickBar(page, '交给 Tamsel AI', '.board-toolbar');
    await drawer().getByTestId('agent-source-board').waitFor();
    assert.match(await drawer().getByTestId('agent-source-board').textContent(), /春日组照/);
    await delegate(BOARD);
    const { task } = await taskOf(harness.url, BOARD, (t) => t.state === 'review_ready');
    assert.equal(task.canvasSource.boardId, sourceId);
    const origin = newest().getByTestId('agent-task-origin');
    await origin.waitFor();
    assert.equal(await origin.getAttribute('data-board-id'), sourceId);
    assert.equal(await origin.textContent(), '出自画布“春日组照”');
    const draftId = task.boardDrafts[0].id;

    await button('审核画布草案 · AI 整理版', newest()).click();
    await page.locator(`[data-testid="board"][data-board-id="${draftId}"]`).waitFor();
    // in the board list the draft board says it is the assistant's and when it was made
    const listed = page.locator(`[data-testid="board-list"] [data-board-id="${draftId}"]`);
    await listed.waitFor();
    assert.match(await listed.locator('.board-made').getAttribute('datetime'), /^\d{4}-\d\d-\d\dT/);
    const review = page.getByTestId('draft-review');
    await wait(page, () => document.querySelectorAll('[data-testid="draft-review"] [data-change-id]').length === 2);
    const width = async () => (await page.locator('[data-testid="board"]').boundingBox()).width;
    await wait(page, () => document.querySelector('.side-column.folded[data-column="comments"]') !== null);
    assert.ok(await width() >= 640, `the board under review is ${await width()} px of 1280`);
    assert.match(await review.textContent(), /新增.*便签/);
    assert.doesNotMatch(await review.textContent(), /sticky|pending/);
    await shot(page, 'assistant-board-review');

    // change by change: the first note rejected, the second merged
    const changes = review.locator('[data-change-id]');
    await button('拒绝', changes.nth(0)).click();
    await wait(page, () => document.querySelector('[data-testid="draft-review"] [data-change-id]')?.getAttribute('data-decision') === 'rejected');
    await changes.nth(1).getByRole('checkbox', { name: '选择', exact: true }).check();
    await button('预览合并', review).click();
    const preview = page.getByTestId('merge-preview');
    await preview.waitFor();
    assert.equal(await preview.getAttribute('data-can-apply'), 'true', await preview.textContent());
    await button('采纳', preview).click();
    await preview.waitFor({ state: 'detached' });
    await wait(page, () => document.querySelectorAll('[data-testid="draft-review"] [data-decision="accepted"]').length === 1);
    const sourceNodes = async () => (await invoke(harness.url, 'canvas_snapshot', { projectId: DEMO, boardId: sourceId })).nodes.length;
    assert.equal(await sourceNodes(), 1);

    // at 960 × 680 the board under review still has 45 % of the width
    await page.setViewportSize({ width: 960, height: 680 });
    await sleep(300);
    assert.ok(await width() >= 432, `the board under review is ${await width()} px of 960`);
    await page.setViewportSize({ width: 1280, height: 800 });

    // the source board's editorial history lists the merge; it is reverted from there
    await page.locator(`[data-testid="board-list"] [data-board-id="${sourceId}"] button`).click();
    await page.locator(`[data-testid="board"][data-board-id="${sourceId}"]`).waitFor();
    await clickBar(page, '编辑历史', '.board-toolbar');
    const history = page.getByTestId('editorial-history');
    await history.locator('[data-command-id]').first().waitFor();
    assert.equal(await history.locator('[data-command-id]').count(), 1);
    await shot(page, 'assistant-board-history');
    await button('撤回', history.locator('[data-command-id]').first()).click();
    const revert = page.getByTestId('revert-preview');
    await revert.waitFor();
    await button('确认撤回', revert).click();
    await revert.waitFor({ state: 'detached' });
    await wait(page, () => document.querySelectorAll('[data-testid="editorial-history"] [data-command-id]').length === 2);
    assert.equal(await sourceNodes(), 0);
    await shot(page, 'assistant-board-reverted');
    assert.deepEqual(errors, []);
  });

  it('tells, before the start, which photos a task of a 1,000-photo project sees, and the task sees those', { timeout: 300000 }, async () => {
    const folder = path.join(dataHome, 'wide');
    makeCopies(folder, 1000, '48x32');
    const { id } = await importedProject(harness.url, folder, 1000);
    await page.goto(`${harness.url}#/project/${id}`);
    await page.getByTestId('workspace').waitFor();
    await wait(page, () => document.querySelectorAll('[data-testid="grid"] [data-photo-id]').length > 0, undefined, 60000);
    if (await drawer().count() === 0) await page.locator('.ws-bar [data-testid="agent-open"]').click();
    await wait(page, () => !document.querySelector('[data-testid="agent-readiness"]'));
    await drawer().getByRole('textbox', { name: '目标' }).fill(WIDE);
    const scope = drawer().getByTestId('agent-scope');
    await scope.waitFor({ timeout: 60000 });
    assert.equal(await scope.textContent(),
      '这个项目有 1000 张照片：不限定选择时，任务只看按导入顺序的前 501 张（从 IMG_00000.jpg 到 IMG_00500.jpg）。要让它看别的照片，请在网格里选好 1–500 张，再勾选“只用选中的照片”。');
    await shot(page, 'assistant-scope-1000');
    // limited to a selection, the task sees the selection: the words go
    await page.locator('[data-testid="grid"] [data-photo-id]').first().click();
    await drawer().getByTestId('agent-limit-selection').check();
    await scope.waitFor({ state: 'detached' });
    await drawer().getByTestId('agent-limit-selection').uncheck();
    await scope.waitFor();
    await button('发送', drawer()).click();
    await wait(page, (g) => [...document.querySelectorAll('[data-testid="agent-task"]')].some((t) => t.textContent.includes(g)), WIDE);
    await taskOf(harness.url, WIDE, (t) => t.state === 'completed', id);
    const read = model.scopes.filter((r) => r.goal === WIDE);
    assert.ok(read.length >= 1);
    for (const r of read) assert.equal(r.scope, '501');
    const view = await invoke(harness.url, 'get_project', { projectId: id, compact: true });
    assert.deepEqual([view.photos[0].name, view.photos[500].name], ['IMG_00000.jpg', 'IMG_00500.jpg']);
  });
});
