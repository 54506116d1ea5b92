// The interface in Chromium against the real core: `halvesta-headless --serve 0` with a fresh data
// root and its address kept as scripts/run.sh keeps it, the demo project it seeds, formal edits
// through the keyboard, and a restart under the open page.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, hasFormalEdits, invoke, serve, subjectProject } from './core.mjs';
import { browserMissing, launch, newPage, shot, tile } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** The fonts Chromium drew the text of the element at `selector` with, and their glyph counts. */
async function renderedFonts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    return (await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts;
  } finally {
    await cdp.detach();
  }
}

describe('interface against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let keepAddress;
  let projectId = null;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-'));
    keepAddress = path.join(dataHome, 'state', 'halvesta', 'serve-address');
    harness = await serve(dataHome, { keepAddress });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('shows the project list and a project with its thumbnails', async (t) => {
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByTestId('project-list').waitFor();
    await page.waitForSelector('[data-testid="project-card"], .empty, .error');
    await shot(page, 'harness-first-page');
    assert.deepEqual(await page.locator('.error').allTextContents(), []);
    // The demo project's Chinese title is drawn by a CJK font, not as empty boxes.
    const title = page.locator(`[data-project-id="${DEMO}"] h2`);
    await title.waitFor();
    assert.equal(await title.textContent(), '第一次散步 · 演示项目');
    const fonts = await renderedFonts(page, `[data-project-id="${DEMO}"] h2`);
    const cjkGlyphs = fonts.filter((f) => /^Noto Sans CJK/.test(f.familyName)).reduce((n, f) => n + f.glyphCount, 0);
    assert.ok(cjkGlyphs >= 9, `the title's fonts: ${JSON.stringify(fonts)}`);
    const subject = await subjectProject(harness.url, dataHome);
    if (subject.skip) return t.skip(subject.skip);
    projectId = subject.id;
    await page.reload();
    const card = page.locator(`[data-project-id="${projectId}"]`);
    await card.waitFor();
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const served = (await fetch(`${harness.url}file?path=${encodeURIComponent(view.photos[0].thumbnailPath)}`)).ok;
    if (!served) t.diagnostic('the harness serves no photo files over HTTP: thumbnails are not checked');
    const loaded = (sel) =>
      page.waitForFunction((q) => {
        const imgs = [...document.querySelectorAll(q)];
        return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
      }, sel, { timeout: 15000 });
    if (served) await loaded('.project-card img');
    await shot(page, 'harness-project-list');
    await card.getByRole('button', { name: '打开' }).click();
    await page.getByTestId('grid').waitFor();
    if (served) await loaded('[data-testid="grid"] img');
    await shot(page, 'harness-workspace');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps, rejects, rates, reorders and undoes through the keyboard; the open page recovers from a restart', async (t) => {
    if (!projectId) return t.skip('no project with photos to cull (see the test before)');
    if (!(await hasFormalEdits(harness.url))) return t.skip('the core has no "execute_gui_command" yet (command pipeline not built)');
    const before = await invoke(harness.url, 'get_project', { projectId, compact: true });
    if (before.photos.length < 3) return t.skip('the project has fewer than three photos');
    const [a, b, c] = before.photos.map((p) => p.id);

    const { page } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor();
    const at = (r) => page.waitForSelector(`[data-testid="workspace"][data-revision="${r}"]`, { timeout: 15000 });
    const r0 = before.revision;

    // Each key acts on the active photo: wait until the focus has moved before the next key.
    const active = (id) => page.waitForSelector(`[data-photo-id="${id}"].active`, { timeout: 15000 });
    await tile(page, a).click();
    await active(a);
    await page.keyboard.press('k');
    await at(r0 + 1);
    await page.keyboard.press('ArrowRight');
    await active(b);
    await page.keyboard.press('k');
    await at(r0 + 2);
    await page.keyboard.press('ArrowRight');
    await active(c);
    await page.keyboard.press('x');
    await at(r0 + 3);
    await page.keyboard.press('3');
    await at(r0 + 4);
    assert.equal(await tile(page, c).getAttribute('data-status'), 'reject');
    assert.equal(await tile(page, c).getAttribute('data-rating'), '3');
    await shot(page, 'harness-culled');

    await page.keyboard.press('s');
    await page.getByTestId('sequence').waitFor();
    await tile(page, a).click();
    await active(a);
    await page.keyboard.press('ArrowDown');
    await at(r0 + 5);
    let view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    assert.deepEqual(view.sequence, [b, a]);
    await shot(page, 'harness-sequence');

    await page.keyboard.press('Control+z');
    await at(r0 + 6);
    view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    assert.deepEqual(view.sequence, [a, b]);

    // The core stops under the open page: one sentence over it, never the browser's own text.
    await harness.stop();
    await page.keyboard.press('k');
    const gone = page.locator('.core-gone');
    await gone.waitFor({ timeout: 15000 });
    assert.equal(await gone.textContent(), 'Halvesta 已停止运行，页面会在它恢复后自动重新连接。');
    assert.ok(!(await page.textContent('body')).includes('Failed to fetch'));
    // Started again the way scripts/run.sh starts it: the same port with a token of its own, which
    // the page learns with its page key, so it finds the core by itself and starts afresh at the
    // new address, with the revision the core kept.
    const goneUrl = harness.url;
    harness = await serve(dataHome, { keepAddress });
    assert.notEqual(harness.url, goneUrl);
    assert.equal(new URL(harness.url).port, new URL(goneUrl).port);
    await gone.waitFor({ state: 'detached', timeout: 30000 });
    // (it goes to the new start's own origin: whoever held the port meanwhile may have filled the
    // old one's cache)
    assert.ok(page.url().startsWith(`${harness.url}#/project/`), page.url());
    await at(r0 + 6);
    // the page started afresh on the screen it showed: the sequence, then the grid with the rejected photo
    await page.getByTestId('sequence').waitFor();
    await page.keyboard.press('g');
    await page.getByTestId('grid').waitFor();
    assert.equal(await tile(page, c).getAttribute('data-status'), 'reject');
    await page.getByRole('button', { name: '← 项目' }).click();
    await page.locator(`[data-project-id="${projectId}"]`).waitFor();
    await page.close();
    view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    assert.equal(view.revision, r0 + 6);
    assert.equal(view.photos.find((p) => p.id === c).status, 'reject');
  });

  it('creates, archives and restores a project from the project list', async (t) => {
    if (!(await hasFormalEdits(harness.url))) return t.skip('the core has no "execute_gui_command" yet, so no "CreateProject"');
    const { page } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByRole('button', { name: '新建项目' }).click();
    await page.getByTestId('project-title').fill('街道切片');
    await page.getByRole('button', { name: '创建项目' }).click();
    await page.getByTestId('workspace').waitFor();
    const id = decodeURIComponent(page.url().split('#/project/')[1]);
    const view = await invoke(harness.url, 'get_project', { projectId: id, compact: true });
    assert.equal(view.title, '街道切片');
    await shot(page, 'harness-new-project');

    await page.getByRole('button', { name: '← 项目' }).click();
    const card = page.locator(`[data-project-id="${id}"]`);
    await card.getByRole('button', { name: '归档' }).click();
    await card.waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: /已归档/ }).click();
    await card.waitFor();
    await shot(page, 'harness-archived');

    // an archived project does not open: the core's own sentence is shown
    await page.goto(`${harness.url}#/project/${encodeURIComponent(id)}`);
    await page.waitForSelector('text=项目不存在或已归档');

    await page.goto(`${harness.url}#/projects`);
    await page.getByRole('tab', { name: /已归档/ }).click();
    await card.getByRole('button', { name: '恢复' }).click();
    await card.waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: /进行中/ }).click();
    await card.waitFor();
    assert.equal((await invoke(harness.url, 'get_project', { projectId: id, compact: true })).archived, false);
    await page.close();
  });
});
