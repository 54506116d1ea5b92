// The publication screens in Chromium against the real core: `halvesta-headless --serve 0` on a
// fresh data root whose demo project has photos in its sequence. One flow over the whole path:
// create, generate, caption, review states, versions and restore after a change behind the page's
// back, an outbox entry left by an earlier session, preflight, worklist export, markup as text, an
// exhibition's settings, and the screens in every language.
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, answerDialog, invoke, keepFirstPhotos, serve } from './core.mjs';
import { browserMissing, clickBar, keepEntries, keptEntry, launch, newPage, shot } from './support.mjs';

const DEMO = 'demo-first-walk';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** A one-operation publication command as another window would send it. */
function request(publicationId, baseRevision, action) {
  const id = randomUUID();
  return { schemaVersion: 3, commandId: id, idempotencyKey: id, projectId: DEMO, publicationId, baseRevision, operations: [{ opId: randomUUID(), action }] };
}

const layoutOf = (url, publicationId) => invoke(url, 'pub_layout', { projectId: DEMO, publicationId });

/** Every image under `selector` has loaded with pixels. */
const imagesLoaded = (page, selector, count) =>
  page.waitForFunction(
    ({ q, n }) => {
      const imgs = [...document.querySelectorAll(q)];
      return imgs.length >= n && imgs.every((i) => i.complete && i.naturalWidth > 0);
    },
    { q: selector, n: count },
    { timeout: 15000 },
  );

describe('publication screens against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-pub-'));
    harness = await serve(dataHome);
    chromium = await launch();
    await keepFirstPhotos(harness.url, DEMO);
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('creates, lays out, edits, reviews, versions, checks and exports a publication', async () => {
    const url = harness.url;
    const { page, errors } = await newPage(chromium);
    await page.goto(`${url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    const editor = page.getByTestId('publication-editor');
    const status = page.getByTestId('publication-status');
    const button = (name) => page.getByRole('button', { name, exact: true });
    const atRevision = (r) => page.waitForSelector(`[data-testid="publication-editor"][data-revision="${r}"]`, { timeout: 15000 });

    // "新建出版物" "Spring" → "创建" opens the editor at revision 1, a draft
    await clickBar(page, '出版物');
    await page.getByTestId('publications').waitFor();
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill('Spring');
    assert.equal(await page.getByTestId('publication-type').inputValue(), 'photobook');
    assert.equal(await page.getByTestId('page-size').inputValue(), 'a4');
    await button('创建').click();
    await atRevision(1);
    const pubId = await editor.getAttribute('data-publication-id');
    assert.equal(await editor.getAttribute('data-state'), 'draft');

    // generating 2 per page draws the cover and content pages, every frame with its preview
    await page.getByTestId('photos-per-page').selectOption('2');
    await button('从作品序列生成').click();
    await atRevision(2);
    let doc = await layoutOf(url, pubId);
    assert.deepEqual(
      await page.locator('[data-testid="page-strip"] [data-page-id]').evaluateAll((els) => els.map((e) => Number(e.dataset.pageNumber))),
      doc.layout.pages.map((p) => p.pageNumber),
    );
    assert.deepEqual(doc.layout.pages.map((p) => p.pageNumber), [0, 1, 2, 3]);
    await imagesLoaded(page, '[data-testid="page-strip"] [data-frame-id] img', 6);
    for (const p of doc.layout.pages) {
      await page.locator(`[data-testid="page-strip"] [data-page-id="${p.id}"]`).click();
      await page.waitForSelector(`[data-testid="page-view"][data-page-id="${p.id}"]`);
      assert.equal(await page.locator('[data-testid="page-view"] [data-frame-id]').count(), p.frames.length);
      await imagesLoaded(page, '[data-testid="page-view"] [data-frame-id] img', p.frames.length);
    }
    await shot(page, 'publication-generated');

    // "添加文字", a caption holding markup and "保存" give one revision and the caption in the layout
    const caption = '<b>春</b> Spring & <i>light</i>';
    const content = doc.layout.pages[1];
    await page.locator(`[data-testid="page-strip"] [data-page-id="${content.id}"]`).click();
    await button('添加文字').click();
    await page.getByTestId('text-caption').fill(caption);
    await page.getByRole('button', { name: /^保存（1 项）$/ }).click();
    await atRevision(3);
    doc = await layoutOf(url, pubId);
    const texts = doc.layout.pages[1].texts;
    assert.equal(texts.length, 1);
    assert.equal(JSON.parse(texts[0].contentJson).text, caption);
    const drawn = page.locator(`[data-testid="page-view"] [data-text-id="${texts[0].id}"]`);
    assert.equal(await drawn.textContent(), caption);
    assert.equal(await drawn.locator('b, i').count(), 0);
    await shot(page, 'publication-caption');

    // "送审" disables editing, "退回草稿" enables it again
    await button('送审').click();
    await page.waitForSelector('[data-testid="publication-editor"][data-state="in_review"]');
    assert.ok(await button('添加文字').isDisabled());
    assert.ok(await page.locator('.pub-inspectors').evaluate((f) => f.disabled));
    assert.equal(await button('定稿').count(), 1);
    await button('退回草稿').click();
    await page.waitForSelector('[data-testid="publication-editor"][data-state="draft"]');
    assert.ok(await button('添加文字').isEnabled());

    // "保存版本" "v1" lists a saved version
    await button('版本').click();
    const versions = page.getByTestId('publication-versions');
    await versions.waitFor();
    await page.getByTestId('version-label').fill('v1');
    await button('保存版本').click();
    const v1 = versions.locator('[data-kind="saved"]', { hasText: 'v1' });
    await v1.waitFor();
    const v1Id = await v1.getAttribute('data-version-id');
    const revisionV1 = Number(await editor.getAttribute('data-revision'));

    // a change behind the page's back: "恢复" is refused, the editor catches up, "恢复" again restores v1
    const cover = doc.layout.pages[0];
    await invoke(url, 'pub_execute', {
      request: request(pubId, revisionV1, { type: 'UpdatePage', data: { pageId: cover.id, widthMm: 210, heightMm: 297, marginMm: 12, bleedMm: 3 } }),
    });
    // "恢复" asks first; "取消" leaves the pages as they are
    const restore = async (confirm = true) => {
      await v1.getByRole('button', { name: '恢复', exact: true }).click();
      const asked = v1.getByTestId('restore-confirm');
      await asked.getByText('恢复到这个版本？当前的页面会被它替换。').waitFor();
      await asked.getByRole('button', { name: confirm ? '确认恢复' : '取消', exact: true }).click();
      await asked.waitFor({ state: 'detached' });
    };
    await restore(false);
    assert.equal(Number(await editor.getAttribute('data-revision')), revisionV1);
    await restore();
    await page.waitForSelector('[data-testid="publication-status"]:has-text("出版物已有修改，请重新查看后再保存")');
    await atRevision(revisionV1 + 1);
    await restore();
    await atRevision(revisionV1 + 2);
    assert.equal(await status.textContent(), '已恢复此版本');
    doc = await layoutOf(url, pubId);
    assert.equal(doc.layout.pages[0].marginMm, 15);
    assert.equal(JSON.parse(doc.layout.pages[1].texts[0].contentJson).text, caption);
    await versions.locator('[data-version-id]', { hasText: '恢复：v1' }).waitFor();

    // a version opens read-only with its previews
    await v1.getByRole('button', { name: '查看', exact: true }).click();
    await page.getByTestId('version-banner').waitFor();
    await imagesLoaded(page, '[data-testid="page-view"] [data-frame-id] img', 1);
    assert.ok(await button('添加文字').isDisabled());
    await button('返回当前版面').click();
    await page.getByTestId('version-banner').waitFor({ state: 'detached' });
    await shot(page, 'publication-versions');

    // an outbox entry left by an earlier session (its answer never came) is sent again as the
    // publication opens, and confirmed once
    const revisionNow = Number(await editor.getAttribute('data-revision'));
    const stored = request(pubId, revisionNow, { type: 'UpdatePage', data: { pageId: cover.id, widthMm: 210, heightMm: 297, marginMm: 14, bleedMm: 3 } });
    const name = `halvesta.publication.pending.v3.${pubId}`;
    await keepEntries(url, { [name]: JSON.stringify(stored) });
    await page.reload();
    // the reload opens the same publication again, and the entry is sent as it opens
    await page.locator(`[data-testid="publication-editor"][data-publication-id="${pubId}"]`).waitFor();
    await atRevision(revisionNow + 1);
    await button('确认上次操作').waitFor({ state: 'detached' });
    assert.equal((await layoutOf(url, pubId)).layout.pages[0].marginMm, 14);
    assert.equal(await keptEntry(page, `halvesta.publication.pending.v3.${pubId}`, (v) => v === null), null);

    // "印前检查" lists the findings of "pub_preflight", each repeated one once with its count and
    // the most severe first; an issue names its photo and selects its frame
    await button('印前检查').click();
    const preflight = page.getByTestId('preflight');
    assert.equal(await page.getByTestId('min-ppi').inputValue(), '300');
    const report = await invoke(url, 'pub_preflight', { projectId: DEMO, publicationId: pubId, minPpi: null });
    const rank = { blocking: 0, warning: 1, info: 2 };
    const round = (v) => (v === null ? '' : String(Math.round(v * 10) / 10));
    const groups = new Map();
    for (const i of report.issues) {
      const key = [i.code, i.severity, round(i.measured), round(i.required)].join('|');
      groups.set(key, [...(groups.get(key) ?? []), i]);
    }
    const expected = [...groups.values()].sort((a, b) => rank[a[0].severity] - rank[b[0].severity]);
    await preflight.locator('[data-issue-code]').first().waitFor();
    assert.deepEqual(
      await preflight.locator('.pub-issues > li').evaluateAll((els) => els.map((e) => [e.dataset.issueCode, Number(e.dataset.count ?? 1)])),
      expected.map((g) => [g[0].code, g.length]),
    );
    const at = expected.findIndex((g) => g.some((i) => i.frameId !== null && i.pageNumber > 0));
    const withFrame = expected[at].find((i) => i.frameId !== null && i.pageNumber > 0);
    const finding = preflight.locator('.pub-issues > li').nth(at);
    if (expected[at].length > 1) await finding.locator('summary').click();
    const issueButton = finding.locator('button').nth(expected[at].indexOf(withFrame));
    const frame = (await layoutOf(url, pubId)).layout.pages.flatMap((p) => p.frames).find((f) => f.id === withFrame.frameId);
    const photoName = (await invoke(url, 'get_project', { projectId: DEMO, compact: true })).photos.find((p) => p.id === frame?.assetId)?.name;
    if (photoName) assert.ok((await issueButton.textContent()).includes(photoName), 'the issue names its photo');
    await issueButton.click();
    await page.waitForSelector(`[data-testid="page-view"] [data-frame-id="${withFrame.frameId}"].picked`);
    await shot(page, 'publication-preflight');
    for (const [width, height] of [[960, 680], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await preflight.locator('[data-issue-code]').first().waitFor();
      // the page keeps room beside the open preflight, and its name stays on one line
      const room = await page.evaluate(() => ({
        stage: document.querySelector('.pub-stage')?.getBoundingClientRect().width ?? 0,
        lines: [...document.querySelectorAll('.pub-tools > span:not(.spacer)')].map((e) => e.getClientRects().length),
      }));
      assert.ok(room.stage >= 320, `${width}: the page has ${room.stage} px`);
      assert.ok(room.lines.every((n) => n === 1), `${width}: ${room.lines}`);
      await shot(page, `preflight-${width}`);
    }
    await page.setViewportSize({ width: 1440, height: 900 });

    // "导出作品清单": a cancelled dialog writes nothing; an answer writes the file and shows its path and digest
    const target = path.join(dataHome, 'spring-worklist.csv');
    await answerDialog(url, null);
    await button('导出作品清单').click();
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId('worklist-export').count(), 0);
    assert.equal(existsSync(target), false);
    await answerDialog(url, [target]);
    await button('导出作品清单').click();
    const receipt = page.getByTestId('worklist-export');
    await receipt.waitFor();
    assert.ok(existsSync(target));
    const digest = createHash('sha256').update(readFileSync(target)).digest('hex');
    assert.ok((await receipt.textContent()).includes(target));
    assert.ok((await receipt.textContent()).includes(digest));

    // a title holding markup is shown as text, in the list and in the editor
    const markup = '<img src=x onerror="window.__pwned=1"><b>Bold</b>';
    await button('← 出版物').click();
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill(markup);
    await button('创建').click();
    await atRevision(1);
    assert.equal(await page.locator('.pub-title').textContent(), markup);
    await button('← 出版物').click();
    const entry = page.locator('[data-testid="publications"] [data-publication-id]', { hasText: 'Bold' });
    assert.equal(await entry.locator('.pub-entry-title').textContent(), markup);
    assert.equal(await page.locator('[data-testid="publications"] img, [data-testid="publications"] b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await entry.getAttribute('data-state'), 'draft');
    assert.equal(await entry.getAttribute('data-revision'), '1');

    // an exhibition keeps its viewing distance and hanging line
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill('Wall');
    await page.getByTestId('publication-type').selectOption('exhibition');
    await button('创建').click();
    await atRevision(1);
    await page.getByTestId('viewing-distance').fill('2500');
    await page.getByTestId('hang-center').fill('1450');
    await button('保存展览设置').click();
    await atRevision(2);
    const wallId = await editor.getAttribute('data-publication-id');
    const spec = JSON.parse((await layoutOf(url, wallId)).layout.publication.specJson);
    assert.equal(spec.viewing_distance_mm, 2500);
    assert.equal(spec.hang_center_mm, 1450);
    assert.equal(await page.getByTestId('viewing-distance').inputValue(), '2500');

    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows the publication screens in every language', async () => {
    const labels = {
      zh: ['出版物', '新建出版物', '添加文字', '印前检查'],
      en: ['Publications', 'New publication', 'Add text', 'Preflight'],
      ja: ['出版物', '新しい出版物', 'テキストを追加', 'プリフライト'],
      ko: ['출판물', '새 출판물', '텍스트 추가', '인쇄 전 점검'],
    };
    const list = await invoke(harness.url, 'pub_list', { projectId: DEMO });
    const spring = list.find((p) => p.title === 'Spring');
    assert.ok(spring, 'the publication of the flow above');
    for (const [locale, [panel, create, addText, preflight]] of Object.entries(labels)) {
      const { page, errors } = await newPage(chromium, locale);
      // the pages of one browser share their storage: each starts from the workspace, not the publication open before
      await keepEntries(harness.url, { [`halvesta.place.${DEMO}`]: null });
      await page.goto(`${harness.url}#/project/${DEMO}`);
      await page.getByTestId('workspace').waitFor();
      // the pages of one browser share their storage: the language is chosen in the page
      await page.getByTestId('language').selectOption(locale);
      if (locale === 'zh') {
        // the command palette has the same entry as the button
        await page.getByTestId('grid').waitFor();
        await page.keyboard.press('Control+k');
        await page.getByTestId('command-palette').waitFor();
        await page.keyboard.type(panel);
        await page.keyboard.press('Enter');
      } else {
        await clickBar(page, panel);
      }
      await page.getByRole('button', { name: create, exact: true }).waitFor();
      await page.locator(`[data-testid="publications"] [data-publication-id="${spring.id}"] button`).click();
      await page.getByRole('button', { name: addText, exact: true }).waitFor();
      await page.getByRole('button', { name: preflight, exact: true }).click();
      await page.getByTestId('preflight').locator('[data-issue-code]').first().waitFor();
      await shot(page, `publication-editor-${locale}`);
      assert.deepEqual(errors, [], locale);
      await page.close();
    }
  });
});
