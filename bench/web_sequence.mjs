// The sequence at a key's pace after a day, in Chromium against `halvesta-headless --serve`: a
// project of PHOTOS (1,500) generated originals imported and all kept (so all in the sequence), then
// a day's history on it (EVENTS formal commands in all, 7,300: the keeps, then ratings), a board and a photo book made
// from the sequence, and the harness started again on the same data root. On the sequence screen it
// presses a rating key MOVES times on the first photo (to the frame whose tile shows the rating),
// then ↓ and ↑ MOVES times (each to the frame whose tile shows its new place), checks the order
// stored is the one typed, and saves a version from the versions dialog (the click to the frame
// that lists it). Reported: the medians and the worst of each, and the ratio of each move to the
// rating keys' median on the same screen in the same run.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_sequence.mjs      # PHOTOS=n, EVENTS=n, MOVES=n; KEEP=dir keeps the data root for the next run
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { HARNESS, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { browserMissing, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { importedProject, makeOriginals, median, ms } from './web_support.mjs';

const missing = browserMissing() ?? (existsSync(HARNESS) ? null : `no headless harness at ${HARNESS}`) ?? (existsSync('/usr/bin/convert') ? null : 'no ImageMagick to make originals');
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const PHOTOS = Number(process.env.PHOTOS ?? 1500);
const EVENTS = Number(process.env.EVENTS ?? 7300);
const MOVES = Number(process.env.MOVES ?? 20);
const KEEP = process.env.KEEP ?? '';
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** A formal command as the page sends it, on `revision`; answers the new revision. */
async function command(url, projectId, revision, cmd) {
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId, expectedProjectRevision: revision, causationId: id, idempotencyKey: id, command: cmd },
    compact: true,
    reply: 'changes',
  });
  if (!reply.ok) throw new Error(`${cmd.type} refused: ${reply.error?.message}`);
  return reply.data.revision;
}

/** The day on a freshly imported project: every photo kept, ratings up to EVENTS events, a board and a book. */
async function makeDay(url, projectId) {
  const first = await invoke(url, 'get_project', { projectId, compact: true });
  const ids = first.photos.map((p) => p.id);
  let revision = first.revision;
  for (let i = 0; i < ids.length; i += 500) revision = await command(url, projectId, revision, { type: 'SetPhotoDecision', photoIds: ids.slice(i, i + 500), status: 'keep' });
  const events = () => invoke(url, 'get_project_window', { projectId, offset: 0, limit: 1 }).then((w) => w.eventCount);
  for (let i = Math.ceil(ids.length / 500); i < EVENTS; i++) {
    revision = await command(url, projectId, revision, { type: 'SetPhotoRating', photoIds: [ids[(i * 7) % ids.length]], rating: (i % 5) + 1 });
  }
  const boardId = randomUUID();
  const b = randomUUID();
  await invoke(url, 'canvas_execute', {
    request: { schemaVersion: 3, commandId: b, idempotencyKey: b, projectId, boardId, baseRevision: 0, operations: [{ opId: randomUUID(), action: { type: 'CreateBoard', data: { title: 'day board' } } }] },
  });
  const pub = (publicationId, baseRevision, action) => {
    const id = randomUUID();
    return invoke(url, 'pub_execute', { request: { schemaVersion: 3, commandId: id, idempotencyKey: id, projectId, publicationId, baseRevision, operations: [{ opId: randomUUID(), action }] } });
  };
  const publicationId = randomUUID();
  const created = await pub(publicationId, 0, { type: 'Create', data: { title: 'day book', pubType: 'photobook', widthMm: 210, heightMm: 297 } });
  await pub(publicationId, created.revision, { type: 'Generate', data: { photosPerPage: 4 } });
  return { commands: EVENTS, events: await events(), kept: ids.length };
}

/**
 * Resolves with [ms, frames] from the last key event to the first animation frame where `shown()`
 * holds (30 s at most): the time to that frame's callback, and how many frames began after the key
 * up to it (1: the first frame after the key shows it).
 */
function frameWhere(page, test, arg) {
  return page.evaluate(
    ({ test, arg }) =>
      new Promise((resolve, reject) => {
        const shown = new Function('arg', test);
        const timer = setTimeout(() => reject(new Error(`not shown within 30 s: ${test}`)), 30000);
        let frames = 0;
        const check = (at) => {
          if (window.__keyAt !== null && at >= window.__keyAt) frames++;
          if (window.__keyAt !== null && shown(arg)) {
            clearTimeout(timer);
            return resolve([performance.now() - window.__keyAt, frames]);
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    { test, arg },
  );
}

async function measure(chromium, url, projectId, label) {
  const { page, errors } = await newPage(chromium);
  await page.goto(`${url}#/project/${projectId}`);
  await page.locator('[data-testid="grid"] [data-photo-tile]').first().waitFor({ timeout: 120000 });
  await page.keyboard.press('s');
  const seq = page.getByTestId('sequence');
  await seq.waitFor();
  // the project read whole first (the sequence moves wait for it)
  await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
  const id = await seq.locator('[data-photo-tile]').first().getAttribute('data-photo-id');
  await seq.locator(`[data-photo-id="${id}"]`).click();
  await page.evaluate(() => window.addEventListener('keydown', (e) => (window.__keyAt = e.timeStamp), true));
  const press = async (key, test, arg) => {
    await page.evaluate(() => (window.__keyAt = null));
    const shown = frameWhere(page, test, arg);
    await page.keyboard.press(key);
    return shown;
  };
  const ratings = [];
  for (let i = 0; i < MOVES; i++) {
    const rating = String((i % 5) + 1);
    ratings.push(await press(rating, 'return document.querySelector(`[data-testid="sequence"] [data-photo-id="${arg.id}"]`)?.getAttribute("data-rating") === arg.rating', { id, rating }));
  }
  // the project's windows the page reads while the moves are typed and stored
  let windows = 0;
  page.on('request', (r) => void (r.method() === 'POST' && (r.postData() ?? '').includes('"get_project_window"') && windows++));
  const before = (await invoke(url, 'get_project', { projectId, compact: true })).sequence;
  const expected = [...before];
  const moves = [];
  for (let i = 0; i < MOVES; i++) {
    const down = i % 4 < 2 || expected.indexOf(id) === 0;
    const at = expected.indexOf(id);
    const to = down ? at + 1 : at - 1;
    expected.splice(at, 1);
    expected.splice(to, 0, id);
    const place = String(to + 1);
    moves.push(await press(down ? 'ArrowDown' : 'ArrowUp', 'return document.querySelector(`[data-testid="sequence"] [data-photo-id="${arg.id}"] .badge.position`)?.textContent === arg.place', { id, place }));
  }
  await page.waitForFunction(() => !document.querySelector('[data-testid="saving"]'), null, { timeout: 120000 });
  let stored = null;
  for (let i = 0; i < 100; i++) {
    stored = (await invoke(url, 'get_project', { projectId, compact: true })).sequence;
    if (JSON.stringify(stored) === JSON.stringify(expected)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const inOrder = JSON.stringify(stored) === JSON.stringify(expected);
  const windowsRead = windows;
  // a version saved from its dialog: the click to the frame that lists it
  await page.getByTestId('versions-open').click();
  const name = `day ${Date.now()}`;
  await page.getByTestId('version-name').fill(name);
  const saved = await page.evaluate(
    (name) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the version was not listed within 30 s')), 30000);
        const t0 = performance.now();
        document.querySelector('[data-testid="versions-dialog"] form button[type="submit"]').click();
        const check = (now) => {
          if ([...document.querySelectorAll('[data-testid="versions-dialog"] .versions button')].some((b) => b.textContent === name)) {
            clearTimeout(timer);
            return resolve(now - t0);
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    name,
  );
  await page.close();
  const times = (xs) => xs.map(([t]) => t);
  const late = (xs) => Math.max(...xs.map(([, f]) => f));
  const rate = median(times(ratings));
  const worst = Math.max(...times(moves));
  console.log(`${label}: rating key to its tile over ${MOVES}: p50 ${ms(rate)} ms, worst ${ms(Math.max(...times(ratings)))} ms, at most ${late(ratings)} frame(s) after the key`);
  console.log(
    `${label}: ↑/↓ to the new place drawn over ${MOVES}: p50 ${ms(median(times(moves)))} ms, worst ${ms(worst)} ms (p50 / rating p50 ${(median(times(moves)) / rate).toFixed(2)}, ` +
      `worst / rating p50 ${(worst / rate).toFixed(2)}; target 2), at most ${late(moves)} frame(s) after the key; stored in the order typed: ${inOrder ? 'yes' : 'NO'}; project windows read meanwhile: ${windowsRead}`,
  );
  console.log(`${label}: a version saved, click to listed: ${ms(saved)} ms (target 2 × 102 ms)`);
  if (process.env.VERBOSE) console.log(`${label}: ratings ${ratings.map(([t, f]) => `${ms(t)}/${f}`).join(' ')}; moves ${moves.map(([t, f]) => `${ms(t)}/${f}`).join(' ')}`);
  if (errors.length) console.log(`${label}: page errors: ${errors.join('; ')}`);
}

const work = KEEP ? path.resolve(KEEP) : mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-seq-'));
mkdirSync(work, { recursive: true });
const kept = path.join(work, 'project.json');
const data = path.join(work, 'data');
const chromium = await launch();
try {
  let project = KEEP && existsSync(kept) ? JSON.parse(readFileSync(kept, 'utf8')) : null;
  if (!project) {
    const harness = await serve(data);
    try {
      const folder = path.join(work, 'shoot');
      makeOriginals(folder, PHOTOS);
      const { id } = await importedProject(harness.url, folder, PHOTOS);
      project = { id, ...(await makeDay(harness.url, id)) };
      if (KEEP) writeFileSync(kept, JSON.stringify(project));
    } finally {
      await harness.stop();
    }
  }
  // the day's restart: the page meets a harness started on the day's store
  const harness = await serve(data);
  try {
    const before = load();
    await measure(chromium, harness.url, project.id, `--serve, ${project.kept} photos in the sequence, ${(project.commands ?? EVENTS).toLocaleString('en')} commands in the day (${project.events} events in the view) (load ${before})`);
  } finally {
    await harness.stop();
  }
} finally {
  await chromium.close();
  if (!KEEP) rmSync(work, { recursive: true, force: true });
}
console.log(`load: ${load()}`);
