// Benchmark of the canvas view in Chromium against `halvesta-headless --serve` (fresh data root;
// a project of 200 imported photos; a board of 1,000 nodes, 200 of them photos, written through
// "canvas_execute"), or against the scripted core with ONLY=fake. It measures:
// - the board's open: from the click on the board to every photo in view drawn (median of 5);
// - panning by the wheel at 40 px a frame over 120 frames: frame time median and p95;
// - a dragged node over 100 pointer moves: whether it is under the pointer when the move event is
//   handled, and the time from the release to the node settled on the board read after the receipt.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_canvas.mjs               # ONLY=fake for the scripted core
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HARNESS, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { FakeCore, makeProject, serveFake } from '../apps/desktop/e2e/fake-core.mjs';
import { browserMissing, distDir, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { importedProject, makeOriginals, median, ms, p95 } from './web_support.mjs';

const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const RUNS = 5;
const PHOTOS = 200;
const NODES = 1000;
const ONLY = process.env.ONLY ?? '';
const COLUMNS = 40;
const CELL = { width: 220, height: 180 };

/** A board of NODES nodes on a grid, every fifth a photo, written in commands of 250 operations. */
async function makeBoard(url, projectId, photos) {
  const boardId = randomUUID();
  const send = async (baseRevision, actions) => {
    const id = randomUUID();
    const request = { schemaVersion: 3, commandId: id, idempotencyKey: id, projectId, boardId, baseRevision, operations: actions.map((action) => ({ opId: randomUUID(), action })) };
    return invoke(url, 'canvas_execute', { request });
  };
  let revision = (await send(0, [{ type: 'CreateBoard', data: { title: 'bench board' } }])).revision;
  const actions = [];
  for (let i = 0; i < NODES; i++) {
    const x = (i % COLUMNS) * CELL.width;
    const y = Math.floor(i / COLUMNS) * CELL.height;
    if (i % 5 === 0) {
      const p = photos[(i / 5) % photos.length];
      actions.push({ type: 'PlacePhoto', data: { boardId, assetId: p.id, x, y, width: 200, height: (200 * p.height) / p.width } });
    } else {
      actions.push({ type: 'AddText', data: { boardId, nodeType: i % 2 ? 'text' : 'sticky', x, y, width: 200, height: i % 2 ? 60 : 160, content: `节点 ${i}` } });
    }
  }
  for (let i = 0; i < actions.length; i += 250) revision = (await send(revision, actions.slice(i, i + 250))).revision;
  return boardId;
}

/** Opens the board from its list entry; answers the milliseconds to every photo in view drawn. */
async function openBoard(page, address, boardId) {
  await page.goto(address);
  await page.getByRole('tab', { name: '画布', exact: true }).click();
  const entry = page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`);
  await entry.waitFor({ timeout: 60000 });
  const t0 = await page.evaluate(() => performance.now());
  await entry.click();
  const done = await page.waitForFunction(
    (count) => {
      const board = document.querySelector('[data-testid="board"]');
      if (!board || board.querySelectorAll('[data-node-id]').length !== count) return false;
      window.__nodesDrawn ??= performance.now();
      const view = board.getBoundingClientRect();
      for (const img of board.querySelectorAll('[data-node-type="photo"] img')) {
        const r = img.getBoundingClientRect();
        const inView = r.right > view.left && r.left < view.right && r.bottom > view.top && r.top < view.bottom;
        if (inView && !(img.complete && img.naturalWidth > 0)) return false;
      }
      return [window.__nodesDrawn, performance.now()];
    },
    NODES,
    { timeout: 120000, polling: 'raf' },
  );
  const [nodes, photos] = await done.jsonValue();
  return { nodes: nodes - t0, photos: photos - t0 };
}

/** Pans the board by the wheel, `step` pixels in each of 120 frames; answers the frame durations. */
function panFrames(page, step) {
  return page.evaluate(
    (step) =>
      new Promise((resolve) => {
        const board = document.querySelector('[data-testid="board"]');
        const r = board.getBoundingClientRect();
        const times = [];
        let last = performance.now();
        let n = 0;
        const tick = (now) => {
          times.push(now - last);
          last = now;
          board.dispatchEvent(new WheelEvent('wheel', { deltaX: step, deltaY: 0, clientX: r.left + 100, clientY: r.top + 100, bubbles: true, cancelable: true }));
          if (++n < 120) requestAnimationFrame(tick);
          else resolve(times.slice(1));
        };
        requestAnimationFrame(tick);
      }),
    step,
  );
}

/** Drags a text node in view by 100 pointer moves; answers how many found it under the pointer and the settle time. */
async function dragNode(page) {
  await page.getByRole('button', { name: '适合画面', exact: true }).click();
  for (let i = 0; i < 8; i++) await page.getByRole('button', { name: '放大', exact: true }).click();
  const id = await page.evaluate(() => {
    const board = document.querySelector('[data-testid="board"]').getBoundingClientRect();
    for (const el of document.querySelectorAll('[data-testid="board"] [data-node-type="sticky"]')) {
      const r = el.getBoundingClientRect();
      // room for the drag of 210 × 105 pixels, whichever notes earlier runs have moved
      if (r.left > board.left + 40 && r.right < board.right - 240 && r.top > board.top + 40 && r.bottom < board.bottom - 130) return el.getAttribute('data-node-id');
    }
    return null;
  });
  if (!id) throw new Error('no sticky note in view to drag');
  const node = page.locator(`[data-node-id="${id}"]`);
  const b = await node.boundingBox();
  const x0 = b.x + b.width / 2;
  const y0 = b.y + b.height / 2;
  const revision = Number(await page.getByTestId('board').getAttribute('data-board-revision'));
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 + 10, y0 + 5);
  let followed = 0;
  for (let i = 1; i <= 100; i++) {
    const x = x0 + 10 + i * 2;
    const y = y0 + 5 + i;
    await page.mouse.move(x, y);
    const under = await page.evaluate(
      ({ id, dx, dy, cx, cy }) => {
        const r = document.querySelector(`[data-node-id="${id}"]`).getBoundingClientRect();
        return Math.abs(r.left + r.width / 2 - (cx + dx)) < 1.5 && Math.abs(r.top + r.height / 2 - (cy + dy)) < 1.5;
      },
      { id, dx: 10 + i * 2, dy: 5 + i, cx: b.x + b.width / 2, cy: b.y + b.height / 2 },
    );
    if (under) followed++;
  }
  const t0 = await page.evaluate(() => performance.now());
  await page.mouse.up();
  const settled = await page.waitForFunction(
    ({ id, revision }) => {
      const board = document.querySelector('[data-testid="board"]');
      const el = board.querySelector(`[data-node-id="${id}"]`);
      return Number(board.getAttribute('data-board-revision')) > revision && el.style.translate === '' ? performance.now() : false;
    },
    { id, revision },
    { timeout: 30000, polling: 'raf' },
  );
  return { followed, settle: (await settled.jsonValue()) - t0 };
}

async function measure(chromium, address, boardId, label) {
  const opens = [];
  let frames = [];
  const drags = [];
  for (let i = 0; i < RUNS; i++) {
    const { page } = await newPage(chromium);
    opens.push(await openBoard(page, address, boardId));
    frames = frames.concat(await panFrames(page, 40));
    drags.push(await dragNode(page));
    await page.close();
  }
  const drawn = opens.map((o) => o.photos);
  console.log(`${label}: board open to the photos in view drawn, median of ${RUNS}: ${ms(median(drawn))} ms (all: ${drawn.map(ms).join(', ')}); to the ${NODES} nodes drawn: ${ms(median(opens.map((o) => o.nodes)))} ms`);
  console.log(`${label}: pan at 40 px a frame: frame time median ${ms(median(frames))} ms, p95 ${ms(p95(frames))} ms`);
  console.log(`${label}: dragged node under the pointer in the move event: ${drags.map((d) => d.followed).join(', ')} of 100; release to settled on the receipt: median ${ms(median(drags.map((d) => d.settle)))} ms`);
}

async function fakeRun(chromium) {
  const core = new FakeCore([makeProject('bench', 'bench', PHOTOS)]);
  const server = await serveFake(distDir, core);
  try {
    const photos = core.projects.get('bench').photos;
    const boardId = await makeBoard(server.url, 'bench', photos);
    await measure(chromium, `${server.url}#/project/bench`, boardId, `scripted core, ${NODES} nodes, ${PHOTOS} photos`);
  } finally {
    await server.stop();
  }
}

async function serveRun(chromium) {
  if (!existsSync(HARNESS)) return console.log(`--serve run skipped: no headless harness at ${HARNESS}`);
  if (!existsSync('/usr/bin/convert')) return console.log('--serve run skipped: no ImageMagick to make originals');
  const work = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-canvas-'));
  const harness = await serve(path.join(work, 'data'));
  try {
    makeOriginals(path.join(work, 'shoot'), PHOTOS);
    const project = await importedProject(harness.url, path.join(work, 'shoot'), PHOTOS);
    const photos = (await invoke(harness.url, 'get_project', { projectId: project.id, compact: true })).photos;
    const boardId = await makeBoard(harness.url, project.id, photos);
    await measure(chromium, `${harness.url}#/project/${project.id}`, boardId, `--serve, ${NODES} nodes, ${PHOTOS} photos`);
  } finally {
    await harness.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

console.log(`load before: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
const chromium = await launch();
try {
  if (ONLY === 'fake') await fakeRun(chromium);
  else await serveRun(chromium);
} finally {
  await chromium.close();
}
console.log(`load after: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
