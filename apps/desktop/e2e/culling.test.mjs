// Culling at a photographer's pace against the real core (`halvesta-headless --serve 0`, a fresh
// data root, 201 imported photos, one of them a 2400 × 1600 original): a held → skims without
// deciding, ↓ moves a row, the large view and the comparison show the original's own pixels at
// 100 %, the focus and the scroll survive a reload and a filter change, and the main actions of the
// bar stay on it at 1440 × 900 and 960 × 680 in both languages. One flow; screenshots of the
// workspace, the large view at 100 %, the comparison and the shortcut dialog at each size and language.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, importedProject, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, inView, keepEntries, keptEntry, launch, newPage, settledScroll, shot } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

const BIG = { width: 2400, height: 1600 };
const TEXTS = {
  zh: { undecided: '待定', all: '全部', shortcuts: '自定义快捷键', pixels: '100% 像素' },
  en: { undecided: 'Undecided', all: 'All', shortcuts: 'Customise shortcuts', pixels: '100% pixels' },
};

async function gui(url, projectId, command) {
  const view = await invoke(url, 'get_project', { projectId, compact: true });
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId, expectedProjectRevision: view.revision, causationId: id, idempotencyKey: id, command },
    compact: true,
  });
  assert.equal(reply.ok, true, JSON.stringify(reply.error));
}

const activeId = (page) => page.locator('[data-testid="grid"] [data-photo-tile].active').getAttribute('data-photo-id');

/** Waits (bounded) until `check` holds in the page; the assertion after it tells what it found. */
const until = (page, check, arg) => page.waitForFunction(check, arg, { timeout: 30000 }).catch(() => {});

/** Whether the element's centre is the element (or inside it) for the pointer: shown, not covered. */
const hitTestable = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return at !== null && (at === el || el.contains(at));
  });

/** Rows of tiles wholly in view, and the columns of a row. */
const gridRows = (page) =>
  page.evaluate(() => {
    const grid = document.querySelector('[data-testid="grid"]').getBoundingClientRect();
    const boxes = [...document.querySelectorAll('[data-testid="grid"] [data-photo-tile]')].map((el) => el.getBoundingClientRect());
    const whole = boxes.filter((r) => r.top >= grid.top - 1 && r.bottom <= grid.bottom + 1);
    const tops = [...new Set(whole.map((r) => Math.round(r.top)))];
    const columns = whole.filter((r) => Math.round(r.top) === tops[0]).length;
    return { rows: tops.length, columns };
  });

/** Scrolls the grid from the top (by the wheel, as a photographer does) until the photo's tile is rendered (bounded), and clicks it. */
async function clickPhoto(page, id) {
  const grid = page.getByTestId('grid');
  const target = page.locator(`[data-testid="grid"] [data-photo-id="${id}"]`);
  await grid.hover();
  await page.mouse.wheel(0, -1e6);
  await page.waitForFunction(() => document.querySelector('[data-testid="grid"]').scrollTop === 0);
  for (let i = 0; i < 80 && (await target.count()) === 0; i++) {
    await page.mouse.wheel(0, 600);
    await page.waitForTimeout(50);
  }
  await target.click();
}

describe('culling at pace against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let projectId;
  let ids;
  let bigId;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-culling-'));
    const folder = path.join(dataHome, 'walk');
    makeCopies(folder, 200);
    execFileSync('/usr/bin/convert', ['-size', `${BIG.width}x${BIG.height}`, 'plasma:fractal', '-seed', '7', '-quality', '85', path.join(folder, 'A_FOCUS.jpg')]);
    harness = await serve(dataHome);
    ({ id: projectId } = await importedProject(harness.url, folder, 201));
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    ids = [...view.photos].sort((a, b) => a.index - b.index).map((p) => p.id);
    bigId = view.photos.find((p) => p.name === 'A_FOCUS.jpg').id;
    // ten rejected photos early in the grid: the undecided filter shows a list shifted by them
    await gui(harness.url, projectId, { type: 'SetPhotoDecision', photoIds: ids.slice(2, 12), status: 'reject' });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('skims by held keys, looks at full size, keeps the place and the main actions', async () => {
    const { page, errors } = await newPage(chromium);
    const grid = page.getByTestId('grid');
    await page.goto(`${harness.url}#/project/${projectId}`);
    await grid.waitFor();
    const revision = Number(await page.getByTestId('workspace').getAttribute('data-revision'));

    // a held → for a second (a first press and 29 repeats) moves at least 15 photos and decides nothing
    await clickPhoto(page, ids[13]);
    const start = ids.indexOf(await activeId(page));
    await page.keyboard.down('ArrowRight');
    for (let i = 0; i < 29; i++) {
      await page.waitForTimeout(33);
      await page.keyboard.down('ArrowRight');
    }
    await page.keyboard.up('ArrowRight');
    // each key moves the focus as it comes; the grid draws the last of them at its next frame
    await settledScroll(page);
    const moved = ids.indexOf(await activeId(page)) - start;
    assert.ok(moved >= 15 && moved <= 30, `a held → moved ${moved} photos`);
    assert.ok(await inView(page, await activeId(page)), 'the focus left the view');
    const after = await invoke(harness.url, 'get_project', { projectId, compact: true });
    assert.equal(after.revision, revision, 'a held → decided');
    assert.equal(after.photos.filter((p) => p.status !== 'undecided').length, 10);

    // ↓ moves one row
    const { columns } = await gridRows(page);
    const above = ids.indexOf(await activeId(page));
    await page.keyboard.press('ArrowDown');
    await until(page, (id) => document.querySelector(`[data-testid="grid"] [data-photo-id="${id}"].active`), ids[above + columns]);
    assert.equal(ids.indexOf(await activeId(page)), above + columns, `↓ with ${columns} columns`);

    // the focus and the scroll survive a reload
    await grid.evaluate((el) => (el.scrollTop = 1500));
    await settledScroll(page);
    const middle = await page.evaluate(() => {
      const g = document.querySelector('[data-testid="grid"]').getBoundingClientRect();
      const tiles = [...document.querySelectorAll('[data-testid="grid"] [data-photo-tile]')];
      return tiles.find((el) => el.getBoundingClientRect().top > g.top + 40 && el.getBoundingClientRect().bottom < g.bottom)?.dataset.photoId;
    });
    await page.locator(`[data-testid="grid"] [data-photo-id="${middle}"]`).click();
    await page.locator(`[data-testid="grid"] [data-photo-id="${middle}"].active`).waitFor();
    const scrolled = await settledScroll(page);
    await page.reload();
    await page.locator('[data-testid="grid"] [data-photo-tile].active').waitFor();
    assert.equal(await activeId(page), middle);
    await until(page, (at) => Math.abs(document.querySelector('[data-testid="grid"]').scrollTop - at) <= 2, scrolled);
    const back = await settledScroll(page);
    assert.ok(Math.abs(back - scrolled) <= 2, `scrolled to ${scrolled}, after the reload ${back}`);

    // a filter that still shows the focused photo keeps it, in view; so does the way back
    for (const filter of [TEXTS.zh.undecided, TEXTS.zh.all]) {
      await page.locator('.filters button', { hasText: filter }).first().click();
      await settledScroll(page);
      assert.equal(await activeId(page), middle, filter);
      assert.ok(await inView(page, middle), `${filter}: the focused photo is out of view`);
    }

    // Ctrl+A keeps the focus and the scroll
    const beforeAll = await grid.evaluate((el) => el.scrollTop);
    await page.keyboard.press('Control+a');
    await page.getByTestId('selection-count').waitFor();
    assert.equal(await activeId(page), middle);
    assert.equal(await grid.evaluate((el) => el.scrollTop), beforeAll);
    await page.keyboard.press('Escape');

    for (const [width, height, locale] of [[1440, 900, 'en'], [960, 680, 'zh'], [1440, 900, 'zh'], [960, 680, 'en']]) {
      const size = `${width} × ${height} ${locale}`;
      const text = TEXTS[locale];
      await page.setViewportSize({ width, height });
      await keepEntries(page.url(), { 'halvesta-locale': locale });
      await page.reload();
      await grid.waitFor();

      // the main actions stay on the bar, where the pointer reaches them
      for (const testId of ['import-open', 'undo', 'redo']) {
        const button = page.locator(`.ws-bar .bar-row [data-testid="${testId}"]`);
        assert.equal(await button.count(), 1, `${size}: ${testId} went into the menu`);
        assert.ok(await hitTestable(button), `${size}: ${testId} is not hit-testable`);
      }
      // and nothing of the header is pushed past the window's edge (the view switches neither)
      const past = await page.evaluate(() =>
        [...document.querySelectorAll('.ws-bar > button, .ws-bar > .segmented > button, .ws-bar .bar-more > button, .ws-bar > .search')]
          .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
          .map((el) => el.textContent || el.className),
      );
      assert.deepEqual(past, [], `${size}: past the window's edge`);
      assert.ok((await gridRows(page)).rows >= 2, `${size}: fewer than two whole rows of tiles`);
      await shot(page, `culling-workspace-${width}-${locale}`);

      // the large view at 100 % shows the original's own pixels
      await clickPhoto(page, bigId);
      await page.keyboard.press('Space');
      await page.getByTestId('large-view').waitFor();
      const actual = page.getByTestId('large-actual');
      await page.waitForFunction((label) => document.querySelector('[data-testid="large-actual"]')?.textContent === label, text.pixels);
      await actual.click();
      await page.waitForFunction((w) => {
        const img = document.querySelector('[data-testid="large-image"]');
        return img?.complete && img.naturalWidth === w;
      }, BIG.width);
      const shown = await page.getByTestId('large-image').evaluate((img) => img.getBoundingClientRect().width);
      assert.ok(Math.abs(shown - BIG.width) <= 1, `${size}: the large view at 100 % is ${shown} px wide`);
      await shot(page, `culling-large-100-${width}-${locale}`);
      await page.keyboard.press('Escape');
      await page.getByTestId('large-view').waitFor({ state: 'detached' });

      // the comparison's "100% 像素" on the readable original
      await page.keyboard.press('c');
      const compare = page.getByTestId('compare-dialog');
      await compare.waitFor();
      const left = compare.locator('figure').first();
      await page.waitForFunction((label) => document.querySelector('[data-testid="compare-dialog"] figure [data-testid="zoom-actual"]')?.textContent === label, text.pixels);
      await left.getByTestId('zoom-actual').click();
      await page.waitForFunction((w) => {
        const img = document.querySelector('[data-testid="compare-dialog"] figure [data-testid="compare-image"]');
        return img?.complete && img.naturalWidth === w;
      }, BIG.width);
      await shot(page, `culling-compare-100-${width}-${locale}`);
      await page.keyboard.press('Escape');
      await compare.waitFor({ state: 'detached' });

      // the shortcut dialog: keys recorded by pressing them; its rows and its conflict message reachable
      await page.keyboard.press('Control+k');
      await page.getByTestId('command-palette').locator('input').fill(text.shortcuts);
      await page.keyboard.press('Enter');
      const dialog = page.getByTestId('shortcut-settings');
      await dialog.waitFor();
      // below the keys that can be rebound, those that cannot: arrows, Shift, zoom
      assert.deepEqual(await dialog.getByTestId('fixed-key').locator('kbd').allTextContents(), ['←', '→', '↑', '↓', 'Shift', '+', '−'], size);
      const fields = dialog.locator('.key-field');
      await fields.nth(0).click();
      await page.keyboard.press('x');
      await fields.nth(19).scrollIntoViewIfNeeded();
      await fields.nth(19).click();
      await page.keyboard.press('Control+Shift+Y');
      assert.equal(await fields.nth(19).textContent(), 'Ctrl+Shift+Y', size);
      assert.ok(await hitTestable(fields.nth(19)), `${size}: the redo row is cut off`);
      await dialog.locator('.form-actions button.primary').click();
      const message = dialog.getByTestId('shortcut-message');
      await message.waitFor();
      assert.ok(await hitTestable(message), `${size}: the conflict message is cut off`);
      const scroll = dialog.getByTestId('shortcut-scroll');
      const { overflows, bar } = await scroll.evaluate((el) => ({ overflows: el.scrollHeight > el.clientHeight, bar: el.offsetWidth - el.clientWidth }));
      assert.ok(!overflows || bar > 0, `${size}: the rows scroll without a scrollbar`);
      await shot(page, `culling-shortcuts-${width}-${locale}`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await keptEntry(page, 'halvesta.shortcuts.v1'), null, `${size}: a refused change was stored`);
    }
    // undo says what it took back: the ten rejections, each back to undecided
    await page.locator('.ws-bar .bar-row [data-testid="undo"]').click();
    await page.waitForFunction(() => / · 10 /.test(document.querySelector('[data-testid="status"]')?.textContent ?? ''));
    assert.match(await page.getByTestId('status').textContent(), /^Last edit undone · Culling status · Reject → Undecided · 10 photos$/);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
