// Decisions typed on a grid of 60 photos while the core is killed and started again (the same port,
// a token of its own, as scripts/run.sh starts it): the page keeps what is typed while the core is
// gone, goes to the next start's own address once it proves itself, on the photo the last key left
// it at, and each key acts on the photo meant; every decision is in the store once the core
// answers. A decision key with no photo in focus says so.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, hasFormalEdits, importedProject, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, keptEntry, launch, newPage, shot, tile } from './support.mjs';

const PHOTOS = 60;
const KEYS = 40;

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

describe('typing over a new start of the core', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let keepAddress;
  let harness;
  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-restart-'));
    keepAddress = path.join(dataHome, 'state', 'halvesta', 'serve-address');
    harness = await serve(dataHome, { keepAddress });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it(`lands ${KEYS} of ${KEYS} decisions on the photos meant over a kill and a start of the core`, { timeout: 600000 }, async (t) => {
    if (!(await hasFormalEdits(harness.url))) return t.skip('the core has no "execute_gui_command" yet');
    const folder = path.join(dataHome, 'shoot');
    makeCopies(folder, PHOTOS, '48x32');
    const { id: projectId } = await importedProject(harness.url, folder, PHOTOS);
    const targets = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.slice(0, KEYS).map((p) => p.id);
    const meant = targets.map((_, i) => (i % 2 === 0 ? 'reject' : 'keep'));

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    const active = (id) => page.waitForSelector(`[data-testid="grid"] [data-photo-id="${id}"].active`, { timeout: 15000 });
    await tile(page, targets[0]).click();
    await active(targets[0]);
    // the page goes once to the new start's address: a page loaded again drops what is typed while it loads
    let loads = 0;
    page.on('load', () => void loads++);
    // each key pair waits for the page to have moved on, or, typed as a photographer types (110 ms
    // apart, whatever the page is doing), only for the typing's pace
    const type = async (i, paced = false) => {
      await page.keyboard.press(meant[i] === 'reject' ? 'x' : 'k');
      if (i + 1 < KEYS) {
        await page.keyboard.press('ArrowRight');
        if (paced) await new Promise((r) => setTimeout(r, 110));
        else await active(targets[i + 1]);
      }
    };

    // 10 keys to the running core; it is killed, and 10 more are typed as the page says it has gone
    for (let i = 0; i < 10; i++) await type(i);
    const goneUrl = harness.url;
    const exited = new Promise((r) => harness.child.once('exit', r));
    harness.child.kill('SIGKILL');
    await exited;
    harness = null;
    await type(10);
    await page.locator('.core-gone').waitFor({ timeout: 15000 });
    for (let i = 11; i < 20; i++) await type(i);
    // the next start: the page goes to its own address (an origin nobody could have held while the
    // core was gone), on the photo the last key left it at, and the rest are typed there as a
    // photographer types
    harness = await serve(dataHome, { keepAddress });
    assert.notEqual(harness.url, goneUrl);
    await page.waitForURL((u) => u.href.startsWith(`${harness.url}#/project/`), { timeout: 60000 });
    assert.notEqual(new URL(harness.url).origin, new URL(goneUrl).origin);
    await active(targets[20]);
    for (let i = 20; i < KEYS; i++) await type(i, true);
    assert.equal(loads, 1, 'the page was loaded more than once');
    await active(targets[KEYS - 1]);

    // every decision reaches the store, each on the photo it was typed on
    const key = `halvesta.edits.pending.v1.${projectId}`;
    assert.equal(await keptEntry(page, key, (v) => v === null), null);
    const stored = new Map((await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.map((p) => [p.id, p.status]));
    assert.deepEqual(targets.map((id) => stored.get(id)), meant);

    // a filter that does not show the photo in focus, and back: a decision key then finds no photo
    // in focus, says so, and decides nothing
    const filter = (label) => page.locator('.filters button', { hasText: label }).click();
    await filter('待定');
    await page.waitForFunction(() => !document.querySelector('[data-testid="grid"] .active'), null, { timeout: 15000 });
    await filter('全部');
    await page.waitForFunction(() => !document.querySelector('[data-testid="grid"] .active'), null, { timeout: 15000 });
    const revision = (await invoke(harness.url, 'get_project', { projectId, compact: true })).revision;
    await page.keyboard.press('x');
    await page.getByText('没有选中的照片：请先点选一张照片或按 →').waitFor({ timeout: 15000 });
    assert.equal((await invoke(harness.url, 'get_project', { projectId, compact: true })).revision, revision);
    await shot(page, 'typing-over-restart');
    // a photo then put in focus: the line no longer says there is none
    await page.locator('[data-testid="grid"] [data-photo-id]').first().click();
    await page.getByText('没有选中的照片：请先点选一张照片或按 →').waitFor({ state: 'detached', timeout: 15000 });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
