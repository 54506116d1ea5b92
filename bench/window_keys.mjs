// Key to screen in the window beside Chromium, on one X display of its own (Xvfb, no GPU): a project
// of PHOTOS photos (3,000) imported through the harness, then in turn
// - Chromium (headed, on the display, an application window without an address bar) with the page of
//   `halvesta-headless --serve` at the project's grid (the bench stops when the keys did not move its focus),
// - the window (build/src/app/halvesta) on the same data folder, opened at the same project,
// and in each KEYS keys (40) typed through XTest at a photographer's pace (one key each PACE ms, 1,000):
// → first, then a decision (X and K in turn) and → alternately. bench_x_keys watches the screen
// through XDamage: a key's time is until the first changed pixels, and until the last change before
// the screen is still again. Reported: medians and p95 of all keys, of the decisions and of the moves;
// and the memory of each mode's processes after the keys, and before them (the harness, Chromium's processes; the window
// with its WebKit processes): VmRSS and PSS summed, and each process's with its PSS by what is mapped
// (bench/process_memory.mjs).
// Run from the repository after a build (with the desktop targets and bench_x_keys) and `npm run build`:
//   node bench/window_keys.mjs          # PHOTOS=n, KEYS=n, PACE=ms; KEEP=dir keeps the data folder for the next run
//   FIXTURE=dir/culling-50000 PHOTOS=50000 node bench/window_keys.mjs   # a copy of a data home the culling bench
//                                       # keeps in its FIXTURES dir (project "p", no thumbnails) instead of an import
// ONLY=chromium or ONLY=window runs one of the two; SETTLE=ms is how long each is left to read the
// project before the keys (15 s).
// BURST=n types n × (X →) at once instead (bench_x_keys burst, every key in one write to the X
// server): how long each mode takes until the screen is still again, and the CPU time each of its
// processes spent meanwhile; both bursts start with no photo in focus (the window's kept place is
// dropped before it opens, as Chromium's fresh profile has none). Then, in the window, an idle close
// 2 s later (close to the process's end), and in a second start of the window the same burst with
// the close in the same write as its last key: how long the close takes and how many of the n
// decisions the store holds after it; CLOSES=n repeats that n times (1), each time checking that
// the photo in focus the page kept is the one the last → went to, and that the next start, told
// no project to open, opens the project again by itself.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { HARNESS, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { CHROMIUM, appDir, browserMissing, repoRoot } from '../apps/desktop/e2e/support.mjs';
import { importedProject, makeOriginals, median, ms, p95 } from './web_support.mjs';
import { cpuSpent, treeCpu, treeMemory } from './process_memory.mjs';

const { chromium } = createRequire(path.join(appDir, 'package.json'))('playwright-core');
const APP = process.env.HALVESTA_APP ?? path.join(repoRoot, 'build/src/app/halvesta');
const XKEYS = process.env.HALVESTA_X_KEYS ?? path.join(repoRoot, 'build/bench/bench_x_keys');
const PHOTOS = Number(process.env.PHOTOS ?? 3000);
const KEYS = Number(process.env.KEYS ?? 40);
const PACE = Number(process.env.PACE ?? 1000);
const KEEP = process.env.KEEP ?? '';
const ONLY = process.env.ONLY ?? '';
const FIXTURE = process.env.FIXTURE ?? '';
// how long each mode is left to read the project after its first tiles (15 s)
const SETTLE = Number(process.env.SETTLE ?? 15000);
const BURST = Number(process.env.BURST ?? 0);
const CLOSES = Number(process.env.CLOSES ?? 1);

const missing = browserMissing() ?? [APP, XKEYS, HARNESS, '/usr/bin/Xvfb'].filter((f) => !existsSync(f)).map((f) => `no ${f}`)[0];
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}

const keys = ['Right', ...Array.from({ length: KEYS - 1 }, (_, i) => (i % 2 === 0 ? (i % 4 === 0 ? 'x' : 'k') : 'Right'))];
const sleep = (t) => new Promise((r) => setTimeout(r, t));

/** An Xvfb display of its own; answers its name and a stop. */
async function display() {
  for (let n = 90; n < 120; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = spawn('/usr/bin/Xvfb', [`:${n}`, '-screen', '0', '1600x1100x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 100 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(50);
    if (child.exitCode === null && existsSync(`/tmp/.X11-unix/X${n}`)) return { name: `:${n}`, stop: () => child.kill('SIGTERM') };
    child.kill('SIGTERM');
  }
  throw new Error('no free X display');
}

/** Types the keys into the window of `klass` and answers one { key, first, last } a key. */
function typeKeys(DISPLAY, klass) {
  const out = execFileSync(XKEYS, [klass, String(PACE), ...keys], { env: { ...process.env, DISPLAY }, encoding: 'utf8', timeout: 600000 });
  if (process.env.VERBOSE) console.log(out);
  return out.trim().split('\n').map((l) => JSON.parse(l));
}

/** The burst typed at once into the window of `klass` (and the close right behind it); answers the bench_x_keys lines. */
function typeBurst(DISPLAY, klass, close = false) {
  const burst = Array.from({ length: BURST }, () => ['x', 'Right']).flat();
  const out = execFileSync(XKEYS, [klass, 'burst', ...burst, ...(close ? ['close'] : [])], { env: { ...process.env, DISPLAY }, encoding: 'utf8', timeout: 600000 });
  const lines = out.trim().split('\n').map((l) => JSON.parse(l));
  return { settled: lines.find((l) => 'burst' in l).settled, closeAt: lines.find((l) => l.key === 'close')?.sentAt ?? null };
}

/** The window's close, sent now: ms from the close to the process's end. */
async function closeWindow(DISPLAY, app) {
  const ended = new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
  const out = execFileSync(XKEYS, ['halvesta', '0', 'close'], { env: { ...process.env, DISPLAY }, encoding: 'utf8', timeout: 60000 });
  const sentAt = JSON.parse(out.trim().split('\n').at(-1)).sentAt;
  await ended;
  return Date.now() - sentAt;
}

/** The project's decision events and revision, read by the harness once the window has ended. */
async function decisions(dataHome, projectId) {
  const core = await serve(dataHome);
  const view = await invoke(core.url, 'get_project', { projectId, compact: true });
  await core.stop();
  return { events: view.events.filter((e) => e.kind === 'decision').length, revision: view.revision };
}

/** The photo in focus the window's page kept for the project in its storage (UTF-16 values in SQLite), or null. */
function keptFocus(dataHome, projectId) {
  const file = path.join(dataHome, 'app.corvalen.halvesta.studio/webview/localstorage/halvesta-app_localhost_0.localstorage');
  const key = `halvesta.place.${projectId}`.replaceAll("'", "''");
  const hex = execFileSync('sqlite3', [file, `SELECT hex(value) FROM ItemTable WHERE key = '${key}'`], { encoding: 'utf8' }).trim();
  return hex ? (JSON.parse(Buffer.from(hex, 'hex').toString('utf16le')).activeId ?? null) : null;
}

/** Drops the place the window's page kept for the project, so that the window opens on its first photo. */
function dropPlace(dataHome, projectId) {
  const file = path.join(dataHome, 'app.corvalen.halvesta.studio/webview/localstorage/halvesta-app_localhost_0.localstorage');
  if (!existsSync(file)) return;
  const key = `halvesta.place.${projectId}`.replaceAll("'", "''");
  execFileSync('sqlite3', [file, `DELETE FROM ItemTable WHERE key = '${key}'`]);
}

function figures(label, times, rss) {
  const of = (pick) => times.filter((t, i) => pick(keys[i]) && t.first !== null);
  const line = (name, list) => {
    const first = list.map((t) => t.first);
    const last = list.map((t) => t.last);
    return `${name} ${ms(median(first))} / p95 ${ms(p95(first))} ms (settled ${ms(median(last))} ms)`;
  };
  const unchanged = times.filter((t) => t.first === null).length;
  console.log(
    `${label}: all keys ${line('', of(() => true))}; decisions ${line('', of((k) => k !== 'Right'))}; moves ${line('', of((k) => k === 'Right'))}; ` +
      `${unchanged} keys drew nothing; memory ${rss}`,
  );
  return median(of(() => true).map((t) => t.first));
}

async function main() {
  const work = KEEP || mkdtempSync(path.join(os.tmpdir(), 'halvesta-window-keys-'));
  const dataHome = path.join(work, `data-${PHOTOS}`);
  const idFile = path.join(work, `project-${PHOTOS}`);
  if (FIXTURE && !existsSync(idFile)) {
    cpSync(FIXTURE, dataHome, { recursive: true });
    writeFileSync(idFile, 'p');
  }
  if (!existsSync(idFile)) {
    rmSync(dataHome, { recursive: true, force: true });
    const originals = path.join(work, `originals-${PHOTOS}`);
    if (!existsSync(originals)) makeOriginals(originals, PHOTOS);
    const core = await serve(dataHome);
    const { id, seconds } = await importedProject(core.url, originals, PHOTOS);
    await core.stop();
    writeFileSync(idFile, id);
    console.log(`imported ${PHOTOS} photos in ${seconds.toFixed(1)} s`);
  }
  const projectId = readFileSync(idFile, 'utf8').trim();
  const x = await display();
  const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  try {
    // Chromium against the browser mode.
    let browser = null;
    if (ONLY !== 'window') {
    const loadBefore = load();
    const core = await serve(dataHome);
    const profile = mkdtempSync(path.join(os.tmpdir(), 'halvesta-chromium-'));
    // An application window (--app: no address bar): the keys XTest types go to the page, as in the
    // window. A browser window would hand them to its address bar, which has the focus after a
    // navigation that no click followed.
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: false,
      viewport: { width: 1440, height: 960 },
      env: { ...process.env, DISPLAY: x.name },
      args: ['--no-sandbox', '--test-type', '--disable-features=Translate', '--window-position=0,0', '--window-size=1440,1050', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', `--app=${core.url}#/project/${encodeURIComponent(projectId)}`],
    });
    const page = context.pages()[0] ?? (await context.waitForEvent('page'));
    await page.locator('[data-testid="grid"] [data-photo-id]').first().waitFor({ timeout: 120000 });
    await sleep(SETTLE);
    const focusedTile = () => page.evaluate(() => document.querySelector('[data-testid="grid"] .tile.active')?.getAttribute('data-photo-id') ?? null);
    const focusBefore = await focusedTile();
    if (BURST) {
      const browserPid = Number(execFileSync('pgrep', ['-o', '-f', `user-data-dir=${profile}`], { encoding: 'utf8' }).trim());
      const cpuBefore = treeCpu(browserPid);
      const { settled } = typeBurst(x.name, 'chromium');
      console.log(`Chromium, ${PHOTOS} photos (load ${loadBefore} → ${load()}): ${BURST} × (X →) at once settled in ${ms(settled)} ms; CPU ${cpuSpent(cpuBefore, treeCpu(browserPid))}`);
      browser = settled;
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      await core.stop();
    } else {
    const harnessBefore = treeMemory(core.child.pid).text;
    const browserTimes = typeKeys(x.name, 'chromium');
    if ((await focusedTile()) === focusBefore) throw new Error('the keys typed did not reach the page in Chromium (its focus did not move)');
    const browserPid = Number(execFileSync('pgrep', ['-o', '-f', `user-data-dir=${profile}`], { encoding: 'utf8' }).trim());
    const browserRss = `harness ${treeMemory(core.child.pid).text} (before the keys: ${harnessBefore}); Chromium ${treeMemory(browserPid).text}`;
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    await core.stop();
    browser = figures(`Chromium, ${PHOTOS} photos (load ${loadBefore} → ${load()})`, browserTimes, browserRss);
    }
    }
    if (ONLY === 'chromium') return;

    // The window on the same data folder.
    const windowLoad = load();
    const cache = mkdtempSync(path.join(os.tmpdir(), 'halvesta-window-cache-'));
    const open = async (env = { HALVESTA_OPEN_FRAGMENT: `/project/${encodeURIComponent(projectId)}` }) => {
      const app = spawn(APP, [], {
        env: { ...process.env, DISPLAY: x.name, XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: cache, CORVALEN_OPENAI_API_KEY: '', ...env },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let err = '';
      app.stderr.on('data', (d) => (err += d));
      app.stderrText = () => err;
      // the window shows the project's first tiles within seconds; the rest of the project is read meanwhile
      // (the window has no tile to wait for from outside)
      await sleep(SETTLE);
      if (app.exitCode !== null) throw new Error(`the window ended: ${err.slice(-2000)}`);
      return app;
    };
    if (BURST) {
      dropPlace(dataHome, projectId);
      const first = await open();
      const cpuBefore = treeCpu(first.pid);
      const { settled } = typeBurst(x.name, 'halvesta');
      const cpu = cpuSpent(cpuBefore, treeCpu(first.pid));
      await sleep(2000);
      const idle = await closeWindow(x.name, first);
      console.log(`window, ${PHOTOS} photos (load ${windowLoad} → ${load()}): ${BURST} × (X →) at once settled in ${ms(settled)} ms (CPU ${cpu}); an idle close 2 s later ended the process in ${ms(idle)} ms`);
      if (browser) console.log(`window / Chromium, the burst: ${(settled / browser).toFixed(2)} (target 1.5)`);
      const core = await serve(dataHome);
      const order = (await invoke(core.url, 'get_project', { projectId, compact: true })).photos.map((p) => p.id);
      await core.stop();
      let kept = 0;
      for (let round = 1; round <= CLOSES; round++) {
        const before = await decisions(dataHome, projectId);
        const from = order.indexOf(keptFocus(dataHome, projectId));
        const meant = order[Math.min(order.length - 1, from + BURST)];
        const closingLoad = load();
        // the first round opens where the last window was left, told nothing; the others at the project
        const smoke = mkdtempSync(path.join(os.tmpdir(), 'halvesta-window-smoke-'));
        const second = await open({ HALVESTA_SMOKE_DIR: smoke });
        const opened = existsSync(path.join(smoke, 'calls.jsonl')) && readFileSync(path.join(smoke, 'calls.jsonl'), 'utf8').includes('"cmd":"get_project_window","ok":true');
        rmSync(smoke, { recursive: true, force: true });
        const ended = new Promise((r) => (second.exitCode !== null ? r(second.exitCode) : second.on('exit', (code, signal) => r(code ?? signal))));
        const { closeAt } = typeBurst(x.name, 'halvesta', true);
        const status = await ended;
        if (status !== 0) console.log(`window ended with status ${status}: ${second.stderrText().slice(-2000)}`);
        const closing = Date.now() - closeAt;
        const after = await decisions(dataHome, projectId);
        const focus = keptFocus(dataHome, projectId);
        const stored = after.events - before.events;
        if (stored === BURST && focus === meant && opened) kept++;
        console.log(
          `window, ${PHOTOS} photos, close ${round} of ${CLOSES} (load ${closingLoad} → ${load()}): started again, ${opened ? 'it opened the project by itself' : 'it did NOT open the project'}; ` +
            `${BURST} × (X →) with the close right behind: the process ended ${ms(closing)} ms after the close; ` +
            `${stored} of ${BURST} decisions stored (revision ${before.revision} → ${after.revision}); the focus kept ${focus === meant ? 'on the photo the last → went to' : `on ${focus}, not ${meant}, where the last → went`}`,
        );
      }
      if (CLOSES > 1) console.log(`window, ${PHOTOS} photos: ${kept} of ${CLOSES} closes right behind a burst kept every decision and the place, and opened again`);
      rmSync(cache, { recursive: true, force: true });
      return;
    }
    const app = await open();
    const windowBefore = treeMemory(app.pid).text;
    const windowTimes = typeKeys(x.name, 'halvesta');
    const windowRss = `window ${treeMemory(app.pid).text} (before the keys: ${windowBefore})`;
    app.kill('SIGTERM');
    await new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
    rmSync(cache, { recursive: true, force: true });
    const window = figures(`window, ${PHOTOS} photos (load ${windowLoad} → ${load()})`, windowTimes, windowRss);
    if (browser) console.log(`window / Chromium: ${(window / browser).toFixed(2)} (target 1.25 and 50 ms)`);
  } finally {
    x.stop();
    if (!KEEP) rmSync(work, { recursive: true, force: true });
  }
}

await main();
