// The screens at the window sizes photographers have, against the real core (`halvesta-headless
// --serve 0`, a fresh data root): toolbars of one-line buttons that never overlap, the canvas and
// publication toolbars one row high with the rest in their menu, a long title cut with its full
// text on hover, the canvas board's share of the window with its side columns open and folded (and
// folded again after a reload), placements that never cover each other, the inspector and the
// filmstrip following the board (and the board the filmstrip), the history over the board, the top
// routes; and the publication editor drawing a frame from the photo's preview, with a picker of
// named photos. Screenshots at 1280 × 800 (the workspace and the canvas at every size).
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

const SIZES = [[960, 680], [1280, 800], [1440, 900]];
const TITLE = '冰岛环岛 2025 · 十二天的风与光，从雷克雅未克到东部峡湾';

async function gui(url, command) {
  const view = await invoke(url, 'get_project', { projectId: DEMO, compact: true });
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId: DEMO, expectedProjectRevision: view.revision, causationId: id, idempotencyKey: id, command },
    compact: true,
  });
  assert.ok(reply.ok, JSON.stringify(reply.error));
  return view;
}

/**
 * The shown controls of `selector` that wrap their text onto a second line, and the pairs of them
 * that overlap; both lists should be empty.
 */
const barFaults = (page, selector) =>
  page.evaluate((q) => {
    const shown = [...document.querySelectorAll(q)].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[role="menu"]');
    });
    const wrapped = shown
      .filter((el) => {
        const s = getComputedStyle(el);
        const content = el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
        return el.tagName === 'BUTTON' && content >= 2 * parseFloat(s.fontSize);
      })
      .map((el) => el.textContent);
    const overlaps = [];
    const rects = shown.map((el) => [el, el.getBoundingClientRect()]);
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const [a, ra] = rects[i];
        const [b, rb] = rects[j];
        if (a.contains(b) || b.contains(a)) continue;
        if (ra.left + 0.5 < rb.right && rb.left + 0.5 < ra.right && ra.top + 0.5 < rb.bottom && rb.top + 0.5 < ra.bottom) overlaps.push(`${a.textContent} / ${b.textContent}`);
      }
    return { wrapped, overlaps };
  }, selector);

/**
 * What keeps the toolbar `selector` from being one row: a height of more than its tallest shown
 * part, or a shown part past either end of it.
 */
const rowFaults = (page, selector) =>
  page.evaluate((q) => {
    const bar = document.querySelector(q);
    const box = bar.getBoundingClientRect();
    const s = getComputedStyle(bar);
    const inner = bar.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
    const parts = [...bar.children].filter((el) => el.getBoundingClientRect().width > 0 && getComputedStyle(el).visibility !== 'hidden');
    const tallest = Math.max(...parts.map((el) => el.getBoundingClientRect().height));
    const faults = inner > tallest + 1 ? [`${inner} px high for parts of ${tallest} px`] : [];
    for (const el of parts) {
      const r = el.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) faults.push(`${el.textContent} past the end`);
    }
    return faults;
  }, selector);

/**
 * The buttons of the toolbar `selector` as [name, keys shown]: those on the bar (keys on hover),
 * then those of its "more" menu, opened and closed again.
 */
async function barAndMenu(page, selector) {
  const bar = page.locator(selector);
  const onBar = await bar.locator('.bar-row > button:not([data-off])').evaluateAll((els) => els.map((e) => [e.textContent, e.title]));
  const more = bar.locator('.bar-more > button');
  if (!(await more.isVisible())) return { onBar, inMenu: [] };
  await more.click();
  const inMenu = await bar.getByRole('menuitem').evaluateAll((els) => els.map((e) => [e.querySelector('span').textContent, e.querySelector('kbd')?.textContent ?? '']));
  await more.click();
  await bar.getByRole('menu').waitFor({ state: 'detached' });
  return { onBar, inMenu };
}

const TOOLBAR = '.ws-bar > :not(.bar-row):not(.bar-more), .bar-row > button, .bar-more > button, .segmented > button';
const PUB_BAR = '.pub-bar > :not(.bar-row):not(.bar-more):not(.spacer), .pub-bar button';
/** The publication editor's buttons that may go into its bar's menu, in their order. */
const PUB_BUTTONS = { zh: ['版本', '印前检查', '审稿讨论', '导出作品清单'], en: ['Version', 'Preflight', 'Review threads', 'Export worklist'] };
const BOARD_BAR = '.board-toolbar > :not(.bar-row):not(.bar-more), .board-toolbar .bar-row > button, .board-toolbar .bar-more > button';
/** The canvas toolbar's buttons, most used first, with the keys of those that have one. */
const BOARD_BUTTONS = [
  ['选择', ''], ['文字', ''], ['便签', ''], ['评论', ''], ['放置照片', ''], ['撤销', 'Ctrl+Z'], ['重做', 'Ctrl+Shift+Z'], ['删除', 'Delete'],
  ['适合画面', 'Shift+1'], ['缩小', '-'], ['放大', '+'], ['形状', ''], ['箭头', ''], ['笔迹', ''], ['参考', ''], ['分组', ''], ['锁定', ''], ['解锁', ''],
  ['编辑历史', ''], ['交给 Tamsel AI', ''],
];

describe('screens at the window sizes against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-screens-'));
    harness = await serve(dataHome);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('fits the workspace and the canvas board from 960 × 680 to 1440 × 900', async () => {
    const url = harness.url;
    const before = await gui(url, { type: 'UpdateProject', title: TITLE, brief: '' });
    const photos = before.photos;
    const { page, errors } = await newPage(chromium);
    const board = page.getByTestId('board');
    const boardShare = () => board.evaluate((el) => el.getBoundingClientRect().width / window.innerWidth);
    const fold = (column, folded) => page.getByRole('button', { name: `${folded ? '收起' : '展开'}「${column}」`, exact: true }).click();
    const columns = ['画布', '评论', '照片详情'];
    let boardId = null;
    let revision = 1;

    for (const [i, [width, height]] of SIZES.entries()) {
      const size = `${width} × ${height}`;
      await page.setViewportSize({ width, height });
      if (i === 0) await page.goto(`${url}#/project/${DEMO}`);
      else await page.getByRole('tab', { name: /^网格/ }).click();
      await page.getByTestId('grid').waitFor();

      // the workspace: one line per control, none over another; the title whole or on hover
      assert.deepEqual(await barFaults(page, TOOLBAR), { wrapped: [], overlaps: [] }, size);
      const title = page.locator('.ws-bar h1');
      const fits = await title.evaluate((el) => el.scrollWidth <= el.clientWidth);
      assert.ok(fits || (await title.getAttribute('title')) === TITLE, `${size}: the title is cut without its full text on hover`);
      await shot(page, `screens-workspace-${width}`);

      // the canvas: the board takes at least 45 % of the window with its columns open
      await page.getByRole('tab', { name: '画布', exact: true }).click();
      if (boardId === null) {
        await page.getByRole('button', { name: '新建画布', exact: true }).click();
        await page.getByRole('textbox', { name: '画布标题' }).fill('排版');
        await page.keyboard.press('Enter');
        await board.waitFor();
        boardId = await board.getAttribute('data-board-id');
      } else {
        await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();
      }
      await page.locator(`[data-testid="board"][data-board-revision="${revision}"]`).waitFor();
      assert.ok((await boardShare()) >= 0.45, `${size}: the board has ${await boardShare()} of the window beside open columns`);
      assert.deepEqual(await barFaults(page, `${TOOLBAR}, ${BOARD_BAR}`), { wrapped: [], overlaps: [] }, `${size} canvas`);
      // its toolbar keeps one row: what has no room is in its menu, in the same order, with the keys
      assert.deepEqual(await rowFaults(page, '.board-toolbar'), [], `${size} canvas`);
      const { onBar, inMenu } = await barAndMenu(page, '.board-toolbar');
      assert.deepEqual([...onBar, ...inMenu], BOARD_BUTTONS, `${size} canvas`);
      assert.ok(onBar.length >= 5, `${size}: only ${onBar.length} of the canvas buttons on the bar`);
      if (i === 0) {
        assert.ok(inMenu.length > 0, `${size}: nothing in the canvas toolbar's menu`);
        // a tool chosen in the menu shows as pressed on the menu's button until another is chosen
        const tool = inMenu.map(([name]) => name).find((name) => ['形状', '箭头', '笔迹', '参考'].includes(name));
        const holds = page.locator('.board-toolbar .bar-more > button[data-holds-pressed]');
        await clickBar(page, tool, '.board-toolbar');
        await holds.waitFor();
        await clickBar(page, '选择', '.board-toolbar');
        await holds.waitFor({ state: 'detached' });
      }

      // one more photo placed at the middle of the same view: it lands clear of those before
      await page.getByTestId('filmstrip').locator(`[data-photo-id="${photos[i].id}"]`).click();
      await page.getByRole('button', { name: '放置照片', exact: true }).click();
      revision += 1;
      await page.locator(`[data-testid="board"][data-board-revision="${revision}"]`).waitFor({ timeout: 20000 });

      // the inspector shows the photo selected on the board, not the one picked in the filmstrip
      const placed = (await invoke(url, 'canvas_snapshot', { projectId: DEMO, boardId })).nodes.filter((n) => n.nodeType === 'photo');
      const other = placed.find((n) => n.assetId !== photos[i].id);
      if (other) {
        await page.locator(`[data-testid="board"] [data-node-id="${other.id}"]`).click();
        const name = photos.find((p) => p.id === other.assetId)?.name;
        await page.locator('.side-panel .photo-name', { hasText: name }).waitFor();
        // and the filmstrip marks it, and only it, as the chosen photo
        const strip = page.getByTestId('filmstrip');
        await strip.locator(`[data-photo-id="${other.assetId}"].active`).waitFor();
        assert.deepEqual(await strip.locator('[aria-pressed="true"]').evaluateAll((els) => els.map((e) => e.dataset.photoId)), [other.assetId]);
        // another photo chosen in the filmstrip leaves no node of the former one selected on the board
        await strip.locator(`[data-photo-id="${photos[i].id}"]`).click();
        await page.locator('.side-panel .photo-name', { hasText: photos[i].name }).waitFor();
        await page.locator('[data-testid="board"] .cnode.selected').waitFor({ state: 'detached' });
      }
      await shot(page, `screens-canvas-${width}`);
      if (width === 1280) {
        // the editorial history opens over the board and leaves it its width
        const open = await boardShare();
        await clickBar(page, '编辑历史', '.board-toolbar');
        await page.locator('.editorial-history').waitFor();
        assert.equal(await boardShare(), open);
        await clickBar(page, '编辑历史', '.board-toolbar');
        await page.locator('.editorial-history').waitFor({ state: 'detached' });
      }

      // folded columns give it at least 60 %, and stay folded when the page is opened again
      for (const c of columns) await fold(c, true);
      assert.ok((await boardShare()) >= 0.6, `${size}: the board has ${await boardShare()} of the window beside folded columns`);
      if (i === 0) {
        // the board list comes back folded: it is opened to pick the board and folded again
        await page.reload();
        await page.getByRole('tab', { name: '画布', exact: true }).click();
        await fold('画布', false);
        await page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();
        await fold('画布', true);
        await board.waitFor();
        assert.equal(await page.locator('.side-column.folded').count(), 3, `${size}: the columns opened again after a reload`);
        assert.ok((await boardShare()) >= 0.6, `${size}: the board has ${await boardShare()} of the window after a reload`);
      }
      for (const c of columns) await fold(c, false);
    }

    // one set of top routes: the subscription page stands in for the page under it, "项目" leaves it
    await page.getByTestId('subscription-open').click();
    const subscription = page.getByTestId('subscription-page');
    await subscription.waitFor();
    assert.match(page.url(), /#\/subscription$/);
    assert.equal(await page.locator('.topnav [aria-current="true"]').textContent(), '订阅');
    const padding = await subscription.evaluate((el) => getComputedStyle(el).padding);
    await page.locator('.topnav').getByRole('button', { name: '项目', exact: true }).click();
    await page.getByTestId('project-card').first().waitFor();
    assert.equal(await subscription.count(), 0);
    assert.equal(await page.locator('.projects').evaluate((el) => getComputedStyle(el).padding), padding);

    // three placements from the same view centre, no two at the same place or covering each other
    const nodes = (await invoke(url, 'canvas_snapshot', { projectId: DEMO, boardId })).nodes.filter((n) => n.nodeType === 'photo');
    assert.equal(nodes.length, 3);
    for (let a = 0; a < 3; a++)
      for (let b = a + 1; b < 3; b++) {
        const [p, q] = [nodes[a], nodes[b]];
        const apart = p.x + p.width <= q.x || q.x + q.width <= p.x || p.y + p.height <= q.y || q.y + q.height <= p.y;
        assert.ok(apart, `photos ${a} and ${b} cover each other: ${JSON.stringify([p, q])}`);
      }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps a project title of ordinary length, the whole search placeholder and the main actions at 960 × 680 in every language', async () => {
    for (const [title, locale] of [
      ['Autumn in Kyoto 2025', 'en'], ['Autumn in Kyoto 2025', 'ja'],
      ['第一次散步 · 演示项目', 'en'], ['第一次散步 · 演示项目', 'zh'], ['第一次散步 · 演示项目', 'ja'], ['第一次散步 · 演示项目', 'ko'],
    ]) {
      await gui(harness.url, { type: 'UpdateProject', title, brief: '' });
      const { page, errors } = await newPage(chromium, locale);
      await page.setViewportSize({ width: 960, height: 680 });
      await page.goto(`${harness.url}#/project/${DEMO}`);
      await keepEntries(page.url(), { 'halvesta-locale': locale });
      await page.reload();
      await page.locator('.ws-bar h1').waitFor();
      // in the grid (the board keeps its own undo and redo)
      await page.locator('.ws-bar .segmented > button').first().click();
      await page.locator('.ws-bar .bar-row [data-testid="undo"]').waitFor();
      const room = await page.evaluate(() => {
        const title = document.querySelector('.ws-bar h1');
        const search = document.querySelector('.ws-bar .search');
        const s = getComputedStyle(search);
        const pen = document.createElement('canvas').getContext('2d');
        pen.font = `${s.fontSize} ${s.fontFamily}`;
        const bar = document.querySelector('.ws-bar').getBoundingClientRect();
        const last = [...document.querySelectorAll('.ws-bar > *')].filter((el) => el.getBoundingClientRect().width > 0).at(-1).getBoundingClientRect();
        return {
          titleCut: title.scrollWidth > title.clientWidth,
          placeholderCut: pen.measureText(search.placeholder).width > search.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
          pastTheEdge: last.right > bar.right + 0.5,
        };
      });
      assert.deepEqual(room, { titleCut: false, placeholderCut: false, pastTheEdge: false }, `${title} ${locale}`);
      assert.deepEqual(await barFaults(page, TOOLBAR), { wrapped: [], overlaps: [] }, `${title} ${locale}`);
      // the main actions stay on the bar; the assistant and the palette are in its menu
      const onBar = await page.locator('.ws-bar .bar-row > button:not([data-off])').evaluateAll((els) => els.map((e) => e.dataset.testid));
      assert.deepEqual(onBar.slice(0, 3), ['undo', 'redo', 'import-open'], `${title} ${locale}`);
      await page.locator('.ws-bar .bar-more > button').click();
      assert.equal(await page.locator('.ws-bar [role="menu"] [data-testid="agent-open"]').count(), 1, `${title} ${locale}`);
      await page.locator('.ws-bar .bar-more > button').click();
      assert.deepEqual(errors, []);
      // the pages after this one are in Chinese again
      await keepEntries(page.url(), { 'halvesta-locale': 'zh' });
      await page.close();
    }
  });

  it('draws a large frame from the photo\'s preview and names the photos in the picker', async () => {
    const url = harness.url;
    const project = await invoke(url, 'get_project', { projectId: DEMO, compact: true });
    // the sequence holds kept photos; the last four of the project's order are kept in reverse
    const keep = project.photos.slice(-4).map((p) => p.id).reverse();
    await gui(url, { type: 'SetPhotoDecision', photoIds: keep, status: 'keep' });
    const { page, errors } = await newPage(chromium);
    // the pages of one data folder share their core's copy: the canvas the test above left open is not this test's
    await keepEntries(url, { [`halvesta.place.${DEMO}`]: null });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${url}#/project/${DEMO}`);
    await page.getByTestId('grid').waitFor();
    await clickBar(page, '出版物');
    await page.getByRole('button', { name: '新建出版物', exact: true }).click();
    await page.getByTestId('publication-title').fill('Frames');
    await page.getByRole('button', { name: '创建', exact: true }).click();
    const editor = page.getByTestId('publication-editor');
    await page.locator('[data-testid="publication-editor"][data-revision="1"]').waitFor();
    await page.getByTestId('photos-per-page').selectOption('1');
    await page.getByRole('button', { name: '从作品序列生成', exact: true }).click();
    await page.locator('[data-testid="publication-editor"][data-revision="2"]').waitFor({ timeout: 15000 });
    assert.ok(await editor.isVisible());
    // the editor's bar keeps one row of one-line buttons at every size, in Chinese and in the longer
    // English, also with an edit to save; what has no room is in its menu, in the same order
    const barFits = async (when) => {
      for (const locale of ['en', 'zh']) {
        await page.getByTestId('language').selectOption(locale);
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const size = `${width} × ${height} ${locale} ${when}`;
          assert.deepEqual(await barFaults(page, PUB_BAR), { wrapped: [], overlaps: [] }, size);
          assert.deepEqual(await rowFaults(page, '.pub-bar'), [], size);
          const { onBar, inMenu } = await barAndMenu(page, '.pub-bar');
          assert.deepEqual([...onBar, ...inMenu].map(([name]) => name), PUB_BUTTONS[locale], size);
          // the narrowest and widest bars kept to look at (1280 is kept below, with its images drawn)
          if (!when && width !== 1280) await shot(page, `screens-publication-${width}-${locale}`);
        }
      }
    };
    await barFits('');

    // the cover frame on screen is wider than the 320-pixel thumbnail: its image has the pixels
    const frame = page.locator('[data-testid="page-view"] [data-frame-id]').first();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="page-view"] [data-frame-id] img');
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 15000 });
    const drawn = await frame.evaluate((el) => {
      const img = el.querySelector('img');
      return { frame: el.getBoundingClientRect().width * devicePixelRatio, image: img.naturalWidth };
    });
    assert.ok(drawn.frame > 320, `the frame is only ${drawn.frame} px wide`);
    assert.ok(drawn.image >= drawn.frame, `a ${drawn.frame} px frame drawn from a ${drawn.image} px image`);

    // the picker: each placed photo by frame number and file name with its thumbnail, in project order
    await frame.click();
    const picker = page.getByTestId('frame-photos');
    const labels = () =>
      picker.locator('[data-asset-id]').evaluateAll((els) => els.map((e) => [e.dataset.assetId, e.querySelector('.pub-photo-name').textContent]));
    const shown = await labels();
    const placed = new Set((await invoke(url, 'pub_layout', { projectId: DEMO, publicationId: await editor.getAttribute('data-publication-id') })).layout.pages.flatMap((p) => p.frames.map((f) => f.assetId)));
    const ordered = project.photos.filter((p) => placed.has(p.id)).sort((a, b) => a.index - b.index);
    assert.ok(ordered.length >= 2, 'the publication shows at least two photos');
    assert.deepEqual(shown, ordered.map((p) => [p.id, `第 ${String(p.index).padStart(2, '0')} 张 · ${p.name}`]));
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="frame-photos"] [data-asset-id] img')].every((i) => i.complete && i.naturalWidth > 0));
    assert.equal(await picker.locator('[data-asset-id] img').count(), shown.length);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="page-view"] img')].every((i) => i.complete && i.naturalWidth > 0));
    await shot(page, 'screens-publication-1280');

    // choosing another photo and saving leaves every label as it was
    const current = await picker.locator('[aria-selected="true"]').getAttribute('data-asset-id');
    const another = ordered.find((p) => p.id !== current);
    await picker.locator(`[data-asset-id="${another.id}"]`).click();
    await barFits('with an edit');
    await page.getByRole('button', { name: /^保存（1 项）$/ }).click();
    await page.locator('[data-testid="publication-editor"][data-revision="3"]').waitFor();
    await page.locator('[data-testid="page-view"] [data-frame-id]').first().click();
    assert.equal(await picker.locator('[aria-selected="true"]').getAttribute('data-asset-id'), another.id);
    const before = new Map(shown);
    for (const [id, label] of await labels()) assert.equal(label, before.get(id), `the label of ${id} changed`);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
