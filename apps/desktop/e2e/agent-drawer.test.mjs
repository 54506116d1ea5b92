// The agent drawer in Chromium against the real core: `halvesta-headless --serve 0` on the hosted
// engine, pointed (CORVALEN_CLOUD_ORIGIN) at the loopback fake cloud, signed in through the panel's
// flow (the opened page, the callback link posted to the harness's deep-link route). The drawer
// opens in the demo project's workspace; a goal without letters is refused before anything is
// sent; a goal sets the count; a delegated conversation shows its state and can be paused; in chat mode an
// answer streams in, and a reply cut off mid-stream is looked up again instead of being re-sent; an
// image analysis left unanswered past its task's time is only queried, never re-sent, and a
// cancelled conversation shows whether its queued request was withdrawn.
// The login record lives in the desktop keyring: this needs the unlocked keyring session of
// scripts/test.sh (HALVESTA_TEST_KEYRING=1).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, invoke } from './core.mjs';
import { serveWithCloud, signIn, takeKeyringLock } from './cloud-session.mjs';
import { startFakeCloud } from './fake-cloud.mjs';
import { browserMissing, launch, newPage, shot } from './support.mjs';

const MODEL = '/ai/deepseek-flash-v1';

function why() {
  if (!process.env.HALVESTA_TEST_KEYRING) return 'needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1)';
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/flock')) return 'needs flock';
  return browserMissing();
}

const unknownCommand = (e, cmd) => typeof e === 'string' && e.includes(`Command ${cmd} not found`);
async function hasCommand(url, cmd, args) {
  try {
    await invoke(url, cmd, args);
  } catch (e) {
    if (unknownCommand(e, cmd)) return false;
  }
  return true;
}

/** The names of the commands the page called, in order. */
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    if (!r.url().includes('/invoke') || r.method() !== 'POST') return;
    try {
      const body = JSON.parse(r.postData() ?? '{}');
      calls.push({ cmd: body.cmd, args: body.args });
    } catch {
      // not a command
    }
  });
  return calls;
}

describe('the agent drawer against halvesta-headless and the fake cloud', { skip: why() ?? false }, () => {
  let release;
  let fake;
  let dataHome;
  let harness;
  let chromium;
  let releaseRound = () => {};

  before(async () => {
    release = await takeKeyringLock();
    fake = await startFakeCloud({ id: 'u-1', email: 'ana@example.com', name: 'Ana', avatar: null });
    fake.aiAccount = { policy: 'deepseek-flash-v1', enabled: true, verified: true, available: 100 };
    // A task's model round waits here until the test lets it go, so its state can be watched.
    fake.routes.set(`POST ${MODEL}/responses`, (_req, res) => {
      const timer = setTimeout(answer, 60000);
      releaseRound = answer;
      function answer() {
        clearTimeout(timer);
        if (res.writableEnded) return;
        res.writeHead(503, { 'Content-Type': 'application/json' });
        res.end('{}');
      }
    });
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-agent-'));
    harness = await serveWithCloud(dataHome, fake.origin);
    await signIn(harness);
    chromium = await launch();
  });
  after(async () => {
    releaseRound();
    await chromium?.close();
    if (harness?.url) await invoke(harness.url, 'cloud_login_logout').catch(() => {});
    await harness?.stop();
    await fake?.close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
    if (release) await release();
  });

  const openDrawer = async () => {
    const { page, errors } = await newPage(chromium);
    const calls = recordCalls(page);
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.keyboard.press('Control+Shift+A');
    const drawer = page.locator('[data-agent-drawer]');
    await drawer.waitFor();
    return { page, errors, calls, drawer };
  };

  it('opens with the suggestions, refuses a goal without letters and reads the count', async () => {
    const { page, errors, calls, drawer } = await openDrawer();
    for (const label of ['帮我选一组', '比较相近照片', '整理作品顺序']) await drawer.getByRole('button', { name: label }).waitFor();
    // ready once the settings are read: the hosted account is verified and has credits
    await page.waitForFunction(() => !document.querySelector('[data-testid="agent-readiness"]') && document.querySelectorAll('[data-agent-drawer] button').length > 0);
    await page.waitForTimeout(300);
    const goal = drawer.getByRole('textbox');
    await goal.fill('？？？');
    await drawer.getByRole('button', { name: '发送' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-notice"]')?.textContent === '请写下你想怎么选片，或想了解的问题。');
    assert.equal(calls.filter((c) => c.cmd === 'agent_request' || c.cmd === 'set_privacy_consent').length, 0, 'nothing was sent');
    assert.ok(!fake.requests.some((r) => r.path.startsWith(`/api/v2${MODEL}`)));

    await goal.fill('选出 30 张冬天的照片');
    assert.equal(await drawer.getByTestId('agent-count').inputValue(), '30');
    await shot(page, 'agent-drawer-ready');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('delegates a conversation whose state and pause button show', async (t) => {
    if (!(await hasCommand(harness.url, 'get_agent_projection', { projectId: DEMO }))) {
      t.skip('pending: the core has no "get_agent_projection" yet to show the task list');
      return;
    }
    const { page, errors, calls, drawer } = await openDrawer();
    await drawer.getByRole('button', { name: '帮我选一组' }).waitFor();
    await page.waitForTimeout(300);
    await drawer.getByRole('textbox').fill('选出 30 张冬天的照片');
    await drawer.getByRole('button', { name: '发送' }).click();
    const request = () => calls.find((c) => c.cmd === 'agent_request');
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-notice"]')?.textContent !== '' || document.querySelector('[data-testid="agent-task"]'));
    const sent = request().args.request.command;
    assert.equal(sent.type, 'StartConversation');
    assert.equal(sent.goal, '选出 30 张冬天的照片');
    assert.equal(sent.targetCount, 30);
    assert.equal(sent.expectedAccountId, 'u-1');
    assert.deepEqual(sent.budget, {
      maxModelTurns: 16, maxToolCalls: 40, maxDurationSeconds: 480, maxCloudImages: sent.consentId === null ? 0 : 100,
      maxCostMinorUsd: 100, maxContextTokens: 48000, maxTotalTokens: 500000, maxOutputTokens: 8192,
    });
    // The core started the conversation itself: the task it answered is a conversation of the
    // signed-in account, in the drawer's list.
    const answered = await page.waitForFunction(() => {
      const notice = document.querySelector('[data-testid="agent-notice"]')?.textContent ?? '';
      return notice !== '' ? { notice } : document.querySelector('[data-testid="agent-task"]') ? { notice: '' } : null;
    });
    assert.equal((await answered.jsonValue()).notice, '', 'the start was refused');
    const projection = await invoke(harness.url, 'get_agent_projection', { projectId: DEMO });
    const task = projection.tasks.find((x) => x.goal === sent.goal);
    assert.ok(task, JSON.stringify(projection.tasks.map((x) => x.goal)));
    assert.equal(task.conversation, true);
    assert.deepEqual(task.messages.map((m) => [m.role, m.content]), [['user', sent.goal]]);
    const state = drawer.getByTestId('agent-state').last();
    await state.waitFor();
    assert.ok(['排队中', '准备中', '执行中'].includes(await state.textContent()), await state.textContent());
    const pause = drawer.getByRole('button', { name: '暂停' });
    await pause.waitFor();
    await shot(page, 'agent-drawer-task-running');
    await pause.click();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="agent-state"]')].pop()?.textContent === '已暂停');
    await shot(page, 'agent-drawer-task-paused');
    releaseRound();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('streams a chat answer and looks up a reply cut off mid-stream', async () => {
    const reply = (text) => ({
      status: 'completed', model: 'deepseek-flash',
      output: [{ type: 'message', content: [{ type: 'output_text', text }] }],
      usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 },
    });
    const frame = (value) => `data: ${JSON.stringify(value)}\n`;
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    let releaseFirst;
    const firstHeld = new Promise((r) => (releaseFirst = r));
    let streams = 0;
    fake.routes.set(`POST ${MODEL}/responses/stream`, async (req, res) => {
      const id = req.headers['x-halvesta-request-id'];
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(frame({ type: 'start', request_id: id }));
      if (++streams === 1) {
        res.write(frame({ type: 'delta', text: '先看' }));
        await firstHeld; // the page shows the fragment before the rest comes
        res.write(frame({ type: 'delta', text: '光的方向' }));
        res.write(frame({ type: 'done', reply: reply('先看光的方向') }));
        return res.end('data: [DONE]\n');
      }
      // the second answer is cut off: its last frame never ends; the job knows the answer
      fake.routes.set(`GET ${MODEL}/responses/async/${id}`, (_q, r) => {
        r.writeHead(200, { 'Content-Type': 'application/json' });
        r.end(JSON.stringify({ jobId: id, state: 'COMPLETED', result: reply('构图先看留白。') }));
      });
      res.write(frame({ type: 'delta', text: '构图' }));
      await pause(200);
      res.end(frame({ type: 'done', reply: reply('构图先看留白。') }).slice(0, -1));
    });

    const { page, errors, calls, drawer } = await openDrawer();
    await drawer.getByRole('tab', { name: '聊天模式' }).click();
    await page.waitForTimeout(500);
    const input = drawer.getByRole('textbox');
    const send = drawer.getByRole('button', { name: '发送' });
    const answers = drawer.locator('[data-role="assistant"]');

    // a message of question marks is refused before anything is sent
    await input.fill('？？？');
    await send.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-notice"]')?.textContent === '请写下你想怎么选片，或想了解的问题。');
    assert.equal(calls.filter((c) => c.cmd.startsWith('agent_chat')).length, 0);

    await input.fill('光线怎么读？');
    await send.click();
    await page.waitForFunction(() => document.querySelector('[data-role="assistant"]')?.textContent === '先看');
    await shot(page, 'agent-drawer-chat-streaming');
    releaseFirst();
    await page.waitForFunction(() => document.querySelector('[data-role="assistant"]')?.textContent === '先看光的方向');
    assert.deepEqual(calls.filter((c) => c.cmd === 'agent_chat_stream').map((c) => c.args.turns), [[{ role: 'user', content: '光线怎么读？' }]]);

    await input.fill('构图呢？');
    await send.click();
    const unconfirmed = '这条回复因连接中断未能确认，服务可能已经记下这次请求。请先核对结果，不要重复发送。';
    await page.waitForFunction((text) => document.querySelector('[data-testid="agent-notice"]')?.textContent === text, unconfirmed);
    assert.equal(await answers.last().textContent(), '构图');
    await shot(page, 'agent-drawer-chat-unconfirmed');
    const streamed = calls.filter((c) => c.cmd === 'agent_chat_stream');
    assert.equal(streamed.length, 2);
    await drawer.getByRole('button', { name: '核对结果' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-role="assistant"]')].pop()?.textContent === '构图先看留白。');
    const looked = calls.filter((c) => c.cmd === 'agent_chat_job');
    assert.deepEqual(looked.map((c) => c.args.requestId), [streamed[1].args.requestId]);
    assert.equal(await drawer.getByRole('button', { name: '核对结果' }).count(), 0);
    assert.equal(await drawer.locator('[data-role="user"]').count(), 2);
    await shot(page, 'agent-drawer-chat-checked');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows an unanswered image analysis with its query, never a resend, and a withdrawn queue', async (t) => {
    if (!(await hasCommand(harness.url, 'query_vision_result', { projectId: DEMO, taskId: '' }))) {
      t.skip('pending: the core has no "query_vision_result" yet');
      return;
    }
    const send = (res, value) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const usage = { input_tokens: 10, output_tokens: 5, total_tokens: 15 };
    const closing = { status: 'completed', model: 'deepseek-flash', output: [{ type: 'message', content: [{ type: 'output_text', text: '看完了' }] }], usage };
    const inspect = (callId, photoIds) => ({
      status: 'completed', model: 'deepseek-flash', usage,
      output: [{ type: 'function_call', call_id: callId, name: 'inspect_photos', arguments: JSON.stringify({ photo_ids: photoIds, project_id: DEMO }) }],
    });
    const observed = (id, photoIds) => ({
      jobId: id, state: 'COMPLETED',
      result: {
        status: 'completed', model: 'deepseek-flash', usage: { input_tokens: 1000, output_tokens: 500, total_tokens: 1500 },
        output: [{ type: 'message', content: [{ type: 'output_text', text: JSON.stringify({
          observations: photoIds.map((p) => ({ interpretation: `读作${p}`, photo_id: p, uncertainty: '光线', visible_facts: [`fact ${p}`] })),
        }) }] }],
      },
    });
    // Model rounds in order, then the closing text; every submit is held past the task's 3 s.
    const rounds = [];
    fake.routes.set(`POST ${MODEL}/responses`, (_req, res) => send(res, rounds.shift() ?? closing));
    const submits = [];
    fake.routes.set(`POST ${MODEL}/responses/async`, (req, res) => {
      const id = req.headers['x-halvesta-request-id'];
      submits.push({ id, queued: 'x-halvesta-recovery-consent' in req.headers });
      setTimeout(() => send(res, { jobId: id, state: 'PENDING' }), 4500);
    });
    fake.aiAccount = { ...fake.aiAccount, recovery: { enabled: true, policy: 'encrypted-queue-v1', maxQueueSeconds: 600 } };
    const config = await invoke(harness.url, 'get_ai_config', { projectId: DEMO });
    await invoke(harness.url, 'set_privacy_consent', {
      request: { requestId: 'consent-vision', projectId: DEMO, mode: 'project', provider: config.consentProvider, quota: 20 },
    });
    const photos = (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos.map((p) => p.id);
    assert.ok(photos.length >= 4, `${photos.length} photos`);
    const budget = {
      maxModelTurns: 8, maxToolCalls: 40, maxDurationSeconds: 3, maxCloudImages: 12,
      maxCostMinorUsd: 100, maxContextTokens: 32000, maxTotalTokens: 200000, maxOutputTokens: 4000,
    };
    const start = async (requestId, command) => {
      const r = await invoke(harness.url, 'agent_request', { request: { requestId, projectId: DEMO, command } });
      assert.equal(r.ok, true, JSON.stringify(r));
      return r.data.taskId;
    };
    const taskOf = async (id) => (await invoke(harness.url, 'get_agent_projection', { projectId: DEMO })).tasks.find((x) => x.id === id);
    const until = async (id, ok) => {
      for (let i = 0; i < 1200; i++) {
        const task = await taskOf(id);
        if (ok(task)) return task;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(JSON.stringify(await taskOf(id)));
    };

    // A task whose submit went unanswered past its time: paused with the request open.
    const three = photos.slice(0, 3);
    rounds.push(inspect('v1', three));
    const task = await start('vision-r1', { type: 'StartTask', goal: '看三张', selectedPhotoIds: three, targetCount: 2, budget });
    const paused = await until(task, (x) => x?.state === 'paused');
    assert.deepEqual(paused.visionRecovery, { images: 3, state: 'unknown' });
    assert.equal(submits.length, 1);

    const { page, errors, calls, drawer } = await openDrawer();
    const recovery = drawer.getByTestId('agent-vision-recovery');
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-vision-recovery"]')?.dataset.state === 'unknown');
    assert.match(await recovery.textContent(), /照片分析结果尚未确认，可查询处理结果，不会重复发送照片 · 3 张照片/);
    // Only the query is offered: no resume, which would send the photos again.
    for (const label of ['继续', '延长时间并继续']) assert.equal(await drawer.getByRole('button', { name: label, exact: true }).count(), 0, label);
    await shot(page, 'agent-drawer-vision-unknown');

    // Asked while the service still works on it, then once it has the answer.
    const lookUp = `GET ${MODEL}/responses/async/${submits[0].id}`;
    let answer = { jobId: submits[0].id, state: 'PENDING' };
    fake.routes.set(lookUp, (_req, res) => send(res, answer));
    const query = recovery.getByRole('button', { name: '查询处理结果' });
    await query.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-vision-recovery"]')?.dataset.state === 'pending');
    assert.match(await recovery.textContent(), /服务仍在处理这次照片分析/);
    answer = observed(submits[0].id, three);
    await query.click();
    // The result is found: nothing is left to query, and the task may go on.
    await recovery.waitFor({ state: 'detached' });
    assert.deepEqual(calls.filter((c) => c.cmd === 'query_vision_result').map((c) => c.args), [
      { projectId: DEMO, taskId: task }, { projectId: DEMO, taskId: task },
    ]);
    const go = drawer.getByRole('button', { name: /^(继续|延长时间并继续)$/ });
    await go.waitFor();
    await shot(page, 'agent-drawer-vision-recovered');
    await go.click();
    const done = await until(task, (x) => x?.state === 'completed');
    assert.equal(done.visionRecovery, null);
    assert.equal(submits.length, 1, 'the photos were sent once');

    // A conversation that allowed queued recovery, cancelled while its request is open: the
    // service says it was already at work on it.
    const two = photos.slice(2, 4);
    rounds.push(inspect('c1', two));
    const talk = await start('vision-r2', {
      type: 'StartConversation', goal: '聊两张', selectedPhotoIds: two, targetCount: 2, budget,
      focusPhotoIds: [], sourceBoard: null, expectedAccountId: 'u-1', allowQueuedRecovery: true,
    });
    await until(talk, (x) => x?.state === 'paused' && x.visionRecovery);
    assert.equal(submits.length, 2);
    assert.equal(submits[1].queued, true);
    const withdrawals = [];
    fake.routes.set(`POST ${MODEL}/responses/async/${submits[1].id}/cancel`, (_req, res) => {
      withdrawals.push(submits[1].id);
      send(res, { cancelled: false });
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="agent-vision-recovery"]')?.dataset.state === 'unknown');
    await drawer.getByRole('button', { name: '取消任务' }).click();
    const withdrawn = drawer.getByTestId('agent-queue-cancellation');
    await withdrawn.waitFor();
    assert.equal(await withdrawn.textContent(), '照片分析已交给服务处理，未能撤回');
    assert.equal(await drawer.getByTestId('agent-vision-recovery').count(), 0);
    assert.equal((await taskOf(talk)).queueCancellation, 'already_sent');
    assert.deepEqual(withdrawals, [submits[1].id]);
    await shot(page, 'agent-drawer-vision-withdrawn');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
