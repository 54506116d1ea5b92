// Benchmark of the web interface in Chromium against the scripted core: opening the workspace of
// a 2,000-photo project, and the frame times while its virtualised grid scrolls from top to end.
// Run from the repository after `npm run build` in apps/desktop:  node bench/web_workspace.mjs
import { FakeCore, makeProject, serveFake } from '../apps/desktop/e2e/fake-core.mjs';
import { browserMissing, distDir, launch, newPage } from '../apps/desktop/e2e/support.mjs';

const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const RUNS = 5;
const STEP = Number(process.env.STEP ?? 40); // pixels per frame: a brisk wheel scroll
const server = await serveFake(distDir, new FakeCore([makeProject('big', 'two thousand', 2000)]));
const chromium = await launch();
const opens = [];
const frames = [];
for (let i = 0; i < RUNS; i++) {
  const { page } = await newPage(chromium);
  const t0 = Date.now();
  await page.goto(`${server.url}#/project/big`);
  await page.waitForSelector('[data-testid="grid"] [data-photo-tile]');
  opens.push(Date.now() - t0);
  // scroll the grid by STEP pixels in each of 120 animation frames and record each frame's duration
  frames.push(
    ...(await page.evaluate(
      (STEP) =>
        new Promise((resolve) => {
          const grid = document.querySelector('[data-testid="grid"]');
          const times = [];
          let last = performance.now();
          let step = 0;
          const tick = (now) => {
            times.push(now - last);
            last = now;
            grid.scrollTop = ++step * STEP;
            if (step < 120) requestAnimationFrame(tick);
            else resolve(times.slice(1));
          };
          requestAnimationFrame(tick);
        }),
      STEP,
    )),
  );
  await page.close();
}
await chromium.close();
await server.stop();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];
console.log(`workspace open (2,000 photos), median of ${RUNS}: ${median(opens)} ms`);
console.log(`grid scroll frame time: median ${median(frames).toFixed(1)} ms, p95 ${p95(frames).toFixed(1)} ms`);
