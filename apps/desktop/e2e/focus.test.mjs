// The photographer's place in a 3,000-photo project against the real core (`halvesta-headless
// --serve 0`, tiny imported originals): keys typed ahead with no pause act each on the photo the
// keys before them left in focus, also up to a reload right after them; End and Page Down scroll
// the grid and leave the focus where it is, and a key that acts on a focus scrolled out of view
// shows it; each filter keeps its scroll over a filter and back, the focus stays while a filter
// shows it, and "只选前 1000 张" and Ctrl+A keep both; and the comparison of three selected photos
// shows the first two in the order they were selected and says so. One project for all;
// screenshots of the grid after End and of that comparison at 1440 × 900 and 960 × 680.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, hasFormalEdits, importedProject, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, fromTheTop, inView, keptEntry, launch, newPage, settledScroll, shot, tile } from './support.mjs';

const PHOTOS = 3000;
const SIZES = [[1440, 900], [960, 680]];

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

const activeId = (page) => page.locator('[data-testid="grid"] [data-photo-tile].active').getAttribute('data-photo-id');
/** Waits up to 30 s for `test` to hold. */
const eventually = async (test) => {
  for (let i = 0; i < 300 && !(await test()); i++) await new Promise((done) => setTimeout(done, 100));
  return test();
};
const noSaving = (page) => page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 300000 });

/** The grid's columns and its row height, as laid out now. */
const layout = (page) =>
  page.evaluate(() => {
    const grid = document.querySelector('[data-testid="grid"]');
    // each cell is placed by translate(x, y): the exact row tops, not the rounded boxes
    const tops = [...grid.querySelectorAll('.vcell')].map((el) => Number(/translate\([^,]+,\s*([-\d.]+)px\)/.exec(el.style.transform)[1]));
    const rows = [...new Set(tops)].sort((a, b) => a - b);
    const columns = tops.filter((t) => t === rows[0]).length;
    const rowHeight = rows[1] - rows[0];
    return { columns, rowHeight };
  });

describe("the photographer's place in a 3,000-photo project", { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let projectId = null;
  let ids = [];
  let names = new Map();

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-focus-'));
    harness = await serve(dataHome);
    chromium = await launch();
    if (!(await hasFormalEdits(harness.url))) return;
    // tiny originals: the import's cost is the photo count, not the pixels
    const folder = path.join(dataHome, 'shoot');
    makeCopies(folder, PHOTOS, '48x32');
    ({ id: projectId } = await importedProject(harness.url, folder, PHOTOS));
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const photos = [...view.photos].sort((a, b) => a.index - b.index);
    ids = photos.map((p) => p.id);
    names = new Map(photos.map((p) => [p.id, p]));
  }, { timeout: 900000 });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  const stored = async () => {
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    return { view, byId: new Map(view.photos.map((p) => [p.id, p])) };
  };
  /** One photo edit, sent to the core as the page sends it. */
  const execute = async (command) => {
    const id = randomUUID();
    const { revision } = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const reply = await invoke(harness.url, 'execute_gui_command', {
      request: { commandId: id, projectId, expectedProjectRevision: revision, causationId: id, idempotencyKey: id, command },
      compact: true,
    });
    assert.equal(reply.ok, true, JSON.stringify(reply.error));
  };
  /** Every photo undecided and unrated again, as at the start. */
  const reset = async () => {
    for (let from = 0; from < PHOTOS; from += 1000) {
      await execute({ type: 'SetPhotoDecision', photoIds: ids.slice(from, from + 1000), status: 'undecided' });
      await execute({ type: 'SetPhotoRating', photoIds: ids.slice(from, from + 1000), rating: 0 });
    }
  };
  /** A new page on the project's grid at its top, with the first photo in focus. */
  const open = async () => {
    const { page, errors } = await newPage(chromium);
    await fromTheTop(page, projectId);
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await tile(page, ids[0]).click();
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[0]}"].active`);
    return { page, errors };
  };

  it('X → K → typed 40 times with no pause decides photos 1 to 80 alternately, each once', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('the core has no "execute_gui_command"');
    const { page, errors } = await open();
    const at = (await stored()).view.revision;
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('x');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('k');
      await page.keyboard.press('ArrowRight');
    }
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[80]}"].active`);
    await noSaving(page);
    const { view, byId } = await stored();
    assert.deepEqual(ids.slice(0, 81).map((id) => byId.get(id).status), [...ids.slice(0, 80).map((_, i) => (i % 2 ? 'keep' : 'reject')), 'undecided']);
    // one decision each: a key that landed twice on a photo would have moved the revision further
    assert.equal(view.revision, at + 80);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('30 X → typed with no pause and a reload right after store 30 rejections on photos 1 to 30', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('the core has no "execute_gui_command"');
    await reset();
    const { page, errors } = await open();
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('x');
      await page.keyboard.press('ArrowRight');
    }
    await page.reload({ timeout: 120000 });
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await noSaving(page);
    const { byId } = await stored();
    assert.deepEqual(ids.slice(0, 31).map((id) => byId.get(id).status), [...ids.slice(0, 30).map(() => 'reject'), 'undecided']);
    assert.equal(await keptEntry(page, `halvesta.edits.pending.v1.${projectId}`, (v) => v === null), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('End scrolls and leaves the focus: X then rejects the photo in focus and shows it; so do a rating and Page Down then K', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('the core has no "execute_gui_command"');
    await reset();
    const { page, errors } = await open();
    const [first, last] = [ids[0], ids[PHOTOS - 1]];
    const grid = page.getByTestId('grid');
    const atEnd = () => page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="grid"]');
      return el.scrollTop > 0 && el.scrollTop >= el.scrollHeight - el.clientHeight - 2;
    });
    const noFocusShown = async (what) => {
      assert.equal(await page.locator('[data-testid="grid"] [data-photo-tile].active').count(), 0, `${what}: a focus is drawn`);
      assert.ok(!(await inView(page, first)), `${what}: the first photo is still in view`);
    };
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(300);
      await page.keyboard.press('End');
      await atEnd();
      assert.ok(await eventually(() => inView(page, last)), `${width} × ${height}: End did not show the last photo`);
      await noFocusShown(`${width} × ${height}, End`);
      await shot(page, `focus-grid-end-${width}`);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForTimeout(300);
    await page.keyboard.press('End');
    await atEnd();

    // each key acts on the photo in focus, brings it back into view and leaves the other photos alone
    const brought = async (what) => {
      await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${first}"].active`);
      assert.ok(await eventually(() => inView(page, first)), `${what}: the photo in focus was not shown`);
      await noSaving(page);
    };
    await page.keyboard.press('x');
    await brought('End then X');
    assert.equal((await stored()).byId.get(first).status, 'reject');
    await shot(page, 'focus-grid-end-then-x');

    await grid.hover();
    await page.mouse.wheel(0, 1e6);
    await atEnd();
    await noFocusShown('the wheel');
    await page.keyboard.press('3');
    await brought('the wheel then 3');
    assert.equal((await stored()).byId.get(first).rating, 3);

    await page.keyboard.press('PageDown');
    // the browser's scroll comes to rest a screen down, the photo in focus out of view
    let was = -1;
    assert.ok(await eventually(async () => {
      const now = await settledScroll(page);
      const rested = now > 0 && now === was;
      was = now;
      return rested;
    }), 'Page Down did not scroll the grid');
    assert.ok(!(await inView(page, first)), 'Page Down left the photo in focus in view');
    await page.keyboard.press('k');
    await brought('Page Down then K');
    assert.equal(await settledScroll(page), 0);
    const { view, byId } = await stored();
    assert.equal(byId.get(first).status, 'keep');
    // the keys that scroll decided nothing and moved no decision to another photo
    assert.deepEqual(view.photos.filter((p) => p.status !== 'undecided' || p.rating !== 0).map((p) => p.id), [first]);
    assert.equal(await activeId(page), first);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps the scroll of each filter over a filter and back, the focus while a filter shows it, and both over "只选前 1000 张" and Ctrl+A', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('the core has no "execute_gui_command"');
    await reset();
    await execute({ type: 'SetPhotoDecision', photoIds: [ids[0]], status: 'reject' });
    const { page, errors } = await open();
    // photo #1,800 in focus, a third of the way down the view
    const focus = ids[1799];
    const { columns, rowHeight } = await layout(page);
    await page.getByTestId('grid').evaluate((el, top) => (el.scrollTop = top), Math.floor(1799 / columns) * rowHeight - 200);
    await tile(page, focus).click();
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${focus}"].active`);
    const place = await settledScroll(page);
    assert.ok(place > 10000, `scrolled to ${place}`);
    const placed = async (what) => {
      assert.ok(Math.abs((await settledScroll(page)) - place) <= 2, `${what}: scrolled from ${place} to ${await settledScroll(page)}`);
      assert.ok(await inView(page, focus), `${what}: the photo is out of view`);
    };
    const kept = async (what) => {
      assert.equal(await activeId(page), focus, `${what}: the focus moved`);
      await placed(what);
    };
    const filter = (label) => page.locator('.filters button', { hasText: label }).click();

    // 待定 shows the photo in focus (all but the first photo): the focus stays, and so does the place
    // back in 全部
    await filter('待定');
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[0]}"]`, { state: 'detached' });
    assert.equal(await activeId(page), focus, '待定: the focus moved');
    await filter('全部');
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${focus}"].active`);
    await kept('待定 and back to 全部');

    // 淘汰 shows only the first photo: the focus goes; back in 全部 the grid stands where it stood,
    // with no photo in focus
    await filter('淘汰');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] [data-photo-tile]').length === 1);
    assert.equal(await page.locator('[data-testid="grid"] [data-photo-tile].active').count(), 0);
    await filter('全部');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] [data-photo-tile]').length > 1);
    await placed('淘汰 and back to 全部');
    assert.equal(await page.locator('[data-testid="grid"] [data-photo-tile].active').count(), 0, '淘汰 and back to 全部: a focus came back');
    await tile(page, focus).click();
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${focus}"].active`);
    await kept('a click on the photo again');

    // all 3,000, then the first 1000 of them
    await page.keyboard.press('Control+a');
    await page.getByTestId('selection-count').getByText('已选 3000 张').waitFor();
    await kept('Ctrl+A');
    await page.getByTestId('keep-first').click();
    await page.getByTestId('selection-count').getByText('已选 1000 张').waitFor();
    await page.waitForTimeout(200);
    await kept('只选前 1000 张');
    // a decision now is the selection's, not the focused photo's alone
    await page.keyboard.press('k');
    await noSaving(page);
    const { byId } = await stored();
    assert.deepEqual([byId.get(ids[0]).status, byId.get(ids[999]).status, byId.get(ids[1000]).status, byId.get(focus).status], ['keep', 'keep', 'undecided', 'undecided']);
    await kept('K on the first 1000');
    await page.keyboard.press('Control+a');
    await page.getByTestId('selection-count').getByText('已选 3000 张').waitFor();
    await kept('Ctrl+A again');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('compares the first two of three selected photos, in the order selected, and says the third is left out', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('the core has no "execute_gui_command"');
    const { page, errors } = await open();
    // selected in the order #11, #13, #12
    const [a, b, c] = [ids[10], ids[12], ids[11]];
    await tile(page, a).click();
    await tile(page, b).click({ modifiers: ['Control'] });
    await tile(page, c).click({ modifiers: ['Control'] });
    await page.getByTestId('selection-count').getByText('已选 3 张').waitFor();
    await page.keyboard.press('c');
    const compare = page.getByTestId('compare-dialog');
    await compare.waitFor();
    const caption = (p) => `第 ${String(p.index).padStart(2, '0')} 张 · ${p.name}`;
    const captions = await compare.locator('figure > figcaption:last-child').allTextContents();
    assert.deepEqual(captions, [caption(names.get(a)), caption(names.get(b))]);
    assert.deepEqual(await compare.locator('figure > figcaption:first-child').allTextContents(), ['左图', '右图']);
    assert.equal(await compare.getByTestId('compare-first-two').textContent(), '已选 3 张：按选择的先后比较前两张，其余 1 张不在这次比较里。');
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(300);
      await shot(page, `focus-compare-three-${width}`);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await compare.getByRole('button', { name: '偏好左张' }).click();
    await page.waitForSelector('[data-testid="status"]:has-text("比较已记录")');
    const recorded = (await stored()).view.events.filter((e) => e.kind === 'compare');
    assert.equal(recorded.length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
