// Benchmark of the web interface in Chromium, in two runs:
// - against the scripted core of the browser tests, a 2,000-photo project;
// - against `halvesta-headless --serve` on a real store of 10,000 photos, made by importing
//   generated small JPEGs through the import commands (skipped without the harness or ImageMagick).
// Each run measures the workspace open (navigation to first tiles), the frame times while the
// virtualised grid scrolls at 40 and at 400 pixels a frame; the real run also measures a rating key
// in the grid until its tile shows the new rating, over 100 presses, and a decision key (X, K in
// turn) until its tile shows it and until the core's answer is stored, over 50 presses.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_workspace.mjs            # ONLY=fake or ONLY=serve for one run, PHOTOS=n for a smaller store
//   PHOTOS=50000,100000 ONLY=serve node bench/web_workspace.mjs   # one --serve run per store size
// KEEP=dir keeps the --serve run's originals and data root in dir and uses them again on the next
// run (delete dir afterwards); without it they live in a temporary folder removed at the end.
// PROFILE=1 samples the page's thread during the decision keys and prints where its time went,
// and each press's figures.
// START=dir (with ONLY=serve) measures right after a start instead, on a fresh copy of each size's
// data home as the culling bench keeps it in its FIXTURES dir (dir/culling-N, project "p"): the
// harness started, the page opened at once to its first tile and one X on it to its stored answer;
// then, each on another fresh copy, "get_diagnostics", "list_projects" and the project's first
// window sent as the first command the moment it serves.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { HARNESS, answerDialog, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { FakeCore, makeProject, serveFake } from '../apps/desktop/e2e/fake-core.mjs';
import { browserMissing, distDir, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { importedProject, makeOriginals, median, ms, p95 } from './web_support.mjs';

const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const RUNS = 5;
const PRESSES = 100;
const SIZES = (process.env.PHOTOS ?? '10000').split(',').map(Number);
const DECISIONS = 50;
const ONLY = process.env.ONLY ?? '';
const KEEP = process.env.KEEP ?? '';
const PROFILE = process.env.PROFILE === '1';
const START = process.env.START ?? '';

/**
 * With PROFILE=1, the page's thread is sampled (Chromium's profiler, every 100 µs) while the
 * decision keys are pressed; answers a function that stops it and prints where the time went: the
 * functions of most own time (names as the bundle has them: build the page with
 * `npx vite build --minify false` to read them) and the time per press outside idle.
 */
async function profiled(page, presses) {
  if (!PROFILE) return async () => {};
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
  return async (label) => {
    const { profile } = await cdp.send('Profiler.stop');
    const own = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const deltas = profile.timeDeltas;
    let busy = 0;
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const dt = (deltas[i + 1] ?? 0) / 1000;
      if (f.functionName === '(idle)' || f.functionName === '(program)') return;
      busy += dt;
      const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
      own.set(name, (own.get(name) ?? 0) + dt);
    });
    const top = [...own].sort((a, b) => b[1] - a[1]).slice(0, 15);
    console.log(`${label}: the page's thread busy ${ms(busy / presses)} ms a press; most own time:`);
    for (const [name, t] of top) console.log(`  ${ms(t / presses).padStart(7)} ms  ${name}`);
    await cdp.detach();
  };
}


/** Scrolls the grid by `step` pixels in each of 120 animation frames; answers the frame durations. */
function scrollFrames(page, step) {
  return page.evaluate(
    (step) =>
      new Promise((resolve) => {
        const grid = document.querySelector('[data-testid="grid"]');
        grid.scrollTop = 0;
        const times = [];
        let last = performance.now();
        let n = 0;
        const tick = (now) => {
          times.push(now - last);
          last = now;
          grid.scrollTop = ++n * step;
          if (n < 120) requestAnimationFrame(tick);
          else resolve(times.slice(1));
        };
        requestAnimationFrame(tick);
      }),
    step,
  );
}

/**
 * Opens `address` and waits for the grid's first tile; answers the time from the navigation's
 * start to the first animation frame that has the tile (which the frame's paint follows), watched
 * in the page: a wait polled from outside sees it only at its next retry, up to half a second late.
 */
async function openToFirstTile(page, address) {
  await page.addInitScript(() => {
    window.__firstTileAt = null;
    const check = (now) => {
      if (document.querySelector('[data-testid="grid"] [data-photo-tile]')) window.__firstTileAt = now;
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  await page.goto(address);
  await page.waitForSelector('[data-testid="grid"] [data-photo-tile]', { timeout: 120000 });
  return page.waitForFunction(() => window.__firstTileAt).then((h) => h.jsonValue());
}

/** Opens the workspace RUNS times and scrolls it at both speeds; prints the figures. */
async function measureWorkspace(chromium, address, label) {
  const opens = [];
  const frames = { 40: [], 400: [] };
  for (let i = 0; i < RUNS; i++) {
    const { page } = await newPage(chromium);
    opens.push(Math.round(await openToFirstTile(page, address)));
    for (const step of [40, 400]) frames[step].push(...(await scrollFrames(page, step)));
    await page.close();
  }
  console.log(`${label}: workspace open to first tiles, median of ${RUNS}: ${median(opens)} ms (all: ${opens.join(', ')})`);
  for (const step of [40, 400])
    console.log(`${label}: grid scroll at ${step} px a frame: frame time median ${ms(median(frames[step]))} ms, p95 ${ms(p95(frames[step]))} ms`);
}

/**
 * Clicks the grid's first rendered tile and answers its photo id and locator. The id is read before
 * the click: a page that opens at its kept scroll place renders other tiles first once the click has
 * scrolled this one into view.
 */
async function clickFirstTile(page) {
  const id = await page.locator('[data-testid="grid"] [data-photo-tile]').first().getAttribute('data-photo-id');
  const tile = page.locator(`[data-testid="grid"] [data-photo-id="${id}"]`);
  await tile.click();
  return { id, tile };
}

/** Rates the first tile PRESSES times by key, each time until the tile shows the new rating and a frame was painted. */
async function measureRatingKey(chromium, address, label) {
  const { page } = await newPage(chromium);
  await page.goto(address);
  const first = page.locator('[data-testid="grid"] [data-photo-tile]').first();
  await first.waitFor({ timeout: 120000 });
  const { id } = await clickFirstTile(page);
  const times = [];
  for (let i = 0; i < PRESSES; i++) {
    const rating = String((i % 5) + 1);
    const t0 = await page.evaluate(() => performance.now());
    await page.keyboard.press(rating);
    times.push(
      await page.evaluate(
        ({ id, rating, t0 }) =>
          new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`tile ${id} did not show ${rating} within 30 s`)), 30000);
            const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => (clearTimeout(timer), resolve(performance.now() - t0))));
            const shows = () => document.querySelector(`[data-testid="grid"] [data-photo-id="${id}"]`)?.getAttribute('data-rating') === rating;
            if (shows()) return painted();
            const seen = new MutationObserver(() => {
              if (!shows()) return;
              seen.disconnect();
              painted();
            });
            seen.observe(document.querySelector('[data-testid="grid"]'), { attributes: true, subtree: true, childList: true });
          }),
        { id, rating, t0 },
      ),
    );
  }
  const reader = page.workers().length > 0 ? 'replies read in a worker' : 'replies read on the page\'s thread';
  await page.close();
  console.log(`${label}: rating key to painted tile over ${PRESSES} presses: p50 ${ms(median(times))} ms, p95 ${ms(p95(times))} ms (${reader})`);
}

/**
 * Presses `key` on the focused tile `id`, timed from its key event in the page: answers the time
 * to the first frame that shows `status` on the tile and to the core's answer stored (the status
 * bar no longer saving). Needs the page's keydown listener that sets window.__keyAt.
 */
async function timedDecision(page, id, key, status) {
  await page.evaluate(
    ({ id, status }) => {
      window.__keyAt = null;
      window.__decision = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`tile ${id} was not ${status} and stored within 30 s`)), 30000);
        let painted = null;
        const check = (now) => {
          const at = window.__keyAt;
          if (at !== null) {
            if (painted === null && document.querySelector(`[data-testid="grid"] [data-photo-id="${id}"]`)?.getAttribute('data-status') === status) painted = now - at;
            if (painted !== null && !document.querySelector('[data-testid="saving"]')) {
              clearTimeout(timer);
              return resolve([painted, performance.now() - at]);
            }
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
    },
    { id, status },
  );
  await page.keyboard.press(key);
  return page.evaluate(() => window.__decision);
}

/**
 * Presses X and K in turn on the first tile DECISIONS times, each timed from its key event in the
 * page: until the first frame that shows the decision on its tile (the animation frame callback
 * after the tile changed, which the frame's paint follows), and until the core's answer is stored
 * (the status bar no longer saving). The frames are watched from before the key is pressed, so
 * that the press's own round trips to the page (its key up, the call that would start the watch)
 * do not let a frame that showed the tile go by unseen.
 */
async function measureDecisionKey(chromium, address, label) {
  const { page } = await newPage(chromium);
  // with PROFILE=1, each decision's call as the page sends it and gets its answer back
  if (PROFILE) {
    await page.addInitScript(() => {
      const send = window.fetch.bind(window);
      window.__calls = [];
      window.fetch = (url, init) => {
        if (typeof init?.body !== 'string' || !init.body.includes('"execute_gui_command"')) return send(url, init);
        const call = { sent: performance.now() };
        window.__calls.push(call);
        return send(url, init).then((res) => ((call.back = performance.now()), res));
      };
    });
  }
  await page.goto(address);
  const first = page.locator('[data-testid="grid"] [data-photo-tile]').first();
  await first.waitFor({ timeout: 120000 });
  await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
  const { id } = await clickFirstTile(page);
  await page.evaluate(() => window.addEventListener('keydown', (e) => (window.__keyAt = e.timeStamp), true));
  const stop = await profiled(page, DECISIONS);
  const shown = [];
  const stored = [];
  const parts = [];
  for (let i = 0; i < DECISIONS; i++) {
    const [key, status] = i % 2 ? ['k', 'keep'] : ['x', 'reject'];
    const [tile, answer] = await timedDecision(page, id, key, status);
    shown.push(tile);
    stored.push(answer);
    if (PROFILE) parts.push(await page.evaluate(() => ({ key: window.__keyAt, ...window.__calls[window.__calls.length - 1] })));
  }
  await stop(label);
  if (PROFILE) {
    console.log(`${label}: each press, tile / stored (ms): ${shown.map((t, i) => `${ms(t)}/${ms(stored[i])}`).join(' ')}`);
    const sent = parts.filter((p) => p.sent > p.key && p.back);
    const part = (f) => (sent.length ? ms(median(sent.map(f))) : '-');
    console.log(`${label}: of ${sent.length} presses sent from the page's thread, medians: key to call ${part((p) => p.sent - p.key)} ms, call to answer ${part((p) => p.back - p.sent)} ms, answer to stored ${part((p) => stored[parts.indexOf(p)] - (p.back - p.key))} ms`);
  }
  await page.close();
  console.log(`${label}: decision key to the frame showing its tile, over ${DECISIONS} presses: p50 ${ms(median(shown))} ms, p95 ${ms(p95(shown))} ms`);
  console.log(`${label}: decision key to its stored answer: p50 ${ms(median(stored))} ms, p95 ${ms(p95(stored))} ms`);
}

/** One import takes at most this many originals: a larger store is imported in steps. */
const IMPORT_STEP = 10000;

/** A project of `count` generated originals, imported IMPORT_STEP at a time; answers its id and the imports' seconds. */
async function importedInSteps(url, folder, count) {
  if (count <= IMPORT_STEP) {
    makeOriginals(folder, count);
    return importedProject(url, folder, count);
  }
  const id = randomUUID();
  const created = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId: id, expectedProjectRevision: 0, causationId: id, idempotencyKey: id, command: { type: 'CreateProject', title: 'bench', brief: '' } },
    compact: true,
  });
  if (!created.ok) throw new Error(`CreateProject refused: ${created.error?.message}`);
  const t0 = Date.now();
  for (let step = 0; step * IMPORT_STEP < count; step++) {
    const part = path.join(folder, `part-${step}`);
    // small originals, each part's files told apart from the other parts' by their own frame texts
    makeOriginals(part, Math.min(IMPORT_STEP, count - step * IMPORT_STEP), '160x107', step * IMPORT_STEP);
    await answerDialog(url, [part]);
    const token = await invoke(url, 'choose_import', { projectId: id, folder: true });
    const jobId = await invoke(url, 'import_photos', { projectId: id, selectionToken: token });
    for (let i = 0; i < 7200; i++) {
      const job = await invoke(url, 'get_import_job', { jobId });
      if (job.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
  const photos = (await invoke(url, 'get_project_window', { projectId: id, limit: 1 })).photoCount;
  if (photos !== count) throw new Error(`the imports brought ${photos} of ${count} photos`);
  return { id, seconds: (Date.now() - t0) / 1000 };
}

/**
 * Through the harness as the page calls it, median of RUNS: the first window of the project (what
 * the first screen waits for), all its windows one after another, and the whole compact view.
 */
async function measureWindows(url, projectId, label) {
  const first = [];
  const all = [];
  const whole = [];
  let bytes = 0;
  for (let i = 0; i < RUNS; i++) {
    let t0 = performance.now();
    const w = await invoke(url, 'get_project_window', { projectId, offset: 0, limit: 300 });
    first.push(performance.now() - t0);
    bytes = JSON.stringify(w).length;
    for (let offset = 300; offset < Math.max(w.photoCount, w.eventCount); offset += 5000) await invoke(url, 'get_project_window', { projectId, offset, limit: 5000 });
    all.push(performance.now() - t0);
    t0 = performance.now();
    await invoke(url, 'get_project', { projectId, compact: true });
    whole.push(performance.now() - t0);
  }
  console.log(`${label}: harness first window (300 photos, ${(bytes / 1024).toFixed(0)} KiB) median ${ms(median(first))} ms; all windows ${ms(median(all))} ms; whole compact view ${ms(median(whole))} ms`);
}

/**
 * Through the harness as the page sends it, DECISIONS times: a decision on the project's last
 * photo ("execute_gui_command" compact, with its changes as the reply), X and K in turn, each on
 * the revision the one before made; the part of a decision key's stored answer that is the core's.
 */
async function measureCoreDecision(url, projectId, label) {
  const { project, photoCount } = await invoke(url, 'get_project_window', { projectId, offset: 0, limit: 1 });
  const last = (await invoke(url, 'get_project_window', { projectId, offset: photoCount - 1, limit: 1 })).photos[0];
  let revision = project.revision;
  const times = [];
  for (let i = 0; i < DECISIONS; i++) {
    const id = randomUUID();
    const command = { type: 'SetPhotoDecision', photoIds: [last.id], status: i % 2 ? 'keep' : 'reject' };
    const t0 = performance.now();
    const reply = await invoke(url, 'execute_gui_command', {
      request: { commandId: id, projectId, expectedProjectRevision: revision, causationId: id, idempotencyKey: id, command },
      compact: true,
      reply: 'changes',
    });
    times.push(performance.now() - t0);
    if (!reply.ok) throw new Error(`the decision was refused: ${reply.error?.message}`);
    revision = reply.data.revision;
  }
  console.log(`${label}: harness decision as the page sends it, over ${DECISIONS}: p50 ${ms(median(times))} ms, p95 ${ms(p95(times))} ms`);
}

async function scriptedRun(chromium) {
  const server = await serveFake(distDir, new FakeCore([makeProject('big', 'two thousand', 2000)]));
  try {
    await measureWorkspace(chromium, `${server.url}#/project/big`, 'scripted core, 2,000 photos');
  } finally {
    await server.stop();
  }
}

async function serveRun(chromium, PHOTOS) {
  if (!existsSync(HARNESS)) return console.log(`--serve run skipped: no headless harness at ${HARNESS}`);
  if (!existsSync('/usr/bin/convert')) return console.log('--serve run skipped: no ImageMagick to make originals');
  const work = KEEP ? path.resolve(KEEP, SIZES.length > 1 ? String(PHOTOS) : '') : mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-web-'));
  const kept = path.join(work, 'project.json');
  mkdirSync(work, { recursive: true });
  const harness = await serve(path.join(work, 'data'));
  try {
    const label = `--serve, ${PHOTOS.toLocaleString('en')} photos`;
    let project = KEEP && existsSync(kept) ? JSON.parse(readFileSync(kept, 'utf8')) : null;
    if (project && project.photos !== PHOTOS) throw new Error(`${work} holds a store of ${project.photos} photos, not ${PHOTOS}`);
    if (project) console.log(`${label}: the store imported before in ${work}`);
    else {
      project = { ...(await importedInSteps(harness.url, path.join(work, 'shoot'), PHOTOS)), photos: PHOTOS };
      console.log(`${label}: import of the generated originals ${project.seconds.toFixed(1)} s`);
      if (KEEP) writeFileSync(kept, JSON.stringify(project));
    }
    const address = `${harness.url}#/project/${project.id}`;
    await measureWindows(harness.url, project.id, label);
    await measureWorkspace(chromium, address, label);
    await measureRatingKey(chromium, address, label);
    await measureDecisionKey(chromium, address, label);
    await measureCoreDecision(harness.url, project.id, label);
  } finally {
    await harness.stop();
    if (!KEEP) rmSync(work, { recursive: true, force: true });
  }
}

/** A fresh copy of the data home START keeps for `photos` (the culling bench's layout). */
function startCopy(photos) {
  const from = path.join(START, `culling-${photos}`, 'app.corvalen.halvesta.studio');
  if (!existsSync(from)) throw new Error(`${START} holds no store of ${photos} photos (culling-${photos})`);
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-start-'));
  cpSync(from, path.join(home, 'app.corvalen.halvesta.studio'), { recursive: true });
  // The copy is on the disk before the start: its writing back would otherwise share the start.
  execFileSync('sync');
  return home;
}

/**
 * Right after a start, each on a fresh copy of the size's store: the page opened the moment the
 * harness serves, to its first tile, then one decision on that tile (X, or K where it is rejected
 * already) to its stored answer; then "get_diagnostics", "list_projects" and the first window as
 * the page sends them, each as the first command.
 */
async function measureAfterStart(chromium, photos) {
  const label = `after a start, ${photos.toLocaleString('en')} photos`;
  let home = startCopy(photos);
  let t0 = performance.now();
  let harness = await serve(home);
  const serving = performance.now() - t0;
  try {
    const { page } = await newPage(chromium);
    const open = await openToFirstTile(page, `${harness.url}#/project/p`);
    const { id, tile: focused } = await clickFirstTile(page);
    const [key, status] = (await focused.getAttribute('data-status')) === 'reject' ? ['k', 'keep'] : ['x', 'reject'];
    await page.evaluate(() => window.addEventListener('keydown', (e) => (window.__keyAt = e.timeStamp), true));
    const [tile, stored] = await timedDecision(page, id, key, status);
    await page.close();
    console.log(`${label}: serving ${ms(serving)} ms; page open to first tile ${ms(open)} ms; ${key.toUpperCase()} to its tile ${ms(tile)} ms, to its stored answer ${ms(stored)} ms`);
  } finally {
    await harness.stop();
    rmSync(home, { recursive: true, force: true });
  }
  // each first command on a fresh copy: one that reads no project, the project list (each project's
  // view), and the project's first window the page reads
  for (const [cmd, args] of [['get_diagnostics', {}], ['list_projects', { reply: 'summary' }], ['get_project_window', { projectId: 'p', offset: 0, limit: 300 }]]) {
    home = startCopy(photos);
    harness = await serve(home);
    try {
      t0 = performance.now();
      await invoke(harness.url, cmd, args);
      const firstMs = performance.now() - t0;
      t0 = performance.now();
      await invoke(harness.url, cmd, args);
      console.log(`${label}: "${cmd}" as the first command ${ms(firstMs)} ms, sent again at once ${ms(performance.now() - t0)} ms`);
    } finally {
      await harness.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
}

const chromium = await launch();
try {
  if (ONLY !== 'serve') await scriptedRun(chromium);
  if (ONLY !== 'fake') for (const photos of SIZES) await (START ? measureAfterStart(chromium, photos) : serveRun(chromium, photos));
} finally {
  await chromium.close();
}
console.log(`load: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
