// Decisions typed in a 3,000-photo project and a reload at once, against the real core
// (`halvesta-headless --serve 0`): the page says how many it is still saving, asks before it is
// left, and after the reload sends what it kept, so that every decision is in the store once. In
// the same project, past photos × events of 200,000, the history still says what each entry changed;
// decisions typed while an import of 3,000 more photos moves the revision under them are all kept;
// and a core that stops answering (SIGSTOP) is told within 5 s, on an open page, on its first load
// and after a reload during the stop (the page comes up from the shell it kept), its typed decisions
// stored once it goes on. Two tabs of the project keep their unanswered decisions apart over a reload
// each; bursts of 160 and 320 × (X →) are stored within seconds; and a kept edit whose sending at the
// page's start gave up while its workspace was open is sent again until it is answered.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, answerDialog, hasFormalEdits, importedProject, invoke, makeCopies, serve } from './core.mjs';
import { browserMissing, clickBar, fromTheTop, keepEntries, keptEntry, launch, newPage, shot, tile, until } from './support.mjs';

const KEPT_ROUNDS = 40; // a kept edit's rounds in one sending (api/client.ts)

const PHOTOS = 3000;
const DECISIONS = 30;
const ANSWERED = 10;
/** The page's sends to its core's copy of what it keeps. */
const KEPT_COPY = /\/[0-9a-f]{64}\/kept(\?.*)?$/;

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

describe('typed decisions survive a reload', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  let projectId = null;
  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-kept-'));
    harness = await serve(dataHome);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it(`keeps ${DECISIONS} decisions typed before a reload in a ${PHOTOS}-photo project, each applied once`, { timeout: 900000 }, async (t) => {
    if (!(await hasFormalEdits(harness.url))) return t.skip('the core has no "execute_gui_command" yet');
    // tiny originals: the import's cost is the photo count, not the pixels
    const folder = path.join(dataHome, 'shoot');
    makeCopies(folder, PHOTOS, '48x32');
    const imported = await importedProject(harness.url, folder, PHOTOS);
    const seconds = imported.seconds;
    projectId = imported.id;
    t.diagnostic(`${PHOTOS} photos imported in ${seconds.toFixed(1)} s`);
    const before = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const targets = before.photos.slice(0, DECISIONS).map((p) => p.id);

    const { page, errors } = await newPage(chromium);
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.type());
      void d.accept();
    });
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    const active = (id) => page.waitForSelector(`[data-testid="grid"] [data-photo-id="${id}"].active`, { timeout: 15000 });
    await tile(page, targets[0]).click();
    await active(targets[0]);
    // The first decisions reach a running core; the rest are typed while it is stopped, so they are
    // still unanswered when the page reloads (a fast core would otherwise answer them all first).
    let saving = null;
    let releaseCopy = async () => {};
    try {
      for (let i = 0; i < DECISIONS; i++) {
        if (i === ANSWERED) harness.child.kill('SIGSTOP');
        await page.keyboard.press('x');
        if (i === ANSWERED) await page.getByTestId('saving').waitFor({ timeout: 30000 });
        if (i + 1 < DECISIONS) {
          await page.keyboard.press('ArrowRight');
          await active(targets[i + 1]);
        }
      }
      // the status bar says how many the page keeps unanswered (in its memory, sent to the core's
      // copy as it leaves; nothing changes them while the core is stopped)
      saving = await page.evaluate(() => document.querySelector('[data-testid="saving"]')?.textContent ?? null);
      t.diagnostic(`before the reload the status bar said: ${saving}`);
      await shot(page, 'kept-edits-before-reload');
      // What the page kept reaches the core's copy as it leaves; the sends of the page after it are
      // held until that is read, so the copy holds what this page kept. The held sends go on before
      // the route goes (removing a page's last route lets its held requests through by itself,
      // and a held request let through so cannot be continued again).
      const held = [];
      let holding = true;
      const copySends = (route) => (holding && route.request().method() === 'POST' ? void held.push(route) : route.continue());
      await page.route(KEPT_COPY, copySends);
      releaseCopy = async () => {
        if (!holding) return;
        holding = false;
        for (const route of held.splice(0)) await route.continue();
        await page.unroute(KEPT_COPY, copySends);
      };
      // leaving asks first; the reload comes up once the core goes on
      const reloading = page.reload({ timeout: 120000 });
      for (let n = 0; n < 100 && dialogs.length === 0; n++) await new Promise((r) => setTimeout(r, 100));
      harness.child.kill('SIGCONT');
      await reloading;
      assert.deepEqual(dialogs, ['beforeunload']);
    } finally {
      harness.child.kill('SIGCONT');
    }
    // What the page kept as it left (a send before the stop kept fewer): the last decisions typed,
    // each once, in the order typed, at least those typed while the core was stopped, and as many
    // as the status bar said.
    const name = `halvesta.edits.pending.v1.${projectId}`;
    const keptText = await keptEntry(page, name, (v) => v !== null && JSON.parse(v).edits.length >= DECISIONS - ANSWERED);
    await releaseCopy();
    const keptEdits = JSON.parse(keptText ?? '{"edits":[]}').edits;
    assert.equal(saving, `正在保存 ${keptEdits.length} 条`);
    assert.ok(keptEdits.length >= DECISIONS - ANSWERED, `${keptEdits.length} kept`);
    assert.deepEqual(keptEdits.map((e) => [e.command.type, e.command.photoIds, e.command.status]),
      targets.slice(DECISIONS - keptEdits.length).map((id) => ['SetPhotoDecision', [id], 'reject']));

    // after the reload the page sends what it kept and the count goes once all are answered
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 600000 });
    const after = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const byId = new Map(after.photos.map((p) => [p.id, p]));
    assert.deepEqual(targets.map((id) => byId.get(id).status), targets.map(() => 'reject'));
    assert.equal(after.revision, before.revision + DECISIONS);
    // one decision event per photo (the project had none before)
    const rejects = new Map();
    for (const e of after.events) if (e.kind === 'decision') rejects.set(e.photoId, (rejects.get(e.photoId) ?? 0) + 1);
    assert.deepEqual([...rejects.keys()].sort(), [...targets].sort());
    assert.ok([...rejects.values()].every((n) => n === 1), JSON.stringify([...rejects]));
    // the audit holds one decision command per photo: a repeat was answered, never applied again
    const database = path.join(dataHome, 'app.corvalen.halvesta.studio', 'Corvalen', 'projects.sqlite');
    if (existsSync('/usr/bin/sqlite3') && existsSync(database)) {
      const keys = execFileSync('/usr/bin/sqlite3', ['-readonly', database,
        `SELECT idempotency_key FROM command_events WHERE project_id='${projectId}' AND command_type='SetPhotoDecision'`]).toString().trim().split('\n');
      assert.equal(new Set(keys).size, DECISIONS);
      assert.equal(keys.length, DECISIONS);
      // each edit the page kept was applied under the ids it kept it with
      for (const e of keptEdits) assert.ok(keys.includes(e.idempotencyKey), `kept edit ${e.commandId} not in the audit`);
    }
    assert.equal(await keptEntry(page, name, (v) => v === null), null);
    assert.deepEqual(errors, []);
    await shot(page, 'kept-edits-after-reload');
    await page.close();
  });

  it('says what every history entry changed, reading only the entries in view, past photos × events of 200,000', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the test before)');
    const photos = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos;
    const send = async (command) => {
      const { revision } = await invoke(harness.url, 'get_project', { projectId, compact: true });
      const id = randomUUID();
      const reply = await invoke(harness.url, 'execute_gui_command', {
        request: { commandId: id, projectId, expectedProjectRevision: revision, causationId: id, idempotencyKey: id, command },
        compact: true,
        reply: 'changes',
      });
      assert.equal(reply.ok, true, JSON.stringify(reply.error));
      return reply.data;
    };
    // more culling, then a keep, a rating of 4 and its undo on one photo
    for (let i = 0; i < 40; i++) await send({ type: 'SetPhotoDecision', photoIds: [photos[100 + i].id], status: i % 2 ? 'keep' : 'reject' });
    const b = photos[200];
    await send({ type: 'SetPhotoDecision', photoIds: [b.id], status: 'keep' });
    const rated = await send({ type: 'SetPhotoRating', photoIds: [b.id], rating: 4 });
    await send({ type: 'UndoCommandGroup', transactionGroupId: rated.transactionGroupId });
    const now = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const edits = now.events.filter((e) => e.kind !== 'import').length;
    assert.ok(now.photos.length * edits > 200000, `${now.photos.length} × ${edits}`);
    // what a screen of entries costs to read
    const screen = now.events.filter((e) => e.kind !== 'import').slice(0, 30).map((e) => e.id);
    const t0 = Date.now();
    const read = await invoke(harness.url, 'get_project', { projectId, reply: 'eventChanges', eventIds: screen });
    t.diagnostic(`30 entries read in ${Date.now() - t0} ms (${JSON.stringify(read).length} bytes)`);

    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await clickBar(page, { testId: 'history-open' });
    const history = page.getByTestId('history-dialog');
    const entry = (kind) => history.locator(`[data-testid="history-list"] li[data-kind="${kind}"]`).first();
    await history.locator('[data-testid="history-list"] li[data-kind="undo"]', { hasText: '→' }).first().waitFor({ timeout: 30000 });
    const name = b.name.replace(/\./g, '\\.');
    assert.match(await entry('undo').textContent(), new RegExp(`撤销 · 4 星 → 无评分 · ${name}$`));
    assert.match(await entry('rating').textContent(), new RegExp(`评分 · 4 星 · ${name}$`));
    assert.match(await entry('decision').textContent(), new RegExp(`选片状态 · 保留 · ${name}$`));
    // the entries out of view are not read yet: the oldest decision names only its photo
    assert.equal(await history.locator('[data-testid="history-list"] li[data-event-id]').count(), edits);
    const oldest = history.locator('[data-testid="history-list"] li[data-kind="decision"]').last();
    const first = photos[0].name.replace(/\./g, '\\.');
    assert.match(await oldest.textContent(), new RegExp(`· 选片状态 · ${first}$`));
    await shot(page, 'kept-edits-history');
    // and says what it did once it comes into view
    await oldest.scrollIntoViewIfNeeded();
    await page.waitForFunction(
      (pattern) => {
        const decisions = document.querySelectorAll('[data-testid="history-list"] li[data-kind="decision"]');
        return new RegExp(pattern).test(decisions[decisions.length - 1]?.textContent ?? '');
      },
      `· 选片状态 · 淘汰 · ${first}$`,
      { timeout: 30000 },
    );
    assert.equal(await history.getByText('历史很长', { exact: false }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  /** The decision events of the listed photos in the store, counted per photo. */
  const decisionEvents = async (ids) => {
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const wanted = new Set(ids);
    const per = new Map();
    for (const e of view.events) if (e.kind === 'decision' && wanted.has(e.photoId)) per.set(e.photoId, (per.get(e.photoId) ?? 0) + 1);
    return { view, per };
  };
  /**
   * Types X on `count` photos of the grid from its `at`-th on: a click on the first tile in view,
   * the arrow key to the first of them (the grid follows the focus), then X and the arrow key.
   */
  const reject = async (page, order, at, count) => {
    const active = (id) => page.waitForSelector(`[data-testid="grid"] [data-photo-id="${id}"].active`, { timeout: 15000 });
    await tile(page, order[0]).click();
    await active(order[0]);
    for (let i = 1; i <= at; i++) {
      await page.keyboard.press('ArrowRight');
      await active(order[i]);
    }
    for (let i = at; i < at + count; i++) {
      await page.keyboard.press('x');
      if (i + 1 < at + count) {
        await page.keyboard.press('ArrowRight');
        await active(order[i + 1]);
      }
    }
  };

  it(`keeps ${DECISIONS} decisions typed while an import of ${PHOTOS} photos moves the revision, each stored once`, { timeout: 900000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the first test)');
    const folder = path.join(dataHome, 'second-shoot');
    makeCopies(folder, PHOTOS, '40x30');
    const before = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const order = before.photos.map((p) => p.id);
    const targets = order.slice(DECISIONS, 2 * DECISIONS);

    const { page, errors } = await newPage(chromium);
    // typed from the grid's top: the place an earlier page of this project kept is not taken up
    await fromTheTop(page, projectId);
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 60000 });
    // the import runs on in the background while the decisions are typed
    await clickBar(page, { testId: 'import-open' });
    const dialog = page.getByTestId('import-dialog');
    await answerDialog(harness.url, [folder]);
    await dialog.getByTestId('import-folder').click();
    await dialog.getByTestId('import-progress').waitFor({ timeout: 30000 });
    await dialog.getByRole('button', { name: '后台继续' }).click();
    await page.locator('.banner[role="status"]').waitFor({ timeout: 30000 });
    const startedAt = (await invoke(harness.url, 'get_project', { projectId, compact: true })).revision;
    await reject(page, order, DECISIONS, DECISIONS);
    // the status bar says what it saves, and never that another window changed the project
    const said = await page.getByTestId('status').textContent();
    assert.ok(!said.includes('另一窗口'), said);
    const typedAt = (await invoke(harness.url, 'get_project', { projectId, compact: true })).revision;
    t.diagnostic(`the import moved the revision by ${typedAt - startedAt} while the decisions were typed`);
    await shot(page, 'kept-edits-during-import');

    // the import's end, every decision answered, then a reload
    await page.locator('.banner[role="status"]').waitFor({ state: 'detached', timeout: 600000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
    assert.ok(!(await page.getByTestId('status').textContent()).includes('另一窗口'));
    await page.reload();
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
    const { view, per } = await decisionEvents(targets);
    assert.equal(view.photos.length, before.photos.length + PHOTOS);
    const byId = new Map(view.photos.map((p) => [p.id, p]));
    assert.deepEqual(targets.map((id) => byId.get(id).status), targets.map(() => 'reject'));
    assert.deepEqual([...per.keys()].sort(), [...targets].sort());
    assert.ok([...per.values()].every((n) => n === 1), JSON.stringify([...per]));
    assert.equal(await keptEntry(page, `halvesta.edits.pending.v1.${projectId}`, (v) => v === null), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('says that a stopped core does not answer, on an open page, on its first load and after a reload, and stores what was typed once it goes on', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the first test)');
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const order = view.photos.map((p) => p.id);
    const targets = order.slice(2 * DECISIONS, 2 * DECISIONS + 5);
    const { page } = await newPage(chromium);
    // typed from the grid's top: the place an earlier page of this project kept is not taken up
    await fromTheTop(page, projectId);
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    // the focus goes to the photo before the first target while the core runs
    await reject(page, order, 2 * DECISIONS - 1, 0);
    try {
      harness.child.kill('SIGSTOP');
      const stoppedAt = Date.now();
      await reject(page, order.slice(2 * DECISIONS - 1), 1, targets.length);
      // told (within 5 s by the page's own watch, whose timing its unit tests check on stepped
      // timers; here only that it is told, on a machine of any load)
      await page.getByTestId('core-silent').waitFor({ timeout: 60000 });
      t.diagnostic(`told ${Date.now() - stoppedAt} ms after the stop`);
      // the typed decisions are shown and kept meanwhile
      assert.equal(await page.getByTestId('saving').textContent(), `正在保存 ${targets.length} 条`);
      await shot(page, 'kept-edits-core-silent');
      harness.child.kill('SIGCONT');
      await page.getByTestId('core-silent').waitFor({ state: 'detached', timeout: 15000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 60000 });
      const { per } = await decisionEvents(targets);
      assert.deepEqual([...per.keys()].sort(), [...targets].sort());
      assert.ok([...per.values()].every((n) => n === 1), JSON.stringify([...per]));

      // a first load whose first read finds the core stopped says so too, and opens once it goes on
      let stopped = false;
      await page.route('**/invoke', async (route) => {
        if (!stopped && route.request().postData()?.includes('get_project_window')) {
          stopped = true;
          harness.child.kill('SIGSTOP');
        }
        await route.continue();
      });
      await page.reload();
      await page.getByTestId('core-silent').waitFor({ timeout: 60000 });
      assert.ok(stopped);
      harness.child.kill('SIGCONT');
      await page.getByTestId('grid').waitFor({ timeout: 60000 });
      await page.getByTestId('core-silent').waitFor({ state: 'detached', timeout: 15000 });
      await page.unroute('**/invoke');

      // a reload while the core is stopped comes up once it goes on; the decisions typed before the
      // reload are stored once each
      const more = order.slice(2 * DECISIONS + targets.length, 2 * DECISIONS + targets.length + 3);
      await reject(page, order, 2 * DECISIONS + targets.length - 1, 0);
      harness.child.kill('SIGSTOP');
      await reject(page, order.slice(2 * DECISIONS + targets.length - 1), 1, more.length);
      await page.getByText(`正在保存 ${more.length} 条`).waitFor({ timeout: 60000 });
      await shot(page, 'kept-edits-reload-core-silent');
      const reloading = page.reload({ timeout: 60000 });
      await page.waitForEvent('dialog', { timeout: 30000 }).catch(() => {});
      harness.child.kill('SIGCONT');
      await reloading;
      await page.getByTestId('grid').waitFor({ timeout: 60000 });
      await page.getByTestId('core-silent').waitFor({ state: 'detached', timeout: 15000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 60000 });
      const stored = await decisionEvents(more);
      assert.deepEqual([...stored.per.keys()].sort(), [...more].sort());
      assert.ok([...stored.per.values()].every((n) => n === 1), JSON.stringify([...stored.per]));
    } finally {
      harness.child.kill('SIGCONT');
    }
    await page.close();
  });

  // Two tabs of one project type decisions while the core is stopped and each is reloaded: each
  // tab keeps its own unanswered edits (one never replaces the other's), and every one is stored once.
  it('keeps the unanswered decisions of two tabs of one project apart over a reload each, each stored once', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the first test)');
    const order = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.map((p) => p.id);
    const tabs = [];
    for (const at of [300, 340]) {
      const tab = await newPage(chromium);
      await fromTheTop(tab.page, projectId);
      tab.page.on('dialog', (d) => void d.accept());
      await tab.page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
      await tab.page.getByTestId('grid').waitFor({ timeout: 120000 });
      await reject(tab.page, order, at - 1, 0);
      tabs.push({ ...tab, targets: order.slice(at, at + 3) });
    }
    try {
      harness.child.kill('SIGSTOP');
      for (const [i, { page }] of tabs.entries()) {
        await reject(page, order.slice(300 + 40 * i - 1), 1, 3);
        await page.getByText('正在保存 3 条').waitFor({ timeout: 30000 });
      }
      const reloads = tabs.map(({ page }) => page.reload({ timeout: 120000 }));
      await Promise.all(tabs.map(({ page }) => page.waitForEvent('dialog', { timeout: 30000 }).catch(() => {})));
      harness.child.kill('SIGCONT');
      await Promise.all(reloads);
    } finally {
      harness.child.kill('SIGCONT');
    }
    for (const { page } of tabs) {
      await page.getByTestId('grid').waitFor({ timeout: 120000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
    }
    const { per } = await decisionEvents(tabs.flatMap((tab) => tab.targets));
    assert.equal(per.size, 6, JSON.stringify([...per]));
    assert.ok([...per.values()].every((n) => n === 1), JSON.stringify([...per]));
    for (const { page, errors } of tabs) {
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  // Bursts as a photographer types them, keys faster than the core answers: every decision is
  // stored within seconds of its burst, and the status line's count is back to none.
  it('stores every decision of bursts of 160 and 320 × (X →) within seconds, the count back to none', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the first test)');
    const order = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.map((p) => p.id);
    const { page, errors } = await newPage(chromium);
    await fromTheTop(page, projectId);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 60000 });
    let at = 100;
    await reject(page, order, at, 0);
    for (const burst of [160, 320]) {
      for (let i = 0; i < burst; i++) {
        await page.keyboard.press('x');
        await page.keyboard.press('ArrowRight');
      }
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
      const { per } = await decisionEvents(order.slice(at, at + burst));
      assert.equal(per.size, burst, `${burst}: ${per.size} stored`);
      at += burst;
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The page's one sending at its start of the kept edits of a project not open then gives up (here
  // the core refuses them for a moved revision through every round), while that project's workspace,
  // opened meanwhile, left them to that sending: the workspace sends them again, and they are stored.
  it('sends a kept edit until it is answered, though the sending at the start gave up while its workspace was open', { timeout: 600000 }, async (t) => {
    if (!projectId) return t.skip('no project (see the first test)');
    const view = await invoke(harness.url, 'get_project', { projectId, compact: true });
    const targets = view.photos.slice(700, 702).map((p) => p.id);
    const edits = targets.map((id) => {
      const commandId = randomUUID();
      return { commandId, projectId, expectedProjectRevision: null, causationId: commandId, idempotencyKey: commandId, command: { type: 'SetPhotoDecision', photoIds: [id], status: 'keep' } };
    });
    // kept by a page of before (the next tab takes such entries up as its own)
    await keepEntries(harness.url, { [`halvesta.edits.pending.v1.${projectId}`]: JSON.stringify({ schemaVersion: 1, edits }) });
    const { page, errors } = await newPage(chromium);
    let opened;
    const open = new Promise((r) => (opened = r));
    let refused = 0;
    let firstAsked;
    const asked = new Promise((r) => (firstAsked = r));
    await page.route('**/invoke', async (route) => {
      const body = route.request().postData() ?? '';
      // the start's sending: every round of both edits refused for a moved revision
      if (!body.includes('"execute_gui_command"') || refused >= 2 * KEPT_ROUNDS) return route.continue();
      firstAsked();
      await open;
      refused++;
      const { request } = JSON.parse(body).args;
      const revision = view.revision;
      await route.fulfill({
        json: { resolve: { ok: false, data: null, revision, requestId: request.commandId,
          error: { code: 'REVISION_CONFLICT', currentRevision: revision, message: '项目已更新', retryable: true } } },
      });
    });
    await page.goto(`${harness.url}#/projects`);
    await asked;
    await page.evaluate((id) => (window.location.hash = `#/project/${encodeURIComponent(id)}`), projectId);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    await page.getByText('正在保存 2 条').waitFor({ timeout: 30000 });
    opened();
    await until(async () => refused, (n) => n >= 2 * KEPT_ROUNDS, 120000);
    await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 60000 });
    const { view: after, per } = await decisionEvents(targets);
    assert.deepEqual(targets.map((id) => after.photos.find((p) => p.id === id).status), ['keep', 'keep']);
    assert.ok([...per.values()].every((n) => n === 1) && per.size === 2, JSON.stringify([...per]));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
