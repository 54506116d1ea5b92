// The page's own chooser, shown where the core has no window: a folder imported, single photos
// picked, a worklist saved under a chosen name, a chooser cancelled with Escape, a folder that
// cannot be read and a typed path with ".."; the project exported in each form from the
// workspace's menu.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, harnessCopy, invoke, serve } from './core.mjs';
import { browserMissing, clickBar, launch, newPage, shot, tile } from './support.mjs';

const CONVERT = '/usr/bin/convert';
const SETPRIV = '/usr/bin/setpriv';
// Permissions hold back no root: as root the harness runs as this user, so a locked folder is one.
const NOBODY = 65534;
const asRoot = process.getuid?.() === 0;

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync(CONVERT)) return 'no ImageMagick to make originals';
  if (asRoot && !existsSync(SETPRIV)) return 'running as root without setpriv to run the harness as another user';
  return browserMissing();
}

const jpeg = (file, hue) =>
  execFileSync(CONVERT, ['-size', '320x214', `gradient:hsl(${hue},40%,60%)-hsl(${hue + 40},40%,20%)`, '-quality', '85', file]);

function chownTree(dir) {
  chownSync(dir, NOBODY, NOBODY);
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) chownTree(p);
    else chownSync(p, NOBODY, NOBODY);
  }
}

describe('the page chooser against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let home;
  let pictures;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-chooser-'));
    home = path.join(dataHome, 'home');
    pictures = path.join(home, '照片库');
    for (const dir of ['hokkaido', 'singles', '.private', 'locked']) mkdirSync(path.join(pictures, dir), { recursive: true });
    mkdirSync(path.join(home, '.config'));
    mkdirSync(path.join(home, 'exports'));
    writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_PICTURES_DIR="$HOME/照片库"\n');
    ['snow-a', 'snow-b'].forEach((n, i) => jpeg(path.join(pictures, 'hokkaido', `${n}.jpg`), i * 90));
    ['one', 'two', 'three'].forEach((n, i) => jpeg(path.join(pictures, 'singles', `${n}.jpg`), 200 + i * 40));
    writeFileSync(path.join(pictures, 'singles', 'notes.txt'), 'not a photo');
    writeFileSync(path.join(home, 'exports', 'old.csv'), 'kept');
    // That user runs a copy of the harness, with its resources, where it may read them.
    const copy = asRoot ? harnessCopy(path.join(dataHome, 'harness')) : HARNESS;
    if (asRoot) chownTree(dataHome);
    chmodSync(path.join(pictures, 'locked'), 0o000);
    harness = await serve(dataHome, {
      env: { HOME: home, XDG_CONFIG_HOME: '', HALVESTA_RESOURCE_DIR: '' },
      prefix: asRoot ? [SETPRIV, `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'] : [],
      harness: copy,
    });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) {
      chmodSync(path.join(pictures, 'locked'), 0o700);
      rmSync(dataHome, { recursive: true, force: true });
    }
  });

  it('imports a folder and single photos, saves a worklist and cancels, all through the page', async () => {
    const { page, errors } = await newPage(chromium);
    const names = async () => (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos.map((p) => p.name);
    const before = await names();
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    await page.getByTestId('import-open').click();
    const dialog = page.getByTestId('import-dialog');
    const chooser = page.getByTestId('file-chooser');
    const list = chooser.getByTestId('chooser-list');
    const listed = (expected) => page.waitForFunction(
      (want) => [...document.querySelectorAll('[data-testid="chooser-list"] button')].map((e) => `${e.dataset.kind}:${e.querySelector('.chooser-name').textContent.replace('📁 ', '')}`).join('|') === want,
      expected.join('|'), { timeout: 15000 },
    );
    const go = async (typed) => {
      await chooser.getByTestId('chooser-path').fill(typed);
      await chooser.getByRole('button', { name: '前往', exact: true }).click();
    };

    // The photo chooser starts in the pictures folder: folders first, hidden ones only on request.
    await dialog.getByRole('button', { name: '选择照片', exact: true }).click();
    await chooser.getByRole('heading', { name: '选择照片，原文件只读引用' }).waitFor();
    await listed(['folder:hokkaido', 'folder:locked', 'folder:singles']);
    assert.equal(await chooser.getByTestId('chooser-path').inputValue(), pictures);
    await chooser.getByLabel('显示隐藏项').check();
    await listed(['folder:.private', 'folder:hokkaido', 'folder:locked', 'folder:singles']);
    // A page closed with its chooser open cancels it: loaded again, it shows none, and the core
    // waits on no dialog.
    await page.reload();
    await page.getByTestId('workspace').waitFor();
    // (asked from here: a page function that answers a promise would pass at once)
    const waiting = async () => (await (await fetch(`${harness.url.replace(/[^/]*$/, '')}dialogs`)).json()).resolve.length;
    for (const until = Date.now() + 15000; (await waiting()) > 0; await new Promise((r) => setTimeout(r, 100)))
      assert.ok(Date.now() < until, 'the core still waits on the chooser of the page that closed');
    await chooser.waitFor({ state: 'detached' });
    // Escape closes the chooser and nothing under it, and the command answers cancelled.
    await page.getByTestId('import-open').click();
    await dialog.getByRole('button', { name: '选择照片', exact: true }).click();
    await chooser.getByRole('heading', { name: '选择照片，原文件只读引用' }).waitFor();
    await page.keyboard.press('Escape');
    await chooser.waitFor({ state: 'detached' });
    await dialog.getByText('等待系统文件选择器…').waitFor({ state: 'detached' });
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getByTestId('import-progress').count(), 0);

    // A folder that cannot be read says so; a typed path with ".." lands on the folder it names.
    // A folder pick is headed with a folder.
    await dialog.getByTestId('import-folder').click();
    await chooser.getByRole('heading', { name: '选择文件夹，原文件只读引用' }).waitFor();
    await go(path.join(pictures, 'locked'));
    await chooser.getByTestId('chooser-error').getByText('没有权限读取这个文件夹。').waitFor();
    await go(`${pictures}/singles/../hokkaido`);
    await page.waitForFunction((want) => document.querySelector('[data-testid="chooser-path"]')?.value === want, path.join(pictures, 'hokkaido'));
    assert.equal(await chooser.getByTestId('chooser-error').count(), 0);
    // A folder dialog shows the folder's files, but only a folder can be picked.
    await listed(['file:snow-a.jpg', 'file:snow-b.jpg']);
    assert.equal(await list.getByRole('button', { name: /snow-a/ }).isDisabled(), true);
    assert.equal(await chooser.getByTestId('chooser-crumbs').locator('button').last().textContent(), 'hokkaido');
    // sizes and times in the page's language, not the browser's own form
    const facts = await list.locator('button').first().locator('.muted').allTextContents();
    assert.match(facts[0], /^\d+ KB$/);
    assert.match(facts[1], /^\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/);
    for (const [width, height] of [[960, 680], [1440, 900]]) {
      await page.setViewportSize({ width, height });
      await shot(page, `chooser-folder-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, 'chooser-folder');
    await chooser.getByRole('button', { name: '选择此文件夹', exact: true }).click();
    await dialog.getByText('导入完成 · 2 / 2').waitFor({ timeout: 30000 });

    // Single photos: into a folder by its entry, only the photos listed, two of them picked.
    await dialog.getByRole('button', { name: '选择照片', exact: true }).click();
    await list.getByRole('button', { name: /singles/ }).click();
    await listed(['file:one.jpg', 'file:three.jpg', 'file:two.jpg']);
    await list.getByRole('button', { name: /one\.jpg/ }).click();
    await list.getByRole('button', { name: /two\.jpg/ }).click();
    await chooser.getByText('已选 2 项').waitFor();
    await chooser.getByRole('button', { name: '打开', exact: true }).click();
    await chooser.waitFor({ state: 'detached' });
    await dialog.getByText('导入完成 · 2 / 2').waitFor({ timeout: 30000 });
    await dialog.getByRole('button', { name: '完成', exact: true }).click();
    const added = (await names()).filter((n) => !before.includes(n)).sort();
    assert.deepEqual(added, ['one.jpg', 'snow-a.jpg', 'snow-b.jpg', 'two.jpg']);
    const view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    for (const photo of view.photos.filter((p) => added.includes(p.name))) await tile(page, photo.id).first().waitFor({ timeout: 15000 });

    // A save: the worklist under a chosen name in a folder reached by its crumb.
    const button = (name) => page.getByRole('button', { name, exact: true });
    await clickBar(page, '出版物');
    await button('新建出版物').click();
    await page.getByTestId('publication-title').fill('Spring');
    await button('创建').click();
    await page.getByTestId('publication-editor').waitFor();
    await button('导出作品清单').click();
    await chooser.getByRole('heading', { name: '导出作品清单（选择新的文件名）' }).waitFor();
    assert.match(await chooser.getByTestId('chooser-save-name').inputValue(), /^worklist-Spring.*\.csv$/);
    await chooser.getByTestId('chooser-crumbs').getByRole('button', { name: 'home', exact: true }).click();
    await list.getByRole('button', { name: /exports/ }).click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="chooser-path"]')?.value === want, path.join(home, 'exports'));
    // A listed name is taken: the chooser says so as it is typed, and 保存 waits for another.
    await chooser.getByTestId('chooser-save-name').fill('old');
    await chooser.getByTestId('chooser-taken').getByText('“old.csv”已存在，导出不会替换已有文件。请换一个文件名。').waitFor();
    assert.equal(await chooser.getByRole('button', { name: '保存', exact: true }).isDisabled(), true);
    await chooser.getByTestId('chooser-save-name').fill('old.csv');
    await chooser.getByTestId('chooser-taken').getByText('“old.csv”已存在，导出不会替换已有文件。请换一个文件名。').waitFor();
    assert.equal(await chooser.getByRole('button', { name: '保存', exact: true }).isDisabled(), true);
    assert.equal(readFileSync(path.join(home, 'exports', 'old.csv'), 'utf8'), 'kept');
    await chooser.getByTestId('chooser-save-name').fill('春天清单.csv');
    await chooser.getByRole('button', { name: '保存', exact: true }).click();
    const receipt = page.getByTestId('worklist-export');
    await receipt.waitFor();
    const saved = path.join(home, 'exports', '春天清单.csv');
    assert.ok(existsSync(saved));
    assert.ok((await receipt.textContent()).includes(saved));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('exports the project in each form from the workspace menu, without local paths unless asked', async () => {
    const { page, errors } = await newPage(chromium);
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('workspace').waitFor();
    const chooser = page.getByTestId('file-chooser');
    const dialog = page.getByTestId('export-dialog');
    const exports = path.join(home, 'exports');
    const before = new Set(readdirSync(exports));
    // a written export steps aside for its line, which says where it went; its "完成" puts it away
    const again = async () => {
      await page.getByTestId('export-done').click();
      await dialog.waitFor({ state: 'detached' });
      await clickBar(page, { testId: 'export-open' });
    };
    await clickBar(page, { testId: 'export-open' });
    for (const [label, name] of [
      ['JSON 编辑快照', 'snapshot.json'], ['CSV 照片清单', 'list.csv'], ['HTML 接触印相', 'sheet.html'],
      ['印刷参考', 'print.html'], ['边车文件夹', null], ['共享文件夹', null],
    ]) {
      await dialog.getByLabel(label).check();
      await dialog.getByTestId('export-start').click();
      await chooser.waitFor();
      await chooser.getByTestId('chooser-path').fill(exports);
      await chooser.getByRole('button', { name: '前往', exact: true }).click();
      await page.waitForFunction((want) => document.querySelector('[data-testid="chooser-path"]')?.value === want, exports);
      if (name) {
        await chooser.getByTestId('chooser-save-name').fill(name);
        await chooser.getByRole('button', { name: '保存', exact: true }).click();
      } else {
        await chooser.getByRole('button', { name: '选择此文件夹', exact: true }).click();
      }
      await chooser.waitFor({ state: 'detached' });
      const result = dialog.getByTestId('export-result');
      await result.getByText('已导出到').waitFor({ timeout: 30000 });
      const written = (await result.locator('code').textContent()) ?? '';
      assert.equal(path.dirname(written), exports, label);
      assert.ok(existsSync(written), `${label}: ${written}`);
      if (name) assert.equal(path.basename(written), name);
      else assert.match(path.basename(written), label === '边车文件夹' ? /^halvesta-sidecar-/ : /^halvesta-shared-/);
      // the sidecar folder's receipt counts the photos' records it wrote, not bytes
      if (label === '边车文件夹') assert.match(await result.textContent(), / · \d+ 张照片的编辑记录和 manifest\.json$/);
      else assert.match(await result.textContent(), / · \d+(\.\d)? [KMG]B$/);
      await again();
    }
    // Without "包含本地文件路径" the snapshot names no place on this machine; with it, the originals.
    const strings = (v) => (v && typeof v === 'object' ? Object.values(v).flatMap(strings) : typeof v === 'string' ? [v] : []);
    const snapshot = JSON.parse(readFileSync(path.join(exports, 'snapshot.json'), 'utf8'));
    assert.equal(snapshot.includesLocalPaths, false);
    assert.deepEqual(strings(snapshot).filter((x) => x.startsWith('/') || x.includes(dataHome)), []);
    await dialog.getByLabel('JSON 编辑快照').check();
    await dialog.getByTestId('export-paths').check();
    await dialog.getByTestId('export-start').click();
    await chooser.getByTestId('chooser-path').fill(exports);
    await chooser.getByRole('button', { name: '前往', exact: true }).click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="chooser-path"]')?.value === want, exports);
    await chooser.getByTestId('chooser-save-name').fill('with-paths.json');
    await chooser.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.getByTestId('export-result').getByText('已导出到').waitFor({ timeout: 30000 });
    await again();
    const full = JSON.parse(readFileSync(path.join(exports, 'with-paths.json'), 'utf8'));
    assert.equal(full.includesLocalPaths, true);
    assert.ok(strings(full).some((x) => x.startsWith('/')));
    // Saved under the names it proposes, two files of one form: the second name is the first numbered.
    for (const proposed of ['corvalen-demo-first-walk.html', 'corvalen-demo-first-walk-2.html']) {
      await dialog.getByLabel('HTML 接触印相').check();
      await dialog.getByTestId('export-start').click();
      await chooser.getByTestId('chooser-path').fill(exports);
      await chooser.getByRole('button', { name: '前往', exact: true }).click();
      await page.waitForFunction((want) => document.querySelector('[data-testid="chooser-save-name"]')?.value === want, proposed);
      assert.equal(await chooser.getByTestId('chooser-taken').count(), 0);
      await chooser.getByRole('button', { name: '保存', exact: true }).click();
      await chooser.waitFor({ state: 'detached' });
      await dialog.getByTestId('export-result').getByText('已导出到').waitFor({ timeout: 30000 });
      assert.equal(path.basename((await dialog.getByTestId('export-result').locator('code').textContent()) ?? ''), proposed);
      await again();
    }
    // A cancelled chooser writes nothing and says so.
    await dialog.getByTestId('export-start').click();
    await chooser.waitFor();
    await chooser.getByRole('button', { name: '取消', exact: true }).click();
    await dialog.getByTestId('export-result').getByText('已取消，没有写入任何文件。').waitFor();
    assert.equal(readdirSync(exports).filter((n) => !before.has(n)).length, 9);
    await shot(page, 'export-960');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
