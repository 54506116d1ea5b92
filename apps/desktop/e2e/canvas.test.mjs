// The canvas view in Chromium against the real core (`halvesta-headless --serve 0`, a fresh data
// root): a new board, two photos, a text, a comment, a drag, a resize, board undo and redo by
// keyboard, a delete, tiles once zoomed in, and an edit that meets a change made behind the page.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, importedProject, invoke, makeCopies, serve, subjectProject } from './core.mjs';
import { browserMissing, clickBar, keptEntry, launch, newPage, shot } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** Whether the core has the canvas write command (a probe that fails validation, changing nothing). */
async function hasCanvasExecute(url) {
  try {
    await invoke(url, 'canvas_execute', { request: { schemaVersion: 2, commandId: 'probe', idempotencyKey: 'probe', projectId: 'probe', boardId: 'probe', baseRevision: 0, operations: [] } });
  } catch (e) {
    if (typeof e === 'string' && e.includes('Command canvas_execute not found')) return false;
  }
  return true;
}

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} against ${b}`);

describe('canvas view against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-canvas-'));
    harness = await serve(dataHome);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('builds a board, edits it with the tools and the keyboard, and reads a change made behind its back', async (t) => {
    if (!(await hasCanvasExecute(harness.url))) return t.skip('the core has no "canvas_execute" yet');
    const subject = await subjectProject(harness.url, dataHome);
    if (subject.skip) return t.skip(subject.skip);
    const projectId = subject.id;
    const project = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const [p1, p2] = project.photos;
    const snapshot = (boardId) => invoke(harness.url, 'canvas_snapshot', { projectId, boardId });

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.getByTestId('canvas-view').waitFor();

    // a new board, made at revision 0 and opened at once
    await page.getByRole('button', { name: '新建画布', exact: true }).click();
    await page.getByRole('textbox', { name: '画布标题' }).fill('冬日排版');
    await page.keyboard.press('Enter');
    const board = page.getByTestId('board');
    await board.waitFor();
    const boardId = await board.getAttribute('data-board-id');
    await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"]`).waitFor();
    const at = (revision) => page.locator(`[data-testid="board"][data-board-revision="${revision}"]`).waitFor({ timeout: 20000 });
    await at(1);
    const nodes = page.locator('[data-testid="board"] [data-node-id]');

    // two photos selected in the filmstrip, placed by photo id
    const strip = page.getByTestId('filmstrip');
    await strip.locator(`[data-photo-id="${p1.id}"]`).click();
    await strip.locator(`[data-photo-id="${p2.id}"]`).click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: '放置照片', exact: true }).click();
    await at(2);
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('[data-testid="board"] [data-node-type="photo"] img')];
      return imgs.length >= 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, null, { timeout: 20000 });
    let snap = await snapshot(boardId);
    assert.equal(snap.nodes.length, 2);
    const placed = snap.nodes.find((n) => n.nodeType === 'photo');
    assert.equal(Math.max(placed.width, placed.height), 320);
    close(placed.width / placed.height, p1.width / p1.height, 'aspect');

    // a text written with the tool, a comment pinned with the tool
    const box = await board.boundingBox();
    await page.getByRole('button', { name: '文字', exact: true }).click();
    await page.mouse.click(box.x + 60, box.y + box.height - 120);
    await page.getByRole('textbox', { name: '文字内容' }).fill('第一章 <b>雪</b>');
    await page.keyboard.press('Enter');
    await at(3);
    await page.getByRole('button', { name: '评论', exact: true }).click();
    await page.mouse.click(box.x + box.width - 80, box.y + 60);
    await page.getByRole('textbox', { name: '评论内容' }).fill('这张偏暗');
    await page.keyboard.press('Enter');
    await at(4);
    snap = await snapshot(boardId);
    const text = snap.nodes.find((n) => n.nodeType === 'text');
    assert.equal(JSON.parse(text.contentJson).text, '第一章 <b>雪</b>');
    assert.equal(await page.locator(`[data-node-id="${text.id}"]`).textContent(), '第一章 <b>雪</b>');
    assert.equal(snap.annotations.length, 1);
    await page.locator(`[data-testid="board"] [data-annotation-id="${snap.annotations[0].id}"]`).waitFor();
    assert.equal(await nodes.count(), snap.nodes.length);
    await shot(page, 'canvas-board');

    // a drag moves the node by the drag over the zoom (fitted to the board's content, below 100 %)
    await page.getByRole('button', { name: '选择', exact: true }).click();
    await page.getByRole('button', { name: '适合画面', exact: true }).click();
    const zoom = Number(await board.getAttribute('data-zoom'));
    const photoEl = page.locator(`[data-node-id="${placed.id}"]`);
    const pb = await photoEl.boundingBox();
    await page.mouse.move(pb.x + pb.width / 2, pb.y + pb.height / 2);
    await page.mouse.down();
    await page.mouse.move(pb.x + pb.width / 2 + 30, pb.y + pb.height / 2 - 10, { steps: 4 });
    await page.mouse.move(pb.x + pb.width / 2 + 60, pb.y + pb.height / 2 - 20, { steps: 4 });
    await page.mouse.up();
    await at(5);
    snap = await snapshot(boardId);
    let moved = snap.nodes.find((n) => n.id === placed.id);
    close(moved.x - placed.x, 60 / zoom, 'dx');
    close(moved.y - placed.y, -20 / zoom, 'dy');

    // the corner handle resizes the selected node
    const handle = page.locator('[data-resize-handle]');
    const hb = await handle.boundingBox();
    await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
    await page.mouse.down();
    await page.mouse.move(hb.x + hb.width / 2 + 40, hb.y + hb.height / 2 + 24, { steps: 5 });
    await page.mouse.up();
    await at(6);
    snap = await snapshot(boardId);
    const resized = snap.nodes.find((n) => n.id === placed.id);
    close(resized.width, moved.width + 40 / zoom, 'width');
    close(resized.height, moved.height + 24 / zoom, 'height');

    // board undo and redo from the keyboard; the project's own history stays as it was
    const projectRevision = (await invoke(harness.url, 'get_project', { projectId, compact: true })).revision;
    await page.keyboard.press('Control+z');
    await at(7);
    snap = await snapshot(boardId);
    close(snap.nodes.find((n) => n.id === placed.id).width, moved.width, 'width after undo');
    await page.keyboard.press('Control+Shift+z');
    await at(8);
    snap = await snapshot(boardId);
    close(snap.nodes.find((n) => n.id === placed.id).width, resized.width, 'width after redo');
    assert.equal((await invoke(harness.url, 'get_project', { projectId, compact: true })).revision, projectRevision);

    // the Delete key deletes the selection
    await page.keyboard.press('Delete');
    await at(9);
    snap = await snapshot(boardId);
    assert.equal(snap.nodes.some((n) => n.id === placed.id), false);
    await photoEl.waitFor({ state: 'detached' });
    assert.equal(await nodes.count(), snap.nodes.length);

    // zoomed in on the other photo, its tiles of the matching level are drawn
    const other = snap.nodes.find((n) => n.nodeType === 'photo');
    const ob = await page.locator(`[data-node-id="${other.id}"]`).boundingBox();
    await page.mouse.move(ob.x + ob.width / 2, ob.y + ob.height / 2);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -200);
      await page.keyboard.up('Control');
    }
    const tiles = page.locator(`[data-node-id="${other.id}"] img[data-tile]`);
    await page.waitForFunction((id) => {
      const imgs = [...document.querySelectorAll(`[data-node-id="${id}"] img[data-tile]`)];
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, other.id, { timeout: 30000 });
    assert.ok((await tiles.count()) > 0);
    await shot(page, 'canvas-tiles');
    await page.getByRole('button', { name: '适合画面', exact: true }).click();

    // a change behind the page's back: the page's next edit meets the conflict and reads the board again
    const revision = snap.board.revision;
    const behind = randomUUID();
    await invoke(harness.url, 'canvas_execute', {
      request: {
        schemaVersion: 3, commandId: behind, idempotencyKey: behind, projectId, boardId, baseRevision: revision,
        operations: [{ opId: randomUUID(), action: { type: 'AddText', data: { boardId, nodeType: 'sticky', x: 0, y: -300, width: 200, height: 200, content: '别处加的' } } }],
      },
    });
    await page.getByRole('button', { name: '评论', exact: true }).click();
    await page.mouse.click(box.x + box.width - 80, box.y + 140);
    await page.getByRole('textbox', { name: '评论内容' }).fill('冲突的评论');
    await page.keyboard.press('Enter');
    await page.getByText('画布已更新，请刷新后重新操作').waitFor();
    await page.locator('[data-testid="board"] [data-node-type="sticky"]').waitFor();
    await at(revision + 1);
    snap = await snapshot(boardId);
    assert.equal(snap.board.revision, revision + 1);
    assert.equal(snap.nodes.filter((n) => n.nodeType === 'sticky').length, 1);
    assert.equal(snap.annotations.length, 1, 'the refused comment is not applied');
    assert.equal(await nodes.count(), snap.nodes.length);
    assert.equal(await keptEntry(page, `halvesta.canvas.pending.v3.${boardId}`, (v) => v === null), null);
    // the refused comment is not dropped: it is offered with its words, and made once more on the
    // revision read it is applied once
    const offer = page.getByTestId('board-refused');
    assert.equal(await offer.locator('q').textContent(), '冲突的评论');
    await offer.getByRole('button', { name: '在最新画布上重做', exact: true }).click();
    await at(revision + 2);
    await offer.waitFor({ state: 'detached' });
    const bodies = (await snapshot(boardId)).annotations.map((a) => a.body).sort();
    assert.deepEqual(bodies, ['冲突的评论', '这张偏暗']);
    await shot(page, 'canvas-after-conflict');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('places a second batch in view beside the first, and "适合画面" shows a 300-photo board whole', async (t) => {
    if (!(await hasCanvasExecute(harness.url))) return t.skip('the core has no "canvas_execute" yet');
    const subject = await subjectProject(harness.url, dataHome);
    if (subject.skip) return t.skip(subject.skip);
    const projectId = subject.id;
    const photos = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos;
    // a board of 300 photos in one row, as placing batch after batch used to leave it
    const boardId = randomUUID();
    const command = (baseRevision, actions) => {
      const id = randomUUID();
      return invoke(harness.url, 'canvas_execute', {
        request: { schemaVersion: 3, commandId: id, idempotencyKey: id, projectId, boardId, baseRevision, operations: actions.map((action) => ({ opId: randomUUID(), action })) },
      });
    };
    await command(0, [{ type: 'CreateBoard', data: { title: '三百张' } }]);
    await command(1, Array.from({ length: 300 }, (_, i) => ({
      type: 'PlacePhoto', data: { boardId, assetId: photos[i % photos.length].id, x: i * 344, y: 0, width: 320, height: 213 },
    })));

    const { page, errors } = await newPage(chromium);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"]`).click();
    const board = page.locator(`[data-testid="board"][data-board-id="${boardId}"]`);
    await board.waitFor();
    const inView = () => page.evaluate(() => {
      const b = document.querySelector('[data-testid="board"]').getBoundingClientRect();
      const nodes = [...document.querySelectorAll('[data-testid="board"] [data-node-id]')].map((n) => n.getBoundingClientRect());
      return { count: nodes.length, outside: nodes.filter((r) => r.left < b.left - 1 || r.top < b.top - 1 || r.right > b.right + 1 || r.bottom > b.bottom + 1).length };
    });
    await clickBar(page, '适合画面', '.board-toolbar');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="board"] [data-node-id]').length === 300);
    assert.deepEqual(await inView(), { count: 300, outside: 0 });
    await shot(page, 'canvas-300-1280');
    // the zoom keys: in and out by a step, and Shift+1 fits again
    const zoom = async () => Number(await board.getAttribute('data-zoom'));
    const fitted = await zoom();
    await page.keyboard.press('=');
    assert.ok((await zoom()) > fitted);
    await page.keyboard.press('-');
    await page.keyboard.press('-');
    assert.ok((await zoom()) < fitted);
    await page.keyboard.press('Shift+Digit1');
    close(await zoom(), fitted, 'zoom after Shift+1');

    // on a board of its own, a second batch of the same photos lands beside the first and in view
    await page.setViewportSize({ width: 960, height: 680 });
    await page.getByRole('button', { name: '新建画布', exact: true }).click();
    await page.getByRole('textbox', { name: '画布标题' }).fill('两批');
    await page.keyboard.press('Enter');
    const fresh = page.locator('[data-testid="board"]:not([data-board-id="' + boardId + '"])');
    await fresh.waitFor();
    const strip = page.getByTestId('filmstrip');
    await strip.locator(`[data-photo-id="${photos[0].id}"]`).click();
    for (const p of photos.slice(1, 3)) await strip.locator(`[data-photo-id="${p.id}"]`).click({ modifiers: ['Control'] });
    for (const revision of [2, 3]) {
      await page.getByRole('button', { name: '放置照片', exact: true }).click();
      await page.locator(`[data-testid="board"][data-board-revision="${revision}"]`).waitFor({ timeout: 20000 });
    }
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="board"] [data-node-id]').length === 6);
    assert.deepEqual(await inView(), { count: 6, outside: 0 });
    await shot(page, 'canvas-960');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('places 660 selected photos, more than one command carries, as several commands: all of them land', { timeout: 300000 }, async (t) => {
    if (!(await hasCanvasExecute(harness.url))) return t.skip('the core has no "canvas_execute" yet');
    const folder = path.join(dataHome, 'many');
    makeCopies(folder, 660, '48x32');
    const { id: projectId } = await importedProject(harness.url, folder, 660);
    const { page, errors } = await newPage(chromium);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('workspace').waitFor();
    await page.locator('[data-testid="grid"] [data-photo-id]').first().click();
    await page.keyboard.press('Control+a');
    await page.getByRole('tab', { name: '画布', exact: true }).click();
    await page.getByRole('button', { name: '新建画布', exact: true }).click();
    await page.getByRole('textbox', { name: '画布标题' }).fill('六百六十张');
    await page.keyboard.press('Enter');
    const board = page.locator('[data-testid="board"]');
    await board.waitFor();
    const boardId = await board.getAttribute('data-board-id');
    await page.getByRole('button', { name: '放置照片', exact: true }).click();
    // the board's creation, then 300 + 300 + 60 placements: three commands
    await page.locator(`[data-testid="board"][data-board-revision="4"]`).waitFor({ timeout: 60000 });
    const snap = await invoke(harness.url, 'canvas_snapshot', { projectId, boardId });
    const placed = snap.nodes.filter((n) => n.nodeType === 'photo');
    assert.equal(placed.length, 660);
    assert.equal(new Set(placed.map((n) => n.assetId)).size, 660);
    assert.equal(await page.getByTestId('board-status').count(), 0, 'a sentence after the placement');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
