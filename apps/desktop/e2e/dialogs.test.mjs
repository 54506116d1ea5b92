// The project dialogs in Chromium against the real core: a quick start that opens the import, a
// folder imported with its progress, a changed original accepted, a sequence version saved,
// previewed and restored, the history filtered, a broken preview rebuilt from the inspector, two
// photos compared with synchronised zoom, judgements of other software read from XMP sidecars
// and adopted, and a larger import counted photo by photo while its photos fill the grid.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, answerDialog, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, clickBar, launch, newPage, shot, tile } from './support.mjs';

const CONVERT = '/usr/bin/convert';
// A folder whose import takes a few seconds: its progress is seen in steps.
const LARGE_IMPORT = 240;
const LARGE_SIZE = '3000x2000';
const TASKSET = '/usr/bin/taskset';

/**
 * The command that runs the core on two of this process's cores, as on the smallest machine: on many
 * cores the large import ends within two reads of its progress, and its steps could not be seen.
 */
function onTwoCores() {
  const allowed = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)$/m)?.[1] ?? '';
  const cpus = allowed.split(',').flatMap((range) => {
    const [a, b = a] = range.split('-').map(Number);
    return Number.isInteger(a) && Number.isInteger(b) ? Array.from({ length: b - a + 1 }, (_, i) => a + i) : [];
  });
  return existsSync(TASKSET) && cpus.length > 2 ? [TASKSET, '-c', cpus.slice(0, 2).join(',')] : [];
}

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync(CONVERT)) return 'no ImageMagick to make originals';
  return browserMissing();
}

function jpeg(file, width, height, hue) {
  execFileSync(CONVERT, ['-size', `${width}x${height}`, `gradient:hsl(${hue},40%,60%)-hsl(${hue + 40},40%,20%)`, '-quality', '85', file]);
}

/** An XMP sidecar stating the given properties as attributes of its description. */
function xmp(file, properties) {
  const attrs = Object.entries(properties).map(([k, v]) => ` ${k}="${v}"`).join('');
  writeFileSync(
    file,
    `<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">` +
      `<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"${attrs}/>` +
      `</rdf:RDF></x:xmpmeta>\n`,
  );
}

const view = (url, projectId) => invoke(url, 'get_project', { projectId, compact: true });

async function gui(url, projectId, command) {
  const current = await view(url, projectId);
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId, expectedProjectRevision: current.revision, causationId: id, idempotencyKey: id, command },
    compact: true,
  });
  assert.equal(reply.ok, true, JSON.stringify(reply.error));
  return reply.data.project;
}

describe('project dialogs against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let folder;
  let harness;
  let projectId = null;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-dialogs-'));
    folder = path.join(dataHome, 'hokkaido');
    mkdirSync(folder);
    ['a', 'b', 'c'].forEach((name, i) => jpeg(path.join(folder, `snow-${name}.jpg`), 640, 427, i * 90));
    // made before the core starts: writing them blocks this process for seconds, which would leave
    // a kept-alive connection to the core idle past its time-out
    makeCopies(path.join(dataHome, 'large-shoot'), LARGE_IMPORT, LARGE_SIZE);
    harness = await serve(dataHome, { prefix: onTwoCores() });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('starts a project from one sentence, imports a folder and accepts a changed original', async () => {
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByTestId('quick-start-open').click();
    await page.getByTestId('quick-text').fill('帮我做一本北海道冬天的书，选出 12 张。');
    const reading = page.getByTestId('quick-reading');
    await reading.getByText('一本北海道冬天的书，选出 12 张', { exact: true }).waitFor();
    await reading.getByText('12 张', { exact: true }).waitFor();
    await page.getByRole('button', { name: '下一步' }).click();
    await page.getByText('「一本北海道冬天的书，选出 12 张」').waitFor();
    await shot(page, 'dialogs-quick-start');
    await page.getByRole('button', { name: '创建项目并导入照片' }).click();

    const dialog = page.getByTestId('import-dialog');
    await dialog.waitFor();
    projectId = decodeURIComponent(page.url().split('#/project/')[1]);
    const created = await view(harness.url, projectId);
    assert.equal(created.title, '一本北海道冬天的书，选出 12 张');
    assert.equal(created.brief, '帮我做一本北海道冬天的书，选出 12 张。');

    // a cancelled pick leaves the dialog without a job
    await answerDialog(harness.url, null);
    await dialog.getByTestId('import-folder').click();
    await dialog.getByTestId('import-folder').waitFor();
    assert.equal(await dialog.getByTestId('import-progress').count(), 0);

    await answerDialog(harness.url, [folder]);
    await dialog.getByTestId('import-folder').click();
    await dialog.getByText('导入完成 · 3 / 3').waitFor({ timeout: 30000 });
    assert.equal(await dialog.getByTestId('import-counts').textContent(), '新增 3 张 · 重复跳过 0 张 · 内容已变化 0 张 · 失败 0 张');
    await shot(page, 'dialogs-import-done');

    // one original is saved over in place by other software
    const photo = (await view(harness.url, projectId)).photos.find((p) => p.name.startsWith('snow-b'));
    assert.ok(photo, 'snow-b imported');
    jpeg(path.join(folder, 'snow-b.jpg'), 800, 533, 200);
    await answerDialog(harness.url, [folder]);
    await dialog.getByTestId('import-folder').click();
    const changes = dialog.getByTestId('import-changes');
    await changes.waitFor({ timeout: 30000 });
    await changes.getByText('库里记的 640×427').waitFor();
    await changes.getByText(/文件现在 800×533/).waitFor();
    await shot(page, 'dialogs-import-changed');
    await changes.getByRole('button', { name: '更新这条记录' }).click();
    await changes.getByText('已更新这条记录').waitFor();
    const after = (await view(harness.url, projectId)).photos.find((p) => p.id === photo.id);
    assert.equal(after.width, 800);
    assert.equal(after.height, 533);
    assert.notEqual(after.contentSha256, photo.contentSha256);
    await dialog.getByRole('button', { name: '完成' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('saves a version, previews its restore and restores it; the history filters by actor and type', async (t) => {
    if (!projectId) return t.skip('no imported project (see the test before)');
    const [a, b, c] = (await view(harness.url, projectId)).photos.map((p) => p.id);
    // the sequence holds the kept photos
    await gui(harness.url, projectId, { type: 'SetPhotoDecision', photoIds: [a, b, c], status: 'keep' });
    await gui(harness.url, projectId, { type: 'ReorderSequence', orderedPhotoIds: [a, b, c] });

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('workspace').waitFor();
    await clickBar(page, { testId: 'versions-open' });
    const dialog = page.getByTestId('versions-dialog');
    await dialog.getByText('暂无已保存版本。').waitFor();
    await dialog.getByTestId('version-name').fill('  初选 · 3 张 ');
    await dialog.getByRole('button', { name: '保存当前版本' }).click();
    await dialog.getByRole('button', { name: '初选 · 3 张' }).waitFor();
    assert.equal(await dialog.getByTestId('version-name').inputValue(), '');
    const saved = (await view(harness.url, projectId)).versions;
    assert.deepEqual(saved.map((v) => [v.label, v.photoIds]), [['初选 · 3 张', [a, b, c]]]);
    await page.keyboard.press('Escape');

    // the sequence changes afterwards: b is rejected and leaves, c moves to the front
    await gui(harness.url, projectId, { type: 'SetPhotoDecision', photoIds: [b], status: 'reject' });
    await gui(harness.url, projectId, { type: 'ReorderSequence', orderedPhotoIds: [c, a] });
    await page.reload();
    await page.getByTestId('workspace').waitFor();
    await clickBar(page, { testId: 'versions-open' });
    await dialog.getByText('选择一个已保存版本，先检查恢复范围。').waitFor();
    await dialog.getByRole('button', { name: '初选 · 3 张' }).click();
    const preview = dialog.getByTestId('restore-preview');
    await preview.getByText('恢复后 3 张：加入 1 张，移出 0 张，位置变化 2 张。').waitFor();
    await dialog.getByTestId('compare-a').selectOption({ label: '初选 · 3 张' });
    await dialog.getByTestId('compare-b').selectOption({ label: '当前序列' });
    await preview.getByText('人工状态、评分或备注变化：1 张。', { exact: false }).waitFor();
    await dialog.getByText('新增 0 张 · 移除 1 张 · 移位 2 张 · 状态/评分/备注变化 1 张').waitFor();
    await dialog.getByText(/第 3 位 → 第 1 位/).waitFor();
    await shot(page, 'dialogs-restore-preview');
    await preview.getByRole('button', { name: '确认恢复此版本' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await view(harness.url, projectId)).sequence, [a, b, c]);

    // a keep, a rating of 4 and its undo, made in the page, read as such in the history
    const bName = (await view(harness.url, projectId)).photos.find((p) => p.id === b).name;
    const revisionNow = async () => Number(await page.getByTestId('workspace').getAttribute('data-revision'));
    const step = async (key) => {
      const r = await revisionNow();
      await page.keyboard.press(key);
      await page.waitForSelector(`[data-testid="workspace"][data-revision="${r + 1}"]`);
    };
    await tile(page, b).first().click();
    await step('u');
    await step('k');
    await step('4');
    await step('Control+z');
    await clickBar(page, { testId: 'history-open' });
    const history = page.getByTestId('history-dialog');
    const entry = (kind) => history.locator(`[data-testid="history-list"] li[data-kind="${kind}"]`).first();
    await history.locator('[data-testid="history-list"] li[data-kind="undo"]', { hasText: '→' }).first().waitFor();
    assert.match(await entry('undo').textContent(), new RegExp(`撤销 · 4 星 → 无评分 · ${bName.replace(/\./g, '\\.')}$`));
    assert.match(await entry('rating').textContent(), new RegExp(`评分 · 4 星 · ${bName.replace(/\./g, '\\.')}$`));
    assert.match(await entry('decision').textContent(), new RegExp(`选片状态 · 保留 · ${bName.replace(/\./g, '\\.')}$`));
    // each import is one entry with its count; the type filter names each type once
    const events = (await invoke(harness.url, 'get_project', { projectId, compact: true })).events;
    const imported = events.filter((e) => e.kind === 'import').length;
    const imports = await history.locator('[data-testid="history-list"] li[data-kind="import"]').allTextContents();
    assert.ok(imports.length > 0 && imports.length < imported, imports.join('|'));
    assert.equal(imports.map((x) => Number(x.match(/导入 (\d+) 张照片/)[1])).reduce((x, y) => x + y, 0), imported);
    const types = await history.getByTestId('history-type').locator('option').allTextContents();
    assert.equal(new Set(types).size, types.length, types.join());
    assert.ok(types.includes('导入照片'));
    await shot(page, 'dialogs-history-entries');
    const kinds = () => history.getByTestId('history-list').locator('li').evaluateAll((els) => els.map((e) => e.dataset.kind));
    const all = await kinds();
    assert.ok(all.includes('version_save') && all.includes('version_restore') && all.includes('reorder'), all.join());
    await history.getByTestId('history-type').selectOption({ label: '保存版本' });
    assert.deepEqual(await kinds(), ['version_save']);
    await history.getByTestId('history-actor').selectOption({ label: 'AI 方案' });
    assert.deepEqual(await kinds(), []);
    await history.getByTestId('history-actor').selectOption({ label: '人工' });
    await history.getByTestId('history-type').selectOption({ label: '全部类型' });
    const manual = await kinds();
    assert.ok(manual.length > 0 && manual.length <= all.length);
    await shot(page, 'dialogs-history');
    // an import entry opens to its photos: they are selected in the grid
    await history.getByTestId('history-actor').selectOption({ label: '全部操作者' });
    const last = history.locator('[data-testid="history-list"] li[data-kind="import"] button').last();
    const count = Number((await last.textContent()).match(/导入 (\d+) 张照片/)[1]);
    await last.click();
    await history.waitFor({ state: 'detached' });
    if (count > 1) await page.getByTestId('selection-count').getByText(`已选 ${count} 张`).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
  it('inspects a photo and rebuilds its broken preview; compares two photos with synchronised zoom', async (t) => {
    if (!projectId) return t.skip('no imported project (see the tests before)');
    const [first, second] = (await view(harness.url, projectId)).photos;
    writeFileSync(first.previewPath, 'not an image');

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await tile(page, first.id).click();
    await page.getByRole('button', { name: '检查这张的本地文件' }).click();
    await page.getByText('这张的本地预览现在读不出来，可以只读原图重算。').waitFor();
    await page.getByRole('button', { name: '修复本地预览' }).click();
    await page.getByText('已按原图重新算出本地预览，下次让 AI 看这张就能送上').waitFor({ timeout: 20000 });
    const repaired = await invoke(harness.url, 'inspect_photo_preview', { projectId, photoId: first.id });
    assert.equal(repaired.outcome, 'healthy');
    await shot(page, 'dialogs-preview-repaired');

    await page.keyboard.press('c');
    const compare = page.getByTestId('compare-dialog');
    await compare.waitFor();
    const plus = compare.getByRole('button', { name: '+' });
    await plus.first().click();
    await plus.first().click();
    const zooms = await compare.getByTestId('zoom-label').allTextContents();
    assert.equal(zooms.length, 2);
    assert.equal(zooms[0], zooms[1]);
    assert.notEqual(zooms[0], '完整构图');
    await shot(page, 'dialogs-compare');
    await compare.getByPlaceholder('比较备注（可选）').fill('sharper');
    await compare.getByRole('button', { name: '偏好右张' }).click();
    await page.waitForSelector('[data-testid="status"]:has-text("比较已记录")');
    const events = (await view(harness.url, projectId)).events.filter((e) => e.kind === 'compare');
    assert.equal(events.length, 1);
    assert.equal(events[0].reason, 'sharper');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('reads ratings and pick flags from XMP sidecars and adopts them one by one or all at once', async (t) => {
    if (!projectId) return t.skip('no imported project (see the first test)');
    // snow-c is kept with a rating of its own, so its sidecar rating needs a confirmation
    const c = (await view(harness.url, projectId)).photos.find((p) => p.name.startsWith('snow-c'));
    await gui(harness.url, projectId, { type: 'SetPhotoRating', photoIds: [c.id], rating: 2 });
    xmp(path.join(folder, 'snow-c.xmp'), { 'xmp:Rating': 5 });
    // a second folder arrives with sidecars beside its originals
    const sapporo = path.join(dataHome, 'sapporo');
    mkdirSync(sapporo);
    jpeg(path.join(sapporo, 'snow-d.jpg'), 640, 427, 30);
    jpeg(path.join(sapporo, 'snow-e.jpg'), 640, 427, 300);
    xmp(path.join(sapporo, 'snow-d.xmp'), { 'xmp:Rating': 3, 'crs:Pick': 1, 'crs:ColorLabel': 2 });
    xmp(path.join(sapporo, 'snow-e.jpg.xmp'), { 'xmp:Rating': 2, 'crs:Rating': 4 });
    // another application's reject: a rating of -1, never adopted, but not "nothing" either
    jpeg(path.join(sapporo, 'snow-f.jpg'), 640, 427, 120);
    xmp(path.join(sapporo, 'snow-f.xmp'), { 'xmp:Rating': -1 });

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('workspace').waitFor();
    await clickBar(page, { testId: 'import-open' });
    const dialog = page.getByTestId('import-dialog');
    await answerDialog(harness.url, [sapporo]);
    await dialog.getByTestId('import-folder').click();
    await dialog.getByText('导入完成 · 3 / 3').waitFor({ timeout: 30000 });
    const photos = (await view(harness.url, projectId)).photos;
    const d = photos.find((p) => p.name.startsWith('snow-d'));
    const e = photos.find((p) => p.name.startsWith('snow-e'));

    const section = dialog.getByTestId('sidecar-judgements');
    await section.getByRole('heading', { name: '外部软件里的判断' }).waitFor();
    await section.getByRole('button', { name: '读取外部判断' }).click();
    const line = (id) => section.locator(`[data-testid="sidecar-proposal"][data-photo-id="${id}"]`);
    const lines = () => section.getByTestId('sidecar-proposal').evaluateAll((els) => els.map((el) => el.dataset.photoId));
    await line(c.id).waitFor();
    assert.deepEqual(await lines(), [c.id, d.id, e.id]);
    const text = async (id) => (await line(id).textContent()).replace(/\s+/g, ' ');
    assert.equal(await text(c.id), 'snow-c.jpg 外部软件：5 星 本地：2 星 · 保留 回填这一条');
    assert.equal(await text(d.id), 'snow-d.jpg 外部软件：3 星 · 已选中 · 颜色标签 2 本地：没有评分 · 待定 回填这一条');
    assert.equal(await text(e.id), 'snow-e.jpg 外部软件：两处评分不一致 本地：没有评分 · 待定 外部软件里有两处不一致的评分，请先在那边统一。');
    await section.getByRole('button', { name: '重新读取' }).waitFor();
    await shot(page, 'dialogs-sidecar');

    // only snow-d is safe to adopt without asking
    // the batch lists what it will change first, and says afterwards why it is not undone
    await section.getByTestId('sidecar-backfill').click();
    const preview = section.getByTestId('sidecar-preview');
    await preview.getByText(d.name).waitFor();
    assert.equal(await preview.locator('li').count(), 1);
    assert.match(await preview.locator('li').textContent(), /→ 3 星 · 保留/);
    await preview.getByTestId('sidecar-backfill-confirm').click();
    await section.getByTestId('sidecar-report').getByText('填了 1 条；0 条你自己改过，没动。', { exact: false }).waitFor();
    // what was left, and why: two to confirm one by one, and the reject that is not adopted
    const report = await section.getByTestId('sidecar-report').textContent();
    assert.match(report, /还剩 2 条没有回填，要逐条确认/);
    assert.match(report, /1 个边车只写着拒选（评分 -1）：这里不采用外部软件的拒选/);
    assert.match(report, /不进撤销历史/);
    for (const [width, height] of [[960, 680], [1440, 900]]) {
      await page.setViewportSize({ width, height });
      await shot(page, `dialogs-sidecar-report-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await line(d.id).waitFor({ state: 'detached' });
    let now = await view(harness.url, projectId);
    const photoOf = (id) => now.photos.find((p) => p.id === id);
    assert.deepEqual([photoOf(d.id).rating, photoOf(d.id).status], [3, 'keep']);
    assert.ok(now.sequence.includes(d.id));
    assert.deepEqual([photoOf(e.id).rating, photoOf(e.id).status], [0, 'undecided']);

    await line(c.id).getByRole('button', { name: '回填这一条' }).click();
    await section.getByTestId('sidecar-report').getByText('已回填 snow-c.jpg。').waitFor();
    await line(c.id).waitFor({ state: 'detached' });
    assert.deepEqual(await lines(), [e.id]);
    assert.equal(await section.getByTestId('sidecar-backfill').count(), 0);
    now = await view(harness.url, projectId);
    assert.deepEqual([photoOf(c.id).rating, photoOf(c.id).status], [5, 'keep']);

    // a sidecar that is no file (a FIFO nobody writes) stops the whole reading at once, with why
    const fifo = path.join(sapporo, 'snow-f.xmp');
    rmSync(fifo);
    execFileSync('mkfifo', [fifo]);
    await section.getByRole('button', { name: '重新读取' }).click();
    await section.getByRole('alert').getByText('旁边的 XMP 文件读不到，请检查这个文件').waitFor();
    await section.getByRole('button', { name: '重新读取' }).waitFor();
    rmSync(fifo);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('counts a larger import photo by photo and shows its photos in the grid before it ends', async (t) => {
    // originals large enough that preparing them takes seconds (made before the core started)
    const shoot = path.join(dataHome, 'large-shoot');
    const id = randomUUID();
    const created = await invoke(harness.url, 'execute_gui_command', {
      request: { commandId: id, projectId: id, expectedProjectRevision: 0, causationId: id, idempotencyKey: id, command: { type: 'CreateProject', title: '大批导入', brief: '' } },
      compact: true,
    });
    assert.equal(created.ok, true, JSON.stringify(created.error));
    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(id)}`);
    await page.getByTestId('workspace').waitFor();
    // every change of the dialog's progress line, with the photos the grid shows at that moment
    await page.evaluate(() => {
      window.seenImport = [];
      const look = () => {
        const line = document.querySelector('[data-testid="import-line"]')?.textContent ?? null;
        const tiles = document.querySelectorAll('[data-testid="grid"] [data-photo-id]').length;
        const last = window.seenImport[window.seenImport.length - 1];
        if (line !== null && (!last || last.line !== line || last.tiles !== tiles)) window.seenImport.push({ line, tiles });
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await clickBar(page, { testId: 'import-open' });
    const dialog = page.getByTestId('import-dialog');
    await answerDialog(harness.url, [shoot]);
    const started = Date.now();
    await dialog.getByTestId('import-folder').click();
    await dialog.getByText(`导入完成 · ${LARGE_IMPORT} / ${LARGE_IMPORT}`).waitFor({ timeout: 120000 });
    t.diagnostic(`${LARGE_IMPORT} photos imported in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    const seen = await page.evaluate(() => window.seenImport);
    const running = seen
      .map((x) => ({ ...x, count: x.line.match(/^正在导入 · (\d+) \/ \d+$/) }))
      .filter((x) => x.count)
      .map((x) => ({ done: Number(x.count[1]), tiles: x.tiles }));
    const between = [...new Set(running.map((r) => r.done))].filter((n) => n > 0 && n < LARGE_IMPORT);
    assert.ok(between.length >= 2, `counts seen: ${JSON.stringify(seen)}`);
    for (let i = 1; i < running.length; i++) assert.ok(running[i].done >= running[i - 1].done, JSON.stringify(running));
    assert.ok(running.some((r) => r.tiles > 0), `photos in the grid while the import ran: ${JSON.stringify(running)}`);
    await shot(page, 'dialogs-import-large');
    await dialog.getByRole('button', { name: '完成' }).click();
    assert.equal((await view(harness.url, id)).photos.length, LARGE_IMPORT);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
