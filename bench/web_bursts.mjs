// Bursts of decisions in Chromium against `halvesta-headless --serve`: a project of PHOTOS (1,200)
// imported through the commands, the page at its grid. BURSTS (3) bursts of BURST (160) × (X, →)
// typed at once, each until it settles (the focus on the photo after its last key, nothing left to
// save, every decision stored); then PAIRS (2) pairs of measured bursts, each a burst of BURST × (X,
// →) and one of BURST × → alone, each with the page's main-thread time (Chromium's TaskDuration)
// from its first key until SETTLE_MS (3,000) after it settled; a decision's time is the first
// burst's less the second's over BURST, a move's the second's over BURST. Then PRESSES (20)
// single decisions and → moves in turn, each with the main-thread time over the 500 ms after the
// key. The whole run twice in a row (RUNS=2), each on a fresh page; the ratios asked: the third
// burst against the first, a decision's main-thread time against a move's.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_bursts.mjs          # PHOTOS=n, BURST=n, BURSTS=n, PAIRS=n, RUNS=n; HALVESTA_HEADLESS=… for another build
//   PROFILE=name                       # also CPU profiles of the page over the first measured pair: name.both.cpuprofile, name.moves.cpuprofile
//   TRACE=name                         # also Chromium's timeline trace over the first measured pair: name.both.json, name.moves.json
//   SCRIPT=file.js                     # the page's script bundle served from this file (an unminified build, for the profile's names)
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const PAIRS = Number(process.env.PAIRS ?? 2);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 3000);
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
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
    const loadStart = load();
    const startedAt = new Date().toISOString().slice(11, 19);
    const { page } = await newPage(chromium);
    if (process.env.SCRIPT) await page.route(/\/assets\/index-[^/]*\.js$/, (route) => route.fulfill({ contentType: 'text/javascript', body: readFileSync(process.env.SCRIPT) }));
    await page.goto(`${harness.url}#/project/${encodeURIComponent(projectId)}`);
    await page.getByTestId('grid').waitFor({ timeout: 120000 });
    // from the photo in focus (the place the last run left), else the first
    await sleep(1000);
    let first = ids.indexOf(await page.locator('[data-testid="grid"] .active').first().getAttribute('data-photo-id', { timeout: 5000 }).catch(() => null));
    if (first < 0) {
      first = 0;
      await page.locator(`[data-testid="grid"] [data-photo-id="${ids[0]}"]`).click();
    }
    if (first + (BURSTS + 2 * PAIRS) * BURST + 2 * PRESSES >= ids.length) throw new Error(`too few photos after ${first}: PHOTOS=${PHOTOS}`);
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
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value * 1000;
    const taskTime = () => metric('TaskDuration');
    // measured bursts: (X →) then → alone, each from its first key to SETTLE_MS after it settled
    const burstTime = async (decide, profile, trace) => {
      if (trace) {
        await cdp.send('Tracing.start', {
          transferMode: 'ReturnAsStream',
          traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.stack', 'blink', 'loading', 'v8.execute'] },
        });
      }
      if (profile) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
      }
      const before = await taskTime();
      const cpuBefore = await metric('ThreadTime');
      for (let i = 0; i < BURST; i++) {
        if (decide) await page.keyboard.press('x');
        await page.keyboard.press('ArrowRight');
      }
      await page.waitForSelector(`[data-testid="grid"] [data-photo-id="${ids[at + BURST]}"].active`, { timeout: 300000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 300000, polling: 50 });
      await sleep(SETTLE_MS);
      const spent = (await taskTime()) - before;
      const cpu = (await metric('ThreadTime')) - cpuBefore;
      if (profile) writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
      if (trace) {
        const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
        await cdp.send('Tracing.end');
        const { stream } = await done;
        const parts = [];
        for (;;) {
          const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
          parts.push(chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString() : chunk.data);
          if (chunk.eof) break;
        }
        await cdp.send('IO.close', { handle: stream });
        writeFileSync(trace, parts.join(''));
      }
      if (decide) {
        const now = await statuses();
        const stored = ids.slice(at, at + BURST).filter((id) => now.get(id) === 'reject').length;
        if (stored !== BURST) throw new Error(`measured burst: ${stored} of ${BURST} decisions stored`);
      }
      at += BURST;
      return { spent, cpu };
    };
    const pairs = [];
    for (let k = 0; k < PAIRS; k++) {
      const profile = k === 0 && run === 1 ? process.env.PROFILE : undefined;
      const trace = k === 0 && run === 1 ? process.env.TRACE : undefined;
      const both = await burstTime(true, profile && `${profile}.both.cpuprofile`, trace && `${trace}.both.json`);
      const moves = await burstTime(false, profile && `${profile}.moves.cpuprofile`, trace && `${trace}.moves.json`);
      pairs.push({ both, moves });
    }
    // a decision: the (X →) burst less the → burst, over BURST; a move: the → burst over BURST
    const per = (b, m) => `decision ${ms((b - m) / BURST)} ms, → ${ms(m / BURST)} ms (${((b - m) / m).toFixed(2)}×)`;
    const pairLine = pairs
      .map(({ both, moves }) => `(X →) ${ms(both.spent)} ms, → ${ms(moves.spent)} ms: ${per(both.spent, moves.spent)}; CPU ${per(both.cpu, moves.cpu)}`)
      .join('; ');
    // single keys: the page's main-thread time over the 500 ms after each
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
    console.log(`run ${run} (${startedAt} UTC, load ${loadStart} → ${load()}): bursts' main-thread time over ${BURST}: ${pairLine}`);
    console.log(`run ${run}: bursts settled ${line}; third ÷ first ${(settled[BURSTS - 1] / settled[0]).toFixed(2)}; main-thread time per key (median of ${PRESSES}): decision ${ms(median(decision))} ms, → ${ms(median(move))} ms (${(median(decision) / median(move)).toFixed(2)}×)`);
    await page.close();
  }
} finally {
  await chromium.close();
  await harness.stop();
  rmSync(home, { recursive: true, force: true });
}
