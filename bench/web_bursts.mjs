// Bursts of decisions in Chromium against `halvesta-headless --serve`: a project of PHOTOS (1,200)
// imported through the commands, the page at its grid. BURSTS (3) bursts of BURST (160) × (X, →)
// typed at once, each until it settles (the focus on the photo after its last key, nothing left to
// save, every decision stored); then PRESSES (20) single decisions and → moves in turn, each with
// the page's main-thread time (Chromium's TaskDuration) over the 500 ms after the key. The whole
// run twice in a row (RUNS=2), each on a fresh page; the ratios asked: the third burst against the
// first, a decision's main-thread time against a move's.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_bursts.mjs          # PHOTOS=n, BURST=n, BURSTS=n, RUNS=n; HALVESTA_HEADLESS=… for another build
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HARNESS, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { browserMissing, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { importedProject, makeOriginals, median, ms } from './web_support.mjs';

const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const PHOTOS = Number(process.env.PHOTOS ?? 1200);
const BURST = Number(process.env.BURST ?? 160);
const BURSTS = Number(process.env.BURSTS ?? 3);
const RUNS = Number(process.env.RUNS ?? 2);
const PRESSES = Number(process.env.PRESSES ?? 20);
const sleep = (t) => new Promise((r) => setTimeout(r, t));

const home = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-bursts-'));
const harness = await serve(home);
const chromium = await launch();
try {
  const folder = path.join(home, 'shoot');
  makeOriginals(folder, PHOTOS, '160x107');
  const { id: projectId } = await importedProject(harness.url, folder, PHOTOS);
  const ids = (await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.map((p) => p.id);
  const statuses = async () => new Map((await invoke(harness.url, 'get_project', { projectId, compact: true })).photos.map((p) => [p.id, p.status]));
  console.log(`harness ${HARNESS}; ${PHOTOS} photos; ${BURSTS} bursts of ${BURST} × (X →), ${RUNS} runs`);
  for (let run = 1; run <= RUNS; run++) {
    const { page } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    // from the photo in focus (the place the last run left), else the first
    await sleep(1000);
    let first = ids.indexOf(await page.locator('[data-testid="grid"] .active').first().getAttribute('data-photo-id', { timeout: 5000 }).catch(() => null));
    if (first < 0) {
      first = 0;
      await page.locator(`[data-testid="grid"] [data-photo-id="${ids[0]}"]`).click();
    }
    if (first + BURSTS * BURST + 2 * PRESSES >= ids.length) throw new Error(`too few photos after ${first}: PHOTOS=${PHOTOS}`);
    await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[first]}"].active`);
    await sleep(2000);
    const settled = [];
    let at = first;
    for (let b = 0; b < BURSTS; b++) {
      const start = performance.now();
      for (let i = 0; i < BURST; i++) {
        await page.keyboard.press('x');
        await page.keyboard.press('ArrowRight');
      }
      await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[at + BURST]}"].active`, { timeout: 300000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 300000, polling: 50 });
      settled.push(performance.now() - start);
      const now = await statuses();
      const stored = ids.slice(at, at + BURST).filter((id) => now.get(id) === 'reject').length;
      if (stored !== BURST) throw new Error(`burst ${b + 1}: ${stored} of ${BURST} decisions stored`);
      at += BURST;
      await sleep(1000);
    }
    // single keys: the page's main-thread time over the 500 ms after each
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    const decision = [];
    const move = [];
    for (let i = 0; i < PRESSES; i++) {
      for (const [key, into] of [['x', decision], ['ArrowRight', move]]) {
        const before = await taskTime();
        await page.keyboard.press(key);
        await sleep(500);
        into.push((await taskTime()) - before);
      }
    }
    const line = settled.map((t) => `${(t / 1000).toFixed(2)} s`).join(' → ');
    console.log(`run ${run}: bursts settled ${line}; third ÷ first ${(settled[BURSTS - 1] / settled[0]).toFixed(2)}; main-thread time per key (median of ${PRESSES}): decision ${ms(median(decision))} ms, → ${ms(median(move))} ms (${(median(decision) / median(move)).toFixed(2)}×)`);
    await page.close();
  }
} finally {
  await chromium.close();
  await harness.stop();
  rmSync(home, { recursive: true, force: true });
}
