// Nothing typed is lost on the screens beside the grid, in Chromium against the real core
// (`halvesta-headless --serve 0`, started again on the same address after it stopped, as
// scripts/run.sh does). One data root for the lot: a publication's captioned text boxes not yet
// saved outlive a reload, "← 出版物" and a core that stopped while they were being saved; a board
// open in two tabs follows the other tab and its next edit is stored; board edits made while the
// core was away reach the store once it is back; a photo's note typed and not saved outlives a reload.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, invoke, keepFirstPhotos, serve } from './core.mjs';
import { browserMissing, clickBar, keepEntries, keptEntry, launch, newPage, shot, shotsAtBothSizes, until } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** Drags a board node by (dx, dy) screen pixels. */
async function drag(page, nodeId, dx, dy) {
  const b = await page.locator(`[data-testid="board"] [data-node-id="${nodeId}"]`).boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2 + dx / 2, b.y + b.height / 2 + dy / 2, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2 + dx, b.y + b.height / 2 + dy, { steps: 3 });
  await page.mouse.up();
}

describe('typed work outside the grid against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let keepAddress;
  const url = () => harness.url;
  // started again as scripts/run.sh starts it: the same port with a token of its own, which the
  // page left open finds by its page key
  const restart = async () => {
    const gone = harness.url;
    harness = await serve(dataHome, { keepAddress });
    assert.equal(new URL(harness.url).port, new URL(gone).port);
  };

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-unsaved-'));
    keepAddress = path.join(dataHome, 'state', 'halvesta', 'serve-address');
    harness = await serve(dataHome, { keepAddress });
    chromium = await launch();
    await keepFirstPhotos(harness.url, DEMO);
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('keeps a publication\'s unsaved text boxes over a reload, "← 出版物" and a stopped core, and saves them once', async () => {
    const { page, errors } = await newPage(chromium);
    const button = (name) => page.getByRole('button', { name, exact: true });
    const editor = page.getByTestId('publication-editor');
    const atRevision = (r) => page.waitForSelector(`[data-testid="publication-editor"][data-revision="${r}"]`, { timeout: 20000 });
    const entry = (id) => page.locator(`[data-testid="publications"] [data-publication-id="${id}"]`);
    const saveTwo = page.getByRole('button', { name: /^保存（2 项）$/ });
    await page.goto(`${url()}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    // a photo's note typed and not saved is there again after a reload, as is every form's
    const first = (await invoke(url(), 'get_project', { projectId: DEMO, compact: true })).photos[0];
    await page.locator(`[data-testid="grid"] [data-photo-id="${first.id}"]`).click();
    await page.getByTestId('note-field').fill('逆光，等云散开');
    await page.reload();
    await page.getByTestId('workspace').waitFor();
    assert.equal(await page.getByTestId('note-field').inputValue(), '逆光，等云散开');
    await clickBar(page, '出版物');
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill('冬日小册');
    await button('创建').click();
    await atRevision(1);
    const pubId = await editor.getAttribute('data-publication-id');
    await button('从作品序列生成').click();
    await atRevision(2);
    const content = (await invoke(url(), 'pub_layout', { projectId: DEMO, publicationId: pubId })).layout.pages[1];
    await page.locator(`[data-testid="page-strip"] [data-page-id="${content.id}"]`).click();
    const captions = ['雪线以上', '清晨 · 无风'];
    for (const caption of captions) {
      await button('添加文字').click();
      await page.getByTestId('text-caption').fill(caption);
    }
    await saveTwo.waitFor();
    const drawn = async () => (await page.locator('[data-testid="page-view"] [data-text-id]').allTextContents()).sort();

    // a reload opens the same publication again, with both boxes still to be saved
    const reopened = page.locator(`[data-testid="publication-editor"][data-publication-id="${pubId}"]`);
    await page.reload();
    await reopened.waitFor();
    await saveTwo.waitFor();
    await page.locator(`[data-testid="page-strip"] [data-page-id="${content.id}"]`).click();
    assert.deepEqual(await drawn(), [...captions].sort());
    assert.match(await page.getByTestId('publication-status').textContent(), /已恢复上次未保存的修改（2 项）/);

    // "← 出版物": the list marks the publication; back in it, still there
    await button('← 出版物').click();
    await entry(pubId).getByTestId('publication-drafted').waitFor();
    await shot(page, 'unsaved-publication-list');
    await entry(pubId).locator('button').click();
    await saveTwo.waitFor();
    await shotsAtBothSizes(page, 'unsaved-publication-kept');

    // the core stops as they are saved; once it is back the page starts afresh and the save,
    // sent again as stored, is applied once
    await harness.stop();
    await saveTwo.click();
    await page.locator('.core-gone').waitFor({ timeout: 15000 });
    await restart();
    await page.locator('.core-gone').waitFor({ state: 'detached', timeout: 30000 });
    await reopened.waitFor();
    await atRevision(3);
    await button('保存').waitFor();
    const texts = (await invoke(url(), 'pub_layout', { projectId: DEMO, publicationId: pubId })).layout.pages[1].texts;
    assert.deepEqual(texts.map((t) => JSON.parse(t.contentJson).text).sort(), [...captions].sort());
    assert.equal(await keptEntry(page, `halvesta.publication.draft.v1.${pubId}`, (v) => v === null), null);

    // a draft planted in the origin's storage (whatever held the port meanwhile can write it) is
    // never laid over the publication: the page keeps nothing there and never reads it
    const planted = { type: 'AddText', data: { textId: 'planted', pageId: content.id, xMm: 20, yMm: 20, widthMm: 80, heightMm: 12, text: '别处写的', sizePt: 12, align: 'left' } };
    await page.evaluate(
      ([key, value]) => localStorage.setItem(key, value),
      [`halvesta.publication.draft.v1.${pubId}`, JSON.stringify({ schemaVersion: 1, projectId: DEMO, publicationId: pubId, revision: 3, edits: [planted] })],
    );
    await page.reload();
    await reopened.waitFor();
    await atRevision(3);
    await button('保存').waitFor();
    await button('← 出版物').click();
    await entry(pubId).waitFor();
    assert.equal(await entry(pubId).getByTestId('publication-drafted').count(), 0);
    await entry(pubId).locator('button').click();
    await atRevision(3);
    await button('保存').waitFor();
    await page.locator(`[data-testid="page-strip"] [data-page-id="${content.id}"]`).click();
    assert.deepEqual(await drawn(), [...captions].sort());
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('follows a board changed in a second tab, and stores board edits made while the core was away', async () => {
    const opened = async (afresh = false) => {
      const tab = await newPage(chromium);
      // the pages of one data folder share their core's copy: the first tab starts from the grid, not
      // the publication the test above left open
      if (afresh) await keepEntries(url(), { [`halvesta.place.${DEMO}`]: null });
      await tab.page.goto(`${url()}#/project/${DEMO}`);
      await tab.page.getByTestId('workspace').waitFor();
      await tab.page.getByRole('tab', { name: '画布', exact: true }).click();
      await tab.page.getByTestId('canvas-view').waitFor();
      return tab;
    };
    const { page: first, errors } = await opened(true);
    await first.getByRole('button', { name: '新建画布', exact: true }).click();
    await first.getByRole('textbox', { name: '画布标题' }).fill('两个标签页');
    await first.keyboard.press('Enter');
    const boardId = await first.getByTestId('board').getAttribute('data-board-id');
    const at = (page, revision) => page.locator(`[data-testid="board"][data-board-revision="${revision}"]`).waitFor({ timeout: 20000 });
    await at(first, 1);
    const photo = (await invoke(url(), 'get_project', { projectId: DEMO, compact: true })).photos[0];
    await first.getByTestId('filmstrip').locator(`[data-photo-id="${photo.id}"]`).click();
    await first.getByRole('button', { name: '放置照片', exact: true }).click();
    await at(first, 2);
    const snapshot = () => invoke(url(), 'canvas_snapshot', { projectId: DEMO, boardId });
    const placed = (await snapshot()).nodes[0];

    // the same board in a second tab: its move shows in the first at once, whose next move is stored
    const { page: second } = await opened();
    await second.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();
    await at(second, 2);
    await drag(second, placed.id, 40, 0);
    await at(second, 3);
    await at(first, 3);
    await drag(first, placed.id, 0, 40);
    await at(first, 4);
    assert.equal((await snapshot()).board.revision, 4);
    assert.equal(await first.getByTestId('board-status').count(), 0);
    await second.close();

    // the core stops: two moves made meanwhile stay where they were dropped, and reach the store,
    // in order, once the core is back (the page starts afresh by itself)
    const before = (await snapshot()).nodes[0];
    await harness.stop();
    await drag(first, placed.id, 30, 0);
    await first.getByTestId('board-pending').waitFor({ timeout: 15000 });
    await drag(first, placed.id, 30, 0);
    await first.getByTestId('board-refused').waitFor();
    await shotsAtBothSizes(first, 'unsaved-board-core-away');
    // the page started afresh reads the board before the kept moves it sends again are answered:
    // every board command waits until the board's first read of the new page has been answered
    let afresh = false;
    first.on('framenavigated', (frame) => {
      if (frame === first.mainFrame()) afresh = true;
    });
    let boardRead;
    const firstRead = new Promise((resolve) => (boardRead = resolve));
    await first.route('**/invoke', async (route) => {
      let call = {};
      try {
        call = JSON.parse(route.request().postData() ?? '{}');
      } catch {
        // not a command
      }
      if (afresh && call.cmd === 'canvas_snapshot' && call.args?.boardId === boardId) {
        const response = await route.fetch();
        const text = await response.text();
        await route.fulfill({ response, body: text });
        const revision = response.status() === 200 ? JSON.parse(text).resolve?.board?.revision : undefined;
        if (revision !== undefined) boardRead(revision);
        return;
      }
      if (call.cmd === 'canvas_execute') await firstRead;
      await route.continue();
    });
    await restart();
    const after = await until(snapshot, (s) => s.board.revision === 6, 30000);
    assert.equal(after.board.revision, 6);
    assert.ok(after.nodes[0].x > before.x, `moved right: ${before.x} → ${after.nodes[0].x}`);
    assert.equal(after.nodes[0].y, before.y);
    // the page started afresh reopens the canvas on that board, read first without the moves and
    // read again once they are answered, so that it shows both; the edits it kept go from its
    // storage once the store has them, and are not made a second time
    await first.locator('.core-gone').waitFor({ state: 'detached', timeout: 30000 });
    assert.equal(await firstRead, 4);
    await first.locator(`[data-testid="canvas-view"] [data-testid="board"][data-board-id="${boardId}"][data-board-revision="6"]`).waitFor({ timeout: 20000 });
    assert.equal(await keptEntry(first, `halvesta.canvas.pending.v3.${boardId}`, (v) => v === null), null);
    assert.equal(await keptEntry(first, `halvesta.canvas.refused.v1.${boardId}`, (v) => v === null), null);
    assert.equal((await snapshot()).board.revision, 6);
    await first.unroute('**/invoke');
    // and the next move made on it is taken
    await drag(first, placed.id, 0, 30);
    await at(first, 7);
    assert.equal(await first.getByTestId('board-status').count(), 0);
    const next = (await snapshot()).nodes[0];
    assert.ok(next.y > before.y, `moved down: ${before.y} → ${next.y}`);
    assert.equal(next.x, after.nodes[0].x);
    assert.deepEqual(errors, []);
    await first.close();
  });
});
