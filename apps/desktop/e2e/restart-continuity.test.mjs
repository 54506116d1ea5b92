// Five restarts of the core in a row, as scripts/run.sh starts it (the address kept in the data
// folder, the same port, a token of its own each time), with three tabs open: a grid typed on over
// every restart, a board and a publication. Before the last kill a board move and a publication's
// text are sent and not yet answered. After it every key is on the photo meant, the move is stored
// once (no tab says it was lost or offers it again), the text is stored (or offered again), every
// tab is on its own screen, a new tab opens on its own first screen, and the grid's images load.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, importedProject, invoke, keepFirstPhotos, makeCopies, serve } from './core.mjs';
import { browserMissing, clickBar, keepEntries, launch, newPage, shot, tile, until } from './support.mjs';

const DEMO = 'demo-first-walk';
const RESTARTS = 5;

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

describe('five restarts of the core under the typing', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-restarts-'));
    harness = await serve(dataHome, { keepAddress: true });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('lands every key on the photo meant, keeps a board move and a publication text sent before the last kill, and brings each tab back on its own screen', { timeout: 600000 }, async () => {
    const url = () => harness.url;
    await keepFirstPhotos(url(), DEMO);
    // the grid's own project, typed on over the restarts
    const folder = path.join(dataHome, 'shoot');
    makeCopies(folder, 3 * RESTARTS + 4, '96x64');
    const { id: shoot } = await importedProject(url(), folder, 3 * RESTARTS + 4);
    const photos = (await invoke(url(), 'get_project', { projectId: shoot, compact: true })).photos;
    const meant = photos.map((_, i) => (i % 2 === 0 ? 'reject' : 'keep'));

    // the grid tab, typed on from its first photo
    const grid = await newPage(chromium);
    await grid.page.goto(`${url()}#/project/${encodeURIComponent(shoot)}`);
    await grid.page.getByTestId('grid').waitFor();
    await tile(grid.page, photos[0].id).click();
    const active = (i) => grid.page.waitForSelector(`[data-testid="grid"] [data-photo-id="${photos[i].id}"].active`, { timeout: 30000 });
    await active(0);
    // the board tab: a board with a photo on it
    const board = await newPage(chromium);
    await keepEntries(url(), { [`halvesta.place.${DEMO}`]: null });
    await board.page.goto(`${url()}#/project/${DEMO}`);
    await board.page.getByTestId('workspace').waitFor();
    await board.page.getByRole('tab', { name: '画布', exact: true }).click();
    await board.page.getByRole('button', { name: '新建画布', exact: true }).click();
    await board.page.getByRole('textbox', { name: '画布标题' }).fill('重启五次');
    await board.page.keyboard.press('Enter');
    const boardId = await board.page.getByTestId('board').getAttribute('data-board-id');
    const boardAt = (r) => board.page.locator(`[data-testid="board"][data-board-id="${boardId}"][data-board-revision="${r}"]`).waitFor({ timeout: 30000 });
    await boardAt(1);
    const demoPhoto = (await invoke(url(), 'get_project', { projectId: DEMO, compact: true })).photos[0];
    await board.page.getByTestId('filmstrip').locator(`[data-photo-id="${demoPhoto.id}"]`).click();
    await board.page.getByRole('button', { name: '放置照片', exact: true }).click();
    await boardAt(2);
    const snapshot = () => invoke(url(), 'canvas_snapshot', { projectId: DEMO, boardId });
    const placed = (await snapshot()).nodes[0];

    // the publication tab: a publication with its pages
    const book = await newPage(chromium);
    await keepEntries(url(), { [`halvesta.place.${DEMO}`]: null });
    await book.page.goto(`${url()}#/project/${DEMO}`);
    await book.page.getByTestId('workspace').waitFor();
    await clickBar(book.page, '出版物');
    const bookButton = (name) => book.page.getByRole('button', { name, exact: true });
    await bookButton('新建出版物').click();
    await book.page.getByTestId('publication-title').fill('五次重启');
    await bookButton('创建').click();
    const editor = book.page.getByTestId('publication-editor');
    await book.page.waitForSelector('[data-testid="publication-editor"][data-revision="1"]', { timeout: 20000 });
    const pubId = await editor.getAttribute('data-publication-id');
    await bookButton('从作品序列生成').click();
    await book.page.waitForSelector('[data-testid="publication-editor"][data-revision="2"]', { timeout: 20000 });
    const content = (await invoke(url(), 'pub_layout', { projectId: DEMO, publicationId: pubId })).layout.pages[1];
    await book.page.locator(`[data-testid="page-strip"] [data-page-id="${content.id}"]`).click();

    let typed = 0;
    const type = async () => {
      await grid.page.keyboard.press(meant[typed] === 'reject' ? 'x' : 'k');
      await grid.page.keyboard.press('ArrowRight');
      typed++;
      await active(typed);
    };

    for (let restart = 1; restart <= RESTARTS; restart++) {
      await type();
      if (restart === RESTARTS) {
        // a board move and a publication's text sent to a core that no longer answers, then killed
        // (each tab back on its screen first: those that started afresh at the last start)
        await board.page.locator('[data-testid="board"] [data-node-id]').first().waitFor({ timeout: 60000 });
        await bookButton('添加文字').waitFor({ timeout: 60000 });
        harness.child.kill('SIGSTOP');
        const b = await board.page.locator('[data-testid="board"] [data-node-id]').first().boundingBox();
        await board.page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await board.page.mouse.down();
        await board.page.mouse.move(b.x + b.width / 2 + 40, b.y + b.height / 2, { steps: 4 });
        await board.page.mouse.up();
        await bookButton('添加文字').click();
        await book.page.getByTestId('text-caption').fill('第五次之前');
        await book.page.getByRole('button', { name: /^保存（1 项）$/ }).click();
        // what the tabs keep reaches the core's copy before the kill only by chance: it may not
        await new Promise((r) => setTimeout(r, 300));
      }
      const exited = new Promise((r) => harness.child.once('exit', r));
      harness.child.kill('SIGKILL');
      await exited;
      await grid.page.locator('.core-gone').waitFor({ timeout: 15000 });
      // typed while the core is gone: kept and sent once it is back
      await grid.page.keyboard.press(meant[typed] === 'reject' ? 'x' : 'k');
      await grid.page.keyboard.press('ArrowRight');
      typed++;
      await active(typed);
      const gone = harness.url;
      harness = await serve(dataHome, { keepAddress: true });
      assert.equal(new URL(harness.url).port, new URL(gone).port);
      assert.notEqual(harness.url, gone);
      await grid.page.locator('.core-gone').waitFor({ state: 'detached', timeout: 30000 });
      // the board and the publication tab back on their screens, at the new start's own address
      // (a tab still on its way there when its start is killed would hold no page key)
      await board.page.locator(`[data-testid="board"][data-board-id="${boardId}"] [data-node-id]`).first().waitFor({ timeout: 60000 });
      await book.page.locator(`[data-testid="publication-editor"][data-publication-id="${pubId}"]`).waitFor({ timeout: 60000 });
      assert.ok(board.page.url().startsWith(harness.url) && book.page.url().startsWith(harness.url), `${board.page.url()} ${book.page.url()}`);
    }

    // every decision is stored, each on the photo it was typed on
    const stored = await until(
      async () => new Map((await invoke(url(), 'get_project', { projectId: shoot, compact: true })).photos.map((p) => [p.id, p.status])),
      (s) => meant.slice(0, typed).every((m, i) => s.get(photos[i].id) === m),
    );
    assert.deepEqual(photos.slice(0, typed).map((p) => stored.get(p.id)), meant.slice(0, typed));
    assert.equal(stored.get(photos[typed].id), photos[typed].status);
    // the grid is back at the new start's address, its images shown again
    await grid.page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('[data-testid="grid"] img')];
      return shown.length > 0 && shown.every((img) => img.complete && img.naturalWidth > 0);
    }, null, { timeout: 30000 });

    // the board tab is on its board, and the move is stored once: the board one revision on, and no
    // tab (each keeps its own unanswered commands) says it was lost or offers it again
    await board.page.locator(`[data-testid="canvas-view"] [data-testid="board"][data-board-id="${boardId}"]`).waitFor({ timeout: 60000 });
    const moved = await until(snapshot, (s) => s.nodes[0].x !== placed.x);
    assert.ok(moved.nodes[0].x > placed.x, `the board move is not stored: ${placed.x} → ${moved.nodes[0].x}`);
    assert.equal(moved.board.revision, 3, 'the move was applied once');
    for (const tab of [grid, board, book]) {
      assert.equal(await tab.page.getByTestId('board-refused').count(), 0, tab.page.url());
      assert.equal(await tab.page.getByText('画布已在别处更新').count(), 0, tab.page.url());
    }
    // the publication tab is on its publication, and the text is stored or offered again
    await book.page.locator(`[data-testid="publication-editor"][data-publication-id="${pubId}"]`).waitFor({ timeout: 60000 });
    const layout = await until(
      () => invoke(url(), 'pub_layout', { projectId: DEMO, publicationId: pubId }),
      (l) => l.layout.pages.some((page) => page.texts.length > 0),
    );
    const texts = layout.layout.pages.flatMap((page) => page.texts.map((t) => JSON.parse(t.contentJson).text));
    const restored = await book.page.getByTestId('publication-status').textContent().catch(() => '');
    assert.ok(texts.includes('第五次之前') || /已恢复上次未保存的修改/.test(restored ?? ''), `the text is neither stored nor offered: ${texts} / ${restored}`);
    await shot(grid.page, 'restart-continuity-grid');
    // a new tab of the project opens on its own first screen, not on the board another tab left
    const fresh = await newPage(chromium);
    await fresh.page.goto(`${url()}#/project/${DEMO}`);
    await fresh.page.getByTestId('grid').waitFor({ timeout: 60000 });
    assert.equal(await fresh.page.getByTestId('canvas-view').count(), 0);
    for (const tab of [grid, board, book, fresh]) {
      assert.deepEqual(tab.errors, []);
      await tab.page.close();
    }
  });
});
