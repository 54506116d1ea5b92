// The interface in Chromium against a scripted core: screens, keyboard rules, the virtualised
// grid and failure sentences, none of which need the native core's own behaviour.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { FakeCore, makeProject, serveFake } from './fake-core.mjs';
import { browserMissing, clickBar, distDir, keptEntry, launch, newPage, shot, tile } from './support.mjs';

const missing = browserMissing();

describe('interface with a scripted core', { skip: missing ?? false }, () => {
  let chromium;
  const running = [];

  before(async () => {
    chromium = await launch();
  });
  after(async () => {
    for (const s of running) await s.stop();
    await chromium?.close();
  });

  async function start(projects, locale = 'zh') {
    const core = new FakeCore(projects);
    const server = await serveFake(distDir, core);
    running.push(server);
    const { page, errors } = await newPage(chromium, locale);
    return { core, page, errors, url: server.url };
  }

  const demo = () => makeProject('demo-first-walk', '第一次散步 · 演示项目', 12, { brief: '从这些冬日影像中选出 8 张照片。' });
  const revision = async (page) => Number(await page.getByTestId('workspace').getAttribute('data-revision'));
  const waitRevision = (page, r) => page.waitForSelector(`[data-testid="workspace"][data-revision="${r}"]`, { timeout: 30000 });

  // K on the first photo (in focus), then X on the next: each applied, in turn.
  const keepThenRejectNext = async (page, r0) => {
    await page.keyboard.press('k');
    await waitRevision(page, r0 + 1);
    assert.equal(await tile(page, 'ph-00001').getAttribute('data-status'), 'keep');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('x');
    await waitRevision(page, r0 + 2);
    assert.equal(await tile(page, 'ph-00002').getAttribute('data-status'), 'reject');
  };

  it('lists active and archived projects and opens one', async () => {
    const archived = makeProject('old', '旧项目', 3, { archived: true });
    const { page, errors, url } = await start([demo(), archived]);
    await page.goto(url);
    await page.getByTestId('project-card').first().waitFor();
    assert.equal(await page.getByTestId('project-card').count(), 1);
    await shot(page, 'fake-project-list');
    await page.getByRole('tab', { name: /已归档/ }).click();
    await page.locator('[data-project-id="old"]').waitFor();
    await page.getByRole('tab', { name: /进行中/ }).click();
    await page.locator('[data-project-id="demo-first-walk"]').getByRole('button', { name: '打开' }).click();
    await page.getByTestId('grid').waitFor();
    assert.match(page.url(), /#\/project\/demo-first-walk$/);
    assert.equal(await page.locator('[data-testid="grid"] [data-photo-tile]').count(), 12);
    assert.deepEqual(errors, []);
  });

  it('reads the list again when a project changed elsewhere', async () => {
    const { page, core, url } = await start([demo()]);
    await page.goto(url);
    const facts = page.locator('[data-project-id="demo-first-walk"] .facts');
    await facts.waitFor();
    assert.match(await facts.textContent(), /保留 0/);
    const p = core.projects.get('demo-first-walk');
    const id = 'elsewhere';
    core.execute({ commandId: id, projectId: p.id, expectedProjectRevision: p.revision, causationId: id, idempotencyKey: id,
      command: { type: 'SetPhotoDecision', photoIds: ['ph-00001', 'ph-00002'], status: 'keep' } });
    await page.waitForSelector('[data-project-id="demo-first-walk"] .facts:has-text("保留 2")');
  });

  it('culls by keyboard: keep, reject, rate, undo; typing in the note field decides nothing', async () => {
    const { page, core, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    const r0 = await revision(page);

    await tile(page, 'ph-00001').click();
    await keepThenRejectNext(page, r0);

    await page.keyboard.press('4');
    await waitRevision(page, r0 + 3);
    assert.equal(await tile(page, 'ph-00002').getAttribute('data-rating'), '4');

    await page.getByTestId('note-field').click();
    await page.keyboard.type('kx4 soft light');
    assert.equal(await revision(page), r0 + 3);
    await page.getByRole('button', { name: '保存备注' }).click();
    await waitRevision(page, r0 + 4);
    assert.equal(core.projects.get('demo-first-walk').photos[1].note, 'kx4 soft light');
    await shot(page, 'fake-workspace-culled');

    await page.locator('body').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Control+z');
    await waitRevision(page, r0 + 5);
    assert.equal(core.projects.get('demo-first-walk').photos[1].note, '');
    const sent = core.calls.filter((c) => c.cmd === 'execute_gui_command').map((c) => c.args.request.command.type);
    assert.deepEqual(sent, ['SetPhotoDecision', 'SetPhotoDecision', 'SetPhotoRating', 'SetPhotoNote', 'UndoCommandGroup']);
  });

  it('takes the culling keys while an export is written, its progress shown aside', async () => {
    const { page, core, url } = await start([demo()]);
    let release;
    core.holdExport = new Promise((r) => {
      release = r;
    });
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    const r0 = await revision(page);
    await tile(page, 'ph-00001').click();
    await clickBar(page, { testId: 'export-open' });
    await page.getByTestId('export-start').click();
    await page.getByTestId('export-progress').getByText('已写入 1.0 MB，共约 400.0 MB').waitFor();
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    await keepThenRejectNext(page, r0);
    release();
    await page.getByTestId('export-result').getByText('/fake/out/corvalen-demo-first-walk.json').waitFor();
  });

  // The export's line stays until it is read: another dialog of the bar opened and closed while it
  // writes leaves it there with its stop, then it says where the file went; and while that line
  // shows, 导出项目 opens a new export's dialog at once.
  it('keeps the export’s line beside another dialog, and opens a new export over the ended one’s line', async () => {
    const { page, core, url, errors } = await start([demo()]);
    let release;
    core.holdExport = new Promise((r) => {
      release = r;
    });
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    await clickBar(page, { testId: 'export-open' });
    await page.getByTestId('export-start').click();
    const line = page.locator('.export-running[data-testid="export-dialog"]');
    await line.getByTestId('export-progress').waitFor();
    await clickBar(page, { testId: 'history-open' });
    await page.getByTestId('history-dialog').waitFor();
    assert.equal(await line.getByTestId('export-stop').isVisible(), true, 'the stop stays while another dialog shows');
    assert.equal(await line.getByTestId('export-progress').isVisible(), true);
    await page.keyboard.press('Escape');
    await page.getByTestId('history-dialog').waitFor({ state: 'detached' });
    assert.equal(await line.getByTestId('export-stop').isVisible(), true, 'the stop is there once the other dialog closed');
    // it ends while another dialog shows: the line then says where the file went
    await clickBar(page, { testId: 'history-open' });
    await page.getByTestId('history-dialog').waitFor();
    release();
    await line.getByTestId('export-result').getByText('/fake/out/corvalen-demo-first-walk.json').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('history-dialog').waitFor({ state: 'detached' });
    assert.equal(await line.getByTestId('export-result').isVisible(), true);
    // 导出项目 with the ended export's line showing: a new dialog, and a new export from it
    await clickBar(page, { testId: 'export-open' });
    const dialog = page.locator('[role="dialog"][data-testid="export-dialog"]');
    await dialog.waitFor();
    assert.equal(await line.count(), 0);
    await dialog.getByLabel('CSV 照片清单').check();
    await dialog.getByTestId('export-start').click();
    await line.getByTestId('export-result').getByText('/fake/out/corvalen-demo-first-walk.csv').waitFor();
    assert.equal(core.calls.filter((c) => c.cmd === 'export_project').length, 2);
    assert.deepEqual(errors, []);
  });

  // Once an export has ended, what it did is told on its line aside and the dialog does not come
  // back over the grid: 40 × (X →) typed then all land on the photos meant, whether the export's
  // progress came first (keys typed while it wrote, or none) or it ended before telling any.
  for (const { name, hold, during } of [
    { name: 'a long export the keys were typed during', hold: true, during: 3 },
    { name: 'a long export nothing was typed during', hold: true, during: 0 },
    { name: 'a short export that told no progress', hold: false, during: 0 },
  ]) {
    it(`gives every key after ${name} to the workspace`, async () => {
      const { page, core, url, errors } = await start([makeProject('p', 'ninety', 90)]);
      let release = () => {};
      if (hold) core.holdExport = new Promise((r) => (release = r));
      await page.goto(url + '#/project/p');
      await page.getByTestId('grid').waitFor();
      const r0 = await revision(page);
      await tile(page, 'ph-00001').click();
      await clickBar(page, { testId: 'export-open' });
      // the dialog that takes the keys shows it has them
      const dialog = page.locator('[role="dialog"][data-testid="export-dialog"]');
      await dialog.waitFor();
      assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement) && el.matches(':focus-within')), 'the open dialog has the keyboard');
      assert.notEqual(await dialog.evaluate((el) => getComputedStyle(el).borderTopColor), await page.locator('.ws-bar').evaluate((el) => getComputedStyle(el).borderBottomColor));
      await page.getByTestId('export-start').click();
      if (hold) {
        await page.getByTestId('export-progress').waitFor();
        for (let i = 0; i < during; i++) {
          await page.keyboard.press('x');
          await page.keyboard.press('ArrowRight');
        }
        release();
      }
      await page.getByTestId('export-result').getByText('/fake/out/corvalen-p.json').waitFor();
      assert.equal(await page.locator('[role="dialog"]').count(), 0, 'no dialog over the grid once the export ended');
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('x');
        await page.keyboard.press('ArrowRight');
      }
      const decided = during + 40;
      await waitRevision(page, r0 + decided);
      const statuses = core.projects.get('p').photos.map((ph) => ph.status);
      assert.deepEqual(statuses.slice(0, decided + 2), [...Array(decided).fill('reject'), 'undecided', 'undecided']);
      assert.equal(await tile(page, `ph-${String(decided + 1).padStart(5, '0')}`).getAttribute('tabindex'), '0', 'the focus is on the photo after the last decided');
      // the line's own button puts it away
      await page.getByTestId('export-done').click();
      await page.getByTestId('export-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
    });
  }

  it('gives the keyboard to the large view opened with Space, and back to the grid when it closes', async () => {
    const { page, core, url, errors } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    // key hints in the platform's notation: Ctrl here, never ⌘
    assert.match(await page.locator('.palette-open').textContent(), /Ctrl\+K/);
    assert.doesNotMatch(await page.locator('.ws-bar').textContent(), /⌘/);
    const r0 = await revision(page);
    const photos = core.projects.get('demo-first-walk').photos;
    await tile(page, photos[0].id).click();
    await page.keyboard.press(' ');
    const large = page.getByTestId('large-view');
    const showing = (i) => large.getByRole('heading', { name: new RegExp(`· ${photos[i].name}$`) }).waitFor();
    await showing(0);
    assert.ok(await large.evaluate((el) => el.contains(document.activeElement)), 'the large view has the focus');

    // no click: the arrows step, K and X decide the photo shown
    await page.keyboard.press('ArrowRight');
    await showing(1);
    await page.keyboard.press('k');
    await waitRevision(page, r0 + 1);
    await page.keyboard.press('ArrowRight');
    await showing(2);
    await page.keyboard.press('x');
    await waitRevision(page, r0 + 2);
    await page.keyboard.press('ArrowLeft');
    await showing(1);
    const status = () => core.projects.get('demo-first-walk').photos.slice(0, 3).map((p) => p.status);
    assert.deepEqual(status(), ['undecided', 'keep', 'reject']);

    // Escape closes it and the grid has the keyboard again
    await page.keyboard.press('Escape');
    await large.waitFor({ state: 'detached' });
    assert.ok(await page.evaluate(() => document.activeElement?.closest('[data-testid="grid"]') !== null), 'the focus went back to the grid');
    await page.keyboard.press('u');
    await waitRevision(page, r0 + 3);
    assert.deepEqual(status(), ['undecided', 'undecided', 'reject']);
    assert.deepEqual(errors, []);
  });

  // The window may end right after the page has seen the last key and sent its edits, before the
  // page draws again: the photo in focus is kept as the key leaves it, not once it is drawn. The
  // page keeps its entries in memory and sends what changed as it leaves: a leaving right after each
  // key, in the same task, must carry the place that key left.
  it('keeps the photo in focus in the page storage as each key moves it, before it is drawn', async () => {
    const { page, url } = await start([makeProject('p', 'ten', 10)]);
    await page.goto(url + '#/project/p');
    await page.getByTestId('grid').waitFor();
    await tile(page, 'ph-00001').click();
    // the core's copy holds the first place: a leaving that carries no place leaves that one
    await keptEntry(page, 'halvesta.place.p', (v) => v !== null && JSON.parse(v).activeId === 'ph-00001');
    const kept = await page.evaluate(() => {
      const key = (k) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      const sent = [];
      const own = window.fetch;
      window.fetch = (url, init) => {
        // the tab's own place, under the tab's name in the copy
        if (String(url).endsWith('/kept') && init?.method === 'POST')
          sent.push(Object.entries(JSON.parse(init.body).entries).find(([name]) => name.endsWith('/halvesta.place.p'))?.[1]);
        return own(url, init);
      };
      const seen = [];
      // each leaving in the same task as its key, before any frame
      for (const k of ['x', 'ArrowRight', 'x', 'ArrowRight', 'ArrowRight', 'ArrowLeft']) {
        key(k);
        const before = sent.length;
        window.dispatchEvent(new Event('pagehide'));
        const place = sent.length > before ? sent[sent.length - 1] : undefined;
        seen.push(place ? JSON.parse(place).activeId : 'ph-00001');
      }
      window.fetch = own;
      return seen;
    });
    assert.deepEqual(kept, ['ph-00001', 'ph-00002', 'ph-00002', 'ph-00003', 'ph-00004', 'ph-00003']);
  });

  it('passes the focus on when a decided photo leaves a filtered view', async () => {
    const { page, core, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByRole('button', { name: /^待定/ }).click();
    await tile(page, 'ph-00001').click();
    const r0 = await revision(page);
    await page.keyboard.press('k');
    await waitRevision(page, r0 + 1);
    await page.keyboard.press('x');
    await waitRevision(page, r0 + 2);
    const statuses = core.projects.get('demo-first-walk').photos.slice(0, 3).map((p) => p.status);
    assert.deepEqual(statuses, ['keep', 'reject', 'undecided']);
    assert.equal(await page.locator('[data-testid="grid"] [data-photo-tile]').count(), 10);
    assert.equal(await page.locator('[data-testid="grid"] .tile.active').getAttribute('data-photo-id'), 'ph-00003');
  });

  it('reorders the sequence with the arrow keys and keeps the selection rules', async () => {
    const p = demo();
    for (const ph of p.photos.slice(0, 3)) ph.status = 'keep';
    p.sequence = ['ph-00001', 'ph-00002', 'ph-00003'];
    const { page, core, url } = await start([p]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    await tile(page, 'ph-00005').click();
    await page.keyboard.press('s');
    await page.getByTestId('sequence').waitFor();
    assert.equal(await page.locator('.tile.selected').count(), 0, 'switching to the sequence clears the selection');
    await tile(page, 'ph-00001').click();
    const r0 = await revision(page);
    await page.keyboard.press('ArrowDown');
    await waitRevision(page, r0 + 1);
    assert.deepEqual(core.projects.get('demo-first-walk').sequence, ['ph-00002', 'ph-00001', 'ph-00003']);
    await shot(page, 'fake-sequence');
  });

  it('draws each move in the sequence as its key is handled, and stores the moves in the order typed', async () => {
    const p = makeProject('p', 'moves', 12);
    for (const ph of p.photos.slice(0, 6)) ph.status = 'keep';
    p.sequence = p.photos.slice(0, 6).map((ph) => ph.id);
    const { page, core, url, errors } = await start([p]);
    await page.goto(url + '#/project/p');
    await page.getByTestId('grid').waitFor();
    await page.keyboard.press('s');
    await page.getByTestId('sequence').waitFor();
    await tile(page, 'ph-00002').click();
    const r0 = await revision(page);
    // no answer comes while the keys are typed: each move is drawn all the same, on the one before
    let release;
    core.holdEdits = new Promise((r) => (release = r));
    const moves = [['ArrowDown', 3], ['ArrowDown', 4], ['ArrowUp', 3], ['ArrowDown', 4], ['ArrowDown', 5], ['ArrowUp', 4]];
    const expected = [];
    let order = [...p.sequence];
    for (const [key, place] of moves) {
      await page.keyboard.press(key);
      order = order.filter((id) => id !== 'ph-00002');
      order.splice(place - 1, 0, 'ph-00002');
      expected.push(order);
      await page.locator('[data-testid="sequence"] [data-photo-id="ph-00002"] .badge.position').getByText(String(place), { exact: true }).waitFor();
      const shown = await page.locator('[data-testid="sequence"] [data-photo-tile]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-photo-id')));
      assert.deepEqual(shown, order, `the order drawn after ${key} to place ${place}`);
    }
    assert.equal(await revision(page), r0, 'nothing was answered while the moves were typed');
    release();
    await waitRevision(page, r0 + moves.length);
    core.holdEdits = null;
    const sent = core.calls.filter((c) => c.cmd === 'execute_gui_command').map((c) => c.args.request.command).filter((c) => c.type === 'ReorderSequence');
    assert.deepEqual(sent.map((c) => c.orderedPhotoIds), expected);
    assert.deepEqual(core.projects.get('p').sequence, order);
    assert.deepEqual(errors, []);
  });

  it('keeps a 2,000-photo grid virtualised while it scrolls to the end', async () => {
    const { page, url } = await start([makeProject('big', '两千张', 2000)]);
    await page.goto(url + '#/project/big');
    await page.getByTestId('grid').waitFor();
    const rendered = await page.locator('[data-testid="grid"] [data-photo-tile]').count();
    assert.ok(rendered > 10 && rendered < 200, `rendered ${rendered} tiles`);
    await page.getByTestId('grid').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await tile(page, 'ph-02000').waitFor({ timeout: 30000 });
    assert.ok((await page.locator('[data-testid="grid"] [data-photo-tile]').count()) < 200);
    await page.keyboard.press('Control+a');
    await page.waitForSelector('text=已选 2000 张');
    // more than a command takes: the limit is said once, in the inspector, before any key is pressed;
    // the count beside the tally says it only while the inspector is closed
    assert.equal(await page.getByTestId('selection-count').textContent(), '已选 2000 张');
    assert.equal(await page.getByText('一次命令最多处理 1000 张，请缩小选区').count(), 1);
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette').locator('input').fill('显示/隐藏照片详情');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="selection-count"]:has-text("已选 2000 张 · 一次命令最多处理 1000 张，请缩小选区")');
    assert.equal(await page.getByText('一次命令最多处理 1000 张，请缩小选区').count(), 1);
    await shot(page, 'fake-grid-2000');
  });

  it('reads the replies in a worker of its own bundle once a large project is open, and edits go on through it', async () => {
    const { page, core, errors, url } = await start([makeProject('big', '两千张', 2000)]);
    const started = page.waitForEvent('worker', { timeout: 30000 });
    await page.goto(url + '#/project/big');
    await page.getByTestId('grid').waitFor();
    const reader = await started;
    const script = await page.evaluate(() => document.querySelector('script[type="module"]').src);
    // the bundle, under a query of its own that no cache holds
    assert.match(reader.url(), /\?reader=[0-9a-f]{16}$/);
    assert.equal(reader.url().replace(/\?reader=[0-9a-f]{16}$/, ''), script);
    assert.deepEqual(await reader.evaluate(() => [self.name, typeof document]), ['halvesta-replies', 'undefined']);
    await page.waitForFunction(() => new Promise((resolve) => requestIdleCallback(() => resolve(true))));
    await tile(page, 'ph-00002').click();
    const r0 = await revision(page);
    await page.keyboard.press('4');
    await waitRevision(page, r0 + 1);
    assert.equal(await tile(page, 'ph-00002').getAttribute('data-rating'), '4');
    assert.equal(core.projects.get('big').photos[1].rating, 4);
    assert.equal(page.workers().length, 1);
    assert.deepEqual(errors, []);
  });

  it('gives the tiles mounted during a scroll their images once the scroll rests, and keeps those shown', async () => {
    const { page, url } = await start([makeProject('big', '两千张', 2000)]);
    await page.goto(url + '#/project/big');
    await page.waitForSelector('[data-testid="grid"] [data-photo-id="ph-00001"] img');
    // scroll a frame at a time, and count the tiles with and without an image in the last frame
    const during = await page.getByTestId('grid').evaluate(
      (grid) =>
        new Promise((resolve) => {
          let n = 0;
          const tick = () => {
            grid.scrollTop = ++n * 300;
            if (n < 12) return requestAnimationFrame(tick);
            requestAnimationFrame(() =>
              resolve({
                bare: grid.querySelectorAll('[data-photo-tile]:not(:has(img))').length,
                first: grid.querySelector('[data-photo-id="ph-00001"] img') !== null,
              }),
            );
          };
          requestAnimationFrame(tick);
        }),
    );
    assert.ok(during.bare > 0, 'tiles mounted while scrolling wait for their images');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] [data-photo-tile]:not(:has(img))').length === 0, null, { timeout: 30000 });
    // a tile that showed its image keeps it when the grid scrolls again
    await page.getByTestId('grid').evaluate((grid) => (grid.scrollTop = 0));
    await page.waitForSelector('[data-testid="grid"] [data-photo-id="ph-00001"] img', { timeout: 30000 });
    await page.getByTestId('grid').evaluate((grid) => (grid.scrollTop = 40));
    assert.equal(await page.locator('[data-testid="grid"] [data-photo-id="ph-00001"] img').count(), 1);
  });

  it('shows the fixed sentence for a coded failure and the fallback for a technical one', async () => {
    const { page, core, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    await tile(page, 'ph-00003').click();
    core.failNext = { cmd: 'execute_gui_command', error: { code: 'DATABASE', message: '本地数据库操作失败：database is locked', retriable: true } };
    await page.keyboard.press('k');
    await page.waitForSelector('[data-testid="status"]:has-text("无法保存更改，请重试。")');
    core.failNext = { cmd: 'execute_gui_command', error: { code: 'INVALID_INPUT', message: 'FOREIGN KEY constraint failed', retriable: false } };
    await page.keyboard.press('k');
    await page.waitForSelector('[data-testid="status"]:has-text("操作未完成，请重试。")');
    await shot(page, 'fake-failure');
  });

  it('shows a rating or decision on its tile before the core answers, and takes it back when the edit fails', async () => {
    const { page, core, errors, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    const r0 = await revision(page);
    await tile(page, 'ph-00004').click();
    let release;
    core.holdEdits = new Promise((r) => (release = r));
    await page.keyboard.press('3');
    await page.waitForSelector('[data-testid="grid"] [data-photo-id="ph-00004"][data-rating="3"]', { timeout: 30000 });
    await page.keyboard.press('x');
    await page.waitForSelector('[data-testid="grid"] [data-photo-id="ph-00004"][data-status="reject"]', { timeout: 30000 });
    // nothing has reached the core yet: the view is the one opened
    assert.equal(core.calls.filter((c) => c.cmd === 'execute_gui_command').length, 0);
    assert.equal(await revision(page), r0);
    // the rating is taken, the decision fails: the tile keeps the rating and shows the status it had
    core.holdEdits = null;
    const failing = core.handle.bind(core);
    let seen = 0;
    core.handle = (cmd, args) => {
      if (cmd === 'execute_gui_command' && ++seen === 2) {
        core.handle = failing;
        throw { code: 'DATABASE', message: '本地数据库操作失败：database is locked', retriable: true };
      }
      return failing(cmd, args);
    };
    release();
    await page.waitForSelector('[data-testid="status"]:has-text("无法保存更改，请重试。")');
    await page.waitForSelector('[data-testid="grid"] [data-photo-id="ph-00004"][data-status="undecided"]', { timeout: 30000 });
    assert.equal(await tile(page, 'ph-00004').getAttribute('data-rating'), '3');
    assert.equal(await revision(page), r0 + 1);
    assert.equal(core.projects.get('demo-first-walk').photos[3].status, 'undecided');
    assert.deepEqual(errors, []);
  });

  it('keeps a dialog open with what was typed, and says why, when its edit fails', async () => {
    const { page, core, errors, url } = await start([demo()]);
    const locked = { cmd: 'execute_gui_command', error: { code: 'DATABASE', message: '本地数据库操作失败：database is locked', retriable: true } };
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    await clickBar(page, { testId: 'versions-open' });
    const versions = page.getByTestId('versions-dialog');
    await versions.getByTestId('version-name').fill('初选');
    core.failNext = locked;
    await versions.getByRole('button', { name: '保存当前版本' }).click();
    await versions.getByRole('alert').getByText('无法保存更改，请重试。').waitFor();
    assert.equal(await versions.getByTestId('version-name').inputValue(), '初选');
    await page.keyboard.press('Escape');
    await versions.waitFor({ state: 'detached' });

    await tile(page, 'ph-00002').click();
    await page.keyboard.press('c');
    const compare = page.getByTestId('compare-dialog');
    await compare.getByPlaceholder('比较备注（可选）').fill('sharper eyes');
    core.failNext = locked;
    await compare.getByRole('button', { name: '偏好左张' }).click();
    await compare.getByRole('alert').getByText('无法保存更改，请重试。').waitFor();
    assert.equal(await compare.getByPlaceholder('比较备注（可选）').inputValue(), 'sharper eyes');
    assert.deepEqual(errors, []);
  });

  it('compares two photos with synchronised zoom and records the preference', async () => {
    const { page, core, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await tile(page, 'ph-00002').click();
    await page.keyboard.press('c');
    await page.getByTestId('compare-dialog').waitFor();
    const plus = page.getByTestId('compare-dialog').getByRole('button', { name: '+' });
    for (let i = 0; i < 3; i++) await plus.last().click();
    assert.deepEqual(await page.getByTestId('zoom-label').allTextContents(), ['338%', '338%']);
    await page.getByLabel('同步缩放与平移').uncheck();
    await page.getByRole('button', { name: '适合屏幕' }).first().click();
    assert.deepEqual(await page.getByTestId('zoom-label').allTextContents(), ['完整构图', '338%']);
    await shot(page, 'fake-compare');
    await page.getByPlaceholder('比较备注（可选）').fill('  sharper eyes  ');
    await page.getByRole('button', { name: '偏好左张' }).click();
    await page.waitForSelector('[data-testid="status"]:has-text("比较已记录")');
    const sent = core.calls.filter((c) => c.cmd === 'execute_gui_command').map((c) => c.args.request.command);
    assert.deepEqual(sent, [{ type: 'RecordComparison', leftId: 'ph-00002', rightId: 'ph-00003', preference: 'left', reason: 'sharper eyes' }]);
  });

  // Every button of a dialog that is drawn can be hit where it is drawn: inside the window and on top.
  const hitTestable = (dialog) => dialog.locator('button').evaluateAll((els) =>
    els.filter((el) => el.offsetParent !== null).map((el) => {
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      return [el.getAttribute('aria-label') || el.textContent.trim(), inside && !!hit && (hit === el || el.contains(hit))];
    }).filter(([, ok]) => !ok));
  // The actions of a dialog, on screen without scrolling it.
  const actionsOnScreen = (dialog) => dialog.locator('.form-actions button, .modal-head button').evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return [el.textContent.trim(), r.bottom <= innerHeight && !!hit && (hit === el || el.contains(hit))];
    }).filter(([, ok]) => !ok));

  it('at 960 × 680 and 1280 × 800 shows every dialog\'s buttons where they can be pressed', async () => {
    const { page, errors, url } = await start([demo()]);
    for (const [width, height] of [[960, 680], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await page.goto(url + '#/project/demo-first-walk');
      await page.getByTestId('grid').waitFor();
      await tile(page, 'ph-00002').click();
      await shot(page, `workspace-${width}`);
      const open = async (how, testId) => {
        await how();
        const dialog = page.getByTestId(testId);
        await dialog.waitFor();
        assert.deepEqual(await actionsOnScreen(dialog), [], `${testId} at ${width}`);
        assert.deepEqual(await hitTestable(dialog), [], `${testId} at ${width}`);
        return dialog;
      };
      const compare = await open(() => page.keyboard.press('c'), 'compare-dialog');
      for (const name of ['偏好左张', '不确定', '偏好右张']) assert.ok(await compare.getByRole('button', { name, exact: true }).isVisible());
      await shot(page, `compare-${width}`);
      await page.keyboard.press('Escape');
      await open(() => clickBar(page, { testId: 'history-open' }), 'history-dialog');
      await shot(page, `history-${width}`);
      await page.keyboard.press('Escape');
      for (const [testId, dialogId] of [['versions-open', 'versions-dialog'], ['export-open', 'export-dialog'], ['import-open', 'import-dialog']]) {
        await open(() => clickBar(page, { testId }), dialogId);
        await page.keyboard.press('Escape');
        await page.getByTestId(dialogId).waitFor({ state: 'detached' });
      }
      // the dialogs reached by key or through the command palette (the export too)
      const fromPalette = (label) => async () => {
        await page.keyboard.press('Control+k');
        await page.getByTestId('command-palette').locator('input').fill(label);
        await page.keyboard.press('Enter');
      };
      for (const [how, dialogId] of [
        [() => page.keyboard.press('Control+k'), 'command-palette'], [() => page.keyboard.press('Space'), 'large-view'],
        [fromPalette('自定义快捷键'), 'shortcut-settings'], [fromPalette('编辑项目信息'), 'project-dialog'], [fromPalette('导出项目'), 'export-dialog'],
      ]) {
        await open(how, dialogId);
        await page.keyboard.press('Escape');
        await page.getByTestId(dialogId).waitFor({ state: 'detached' });
      }
    }
    assert.deepEqual(errors, []);
  });

  it('takes no decision for a selection over 1,000 photos, says why, and keeps the first 1,000 on request', async () => {
    const { page, core, errors, url } = await start([makeProject('big', '大项目', 1200)]);
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(url + '#/project/big');
    await page.getByTestId('grid').waitFor();
    const r0 = await revision(page);
    await tile(page, 'ph-00001').click();
    await page.keyboard.press('Control+a');
    const inspector = page.getByTestId('inspector');
    await inspector.getByTestId('selection-limit').getByText('一次命令最多处理 1000 张，请缩小选区').waitFor();
    for (const name of ['◇ 保留', '× 淘汰', '待定']) assert.ok(await inspector.getByRole('button', { name, exact: true }).isDisabled(), name);
    await page.keyboard.press('k');
    // the refused key adds no second copy of the sentence the inspector shows
    await page.waitForTimeout(200);
    assert.equal(core.calls.filter((c) => c.cmd === 'execute_gui_command').length, 0);
    assert.equal(await page.getByText('一次命令最多处理 1000 张').count(), 1);

    await inspector.getByTestId('keep-first').click();
    await page.waitForSelector('[data-testid="selection-count"]:has-text("1000")');
    assert.equal(await page.getByText('一次命令最多处理 1000 张').count(), 0);
    assert.ok(await inspector.getByRole('button', { name: '◇ 保留', exact: true }).isEnabled());
    await page.keyboard.press('k');
    await waitRevision(page, r0 + 1);
    const [sent] = core.calls.filter((c) => c.cmd === 'execute_gui_command').map((c) => c.args.request.command);
    assert.equal(sent.type, 'SetPhotoDecision');
    assert.equal(sent.photoIds.length, 1000);
    assert.deepEqual(sent.photoIds.slice(0, 2), ['ph-00001', 'ph-00002']);
    assert.equal(sent.photoIds.at(-1), 'ph-01000');
    assert.deepEqual(errors, []);
  });

  it('checks and rebuilds a local preview from the inspector', async () => {
    const { page, core, url } = await start([demo()]);
    core.previewOutcome = 'needs_repair';
    await page.goto(url + '#/project/demo-first-walk');
    await tile(page, 'ph-00004').click();
    await page.getByRole('button', { name: '检查这张的本地文件' }).click();
    await page.waitForSelector('text=这张的本地预览现在读不出来，可以只读原图重算。');
    await page.getByRole('button', { name: '修复本地预览' }).click();
    await page.waitForSelector('text=已按原图重新算出本地预览，下次让 AI 看这张就能送上');
    await page.waitForSelector('text=这张的本地预览现在读得出来，不用重算。');
    assert.deepEqual(core.calls.filter((c) => c.cmd === 'repair_photo_previews').map((c) => c.args), [{ projectId: 'demo-first-walk', photoIds: ['ph-00004'] }]);
    await shot(page, 'fake-preview-check');
  });

  it('opens the command palette, and refuses a rebound key that clashes', async () => {
    const { page, url } = await start([demo()]);
    await page.goto(url + '#/project/demo-first-walk');
    await page.getByTestId('grid').waitFor();
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette').waitFor();
    await page.keyboard.type('自定义');
    await page.keyboard.press('Enter');
    await page.getByTestId('shortcut-settings').waitFor();
    const rejectRow = page.locator('tr', { hasText: '淘汰选区' });
    await rejectRow.locator('.key-field').click();
    await page.keyboard.press('k');
    await page.getByRole('button', { name: '保存' }).click();
    await page.waitForSelector('text=「淘汰选区」想用 k，与「保留选区」冲突，未保存。');
    assert.equal(await keptEntry(page, 'halvesta.shortcuts.v1'), null);
    await shot(page, 'fake-shortcut-conflict');
  });

  it('follows the chosen language', async () => {
    const { page, url } = await start([demo()], 'en');
    await page.goto(url);
    await page.getByRole('button', { name: 'New project' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.getByTestId('language').selectOption('ja');
    await page.getByRole('button', { name: '新規プロジェクト' }).waitFor();
    assert.equal(await keptEntry(page, 'halvesta-locale', (v) => v === 'ja'), 'ja');
  });

  it('shows the project dialogs in the chosen language', async () => {
    const at = '2026-12-01T09:00:00+00:00';
    const ids = ['ph-00001', 'ph-00002', 'ph-00003'];
    const project = makeProject('demo-first-walk', 'First walk', 3, {
      sequence: ['ph-00002', 'ph-00001'],
      versions: [{
        id: 'v1', label: 'First pick', basedOnRevision: 3, createdAt: at, photoIds: ids,
        photos: ids.map((photoId) => ({ photoId, status: 'keep', rating: 0, note: '', bookMark: null })),
      }],
      events: [{ id: 'e1', photoId: 'ph-00001', actor: 'user', kind: 'decision', previousJson: null, nextJson: null, reason: null, contextJson: '{}', at }],
    });
    const { page, url, errors } = await start([project], 'en');
    await page.goto(`${url}#/project/demo-first-walk`);
    const han = /\p{Script=Han}/u;
    const dialogs = [
      ['import-open', 'import-dialog', 'Import photos'],
      ['versions-open', 'versions-dialog', 'Sequence versions'],
      ['history-open', 'history-dialog', 'Activity history'],
    ];
    for (const [button, id, title] of dialogs) {
      await clickBar(page, { testId: button });
      const dialog = page.getByTestId(id);
      await dialog.getByText(title, { exact: true }).waitFor();
      if (id === 'versions-dialog') {
        await dialog.getByRole('button', { name: 'First pick' }).click();
        await dialog.getByText('After restoring, 3 photos: 1 added, 0 removed, 2 moved.').waitFor();
        await dialog.getByTestId('compare-a').selectOption({ label: 'First pick' });
        await dialog.getByTestId('compare-b').selectOption({ label: 'Current sequence' });
        await dialog.getByText('0 added · 1 removed · 2 moved · 3 status/rating/note changes').waitFor();
      }
      const text = await dialog.innerText();
      assert.ok(!han.test(text), `${id} shows Chinese text in English: ${text}`);
      await shot(page, `fake-en-${id}`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    assert.deepEqual(errors, []);
  });
});
