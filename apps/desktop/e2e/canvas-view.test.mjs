// The canvas view in Chromium against the scripted core: what the real core cannot be brought to
// yet from the page (a board an agent task owns, a reply lost on the way), and the render guards
// on stored texts. The whole editing path runs against the headless harness in canvas.test.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { FakeCore, makeProject, serveFake } from './fake-core.mjs';
import { browserMissing, distDir, keptEntry, launch, newPage, shot } from './support.mjs';

const missing = browserMissing();
const PROJECT = 'canvas-walk';

describe('canvas view with a scripted core', { skip: missing ?? false }, () => {
  let chromium;
  const running = [];

  before(async () => {
    chromium = await launch();
  });
  after(async () => {
    for (const s of running) await s.stop();
    await chromium?.close();
  });

  async function start() {
    const core = new FakeCore([makeProject(PROJECT, '画布散步', 6)]);
    const server = await serveFake(distDir, core);
    running.push(server);
    const { page, errors } = await newPage(chromium);
    await page.goto(server.url.replace(/#.*$/, '') + `#/project/${PROJECT}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.getByTestId('canvas-view').waitFor();
    return { core, page, errors };
  }

  /** A board made directly in the scripted core, with nodes whose stored texts hold markup. */
  function boardWith(core, title, actions) {
    const id = crypto.randomUUID();
    const op = (action) => ({ opId: crypto.randomUUID(), action });
    core.canvas.execute({ schemaVersion: 3, commandId: crypto.randomUUID(), idempotencyKey: 'k', projectId: PROJECT, boardId: id, baseRevision: 0, operations: [op({ type: 'CreateBoard', data: { title } })] });
    if (actions.length > 0) {
      core.canvas.execute({ schemaVersion: 3, commandId: crypto.randomUUID(), idempotencyKey: 'k', projectId: PROJECT, boardId: id, baseRevision: 1, operations: actions.map((a) => op({ ...a, data: { boardId: id, ...a.data } })) });
    }
    return id;
  }

  it('opens an agent draft read-only with the pipeline sentence, and adopts it', async () => {
    const { core, page, errors } = await start();
    const draft = core.canvas.addDraft(PROJECT, '任务草案');
    await page.getByTestId('canvas-view').getByRole('button', { name: '新建画布' }).waitFor();
    await page.reload();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    const entry = page.locator(`[data-testid="board-list"] [data-board-id="${draft}"]`);
    await entry.waitFor();
    assert.match(await entry.textContent(), /AI 草案/);
    await entry.getByRole('button').click();
    await page.getByText('此画布暂不可编辑，请先采纳草案或打开可编辑版本').waitFor();
    for (const name of ['文字', '便签', '评论', '撤销', '放置照片']) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, name);
    await page.getByRole('button', { name: '采纳草案', exact: true }).click();
    await page.locator(`[data-testid="board"][data-board-revision="2"]`).waitFor();
    assert.equal(await page.getByText('此画布暂不可编辑，请先采纳草案或打开可编辑版本').count(), 0);
    assert.equal(await page.getByRole('button', { name: '文字', exact: true }).isDisabled(), false);
    assert.equal(core.canvas.boards.get(draft).board.state, 'official');
    await entry.getByText('正式').waitFor();
    assert.deepEqual(errors, []);
  });

  it('a reload opens the canvas again with its board, and the grid keeps its filter', async () => {
    const { core, page, errors } = await start();
    const id = boardWith(core, '留下的画布', []);
    await page.reload();
    // the filter chosen in the grid, then the board opened on the canvas
    await page.getByRole('tab', { name: /^网格/ }).click();
    await page.locator('.filters button', { hasText: '淘汰' }).click();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.locator(`[data-board-id="${id}"] button`).click();
    await page.locator(`[data-testid="board"][data-board-id="${id}"][data-board-revision="1"]`).waitFor();
    await page.reload();
    // the canvas again, with the same board open and marked so in the list
    await page.locator(`[data-testid="board"][data-board-id="${id}"][data-board-revision="1"]`).waitFor();
    assert.equal(await page.getByRole('tab', { name: '画布', exact: true }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator(`[data-board-id="${id}"] button.open`).count(), 1);
    // and the grid with the filter chosen before the reload
    await page.getByRole('tab', { name: /^网格/ }).click();
    assert.equal(await page.locator('.filters button[aria-pressed="true"]').textContent().then((t) => t.startsWith('淘汰')), true);
    assert.deepEqual(errors, []);
  });

  it('keeps an edit whose reply was lost and sends it again once at the next start', async () => {
    const { core, page, errors } = await start();
    const id = boardWith(core, '丢失的回复', []);
    await page.reload();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.locator(`[data-board-id="${id}"] button`).click();
    const board = page.getByTestId('board');
    await page.locator('[data-testid="board"][data-board-revision="1"]').waitFor();
    // the command reaches the core but its reply is lost on the way back
    const real = core.canvas.execute.bind(core.canvas);
    core.canvas.execute = (r) => {
      real(r);
      core.canvas.execute = real;
      throw 'connection reset';
    };
    await page.getByRole('button', { name: '便签', exact: true }).click();
    const box = await board.boundingBox();
    await page.mouse.click(box.x + 200, box.y + 150);
    await page.getByRole('textbox', { name: '文字内容' }).fill('一次');
    await page.keyboard.press('Enter');
    await page.getByText('尚未确认画布操作结果，请点击“确认上次操作”。').waitFor();
    assert.ok((await keptEntry(page, `halvesta.canvas.pending.v3.${id}`, (v) => v !== null)) !== null);
    // after a restart of the interface the stored request is sent again, as stored, once the project
    // opens: the core answers the repeat with its receipt and applies nothing twice
    await page.reload();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.locator(`[data-board-id="${id}"] button`).click();
    await page.locator('[data-testid="board"] [data-node-type="sticky"]').waitFor();
    await page.getByRole('button', { name: '确认上次操作', exact: true }).waitFor({ state: 'detached' });
    assert.equal(core.canvas.boards.get(id).nodes.length, 1);
    assert.equal(await page.locator('[data-testid="board"] [data-node-id]').count(), 1);
    assert.equal(await keptEntry(page, `halvesta.canvas.pending.v3.${id}`, (v) => v === null), null);
    assert.deepEqual(errors, []);
  });

  it('draws stored texts as text, colours only as hex colours, and a url never as a link', async () => {
    const { core, page, errors } = await start();
    const markup = '<img src=x onerror="window.__hit=1">';
    const id = boardWith(core, '外来文字', [
      { type: 'AddText', data: { nodeType: 'sticky', x: 0, y: 0, width: 200, height: 200, content: markup, color: 'red;background:url(javascript:alert(1))' } },
      { type: 'AddText', data: { nodeType: 'text', x: 260, y: 0, width: 200, height: 60, content: 'plain', color: '#00ff00' } },
      { type: 'AddReference', data: { x: 0, y: 260, width: 280, height: 160, kind: 'note', title: '<b>标题</b>', url: 'javascript:window.__hit=2' } },
    ]);
    await page.reload();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.locator(`[data-board-id="${id}"] button`).click();
    const sticky = page.locator('[data-testid="board"] [data-node-type="sticky"]');
    await sticky.waitFor();
    assert.equal(await sticky.textContent(), markup);
    assert.equal(await page.locator('[data-testid="board"] img[src="x"], [data-testid="board"] b, [data-testid="board"] a').count(), 0);
    assert.equal(await sticky.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(243, 212, 107)');
    assert.equal(await page.locator('[data-testid="board"] [data-node-type="text"]').evaluate((el) => getComputedStyle(el).color), 'rgb(0, 255, 0)');
    const ref = page.locator('[data-testid="board"] [data-node-type="reference"]');
    assert.match(await ref.textContent(), /<b>标题<\/b>/);
    assert.match(await ref.textContent(), /javascript:window.__hit=2/);
    await ref.click();
    await ref.dblclick();
    assert.equal(await page.evaluate(() => window.__hit ?? null), null);
    await shot(page, 'fake-canvas-guards');
    assert.deepEqual(errors, []);
  });
});
