// How long the browser mode's page goes on sending after its core ends: from the moment the core is
// killed (SIGKILL) or stopped (SIGTERM) to the moment the page is fenced in (it sends nothing but
// challenges from then on), with the page open on the grid of the demo project and idle. Whoever
// takes the port in that time could receive what the page sends in it. Times are the machine's wall
// clock, read by this script just before the signal and inside the page as its fence is put in.
// Run from the repository after a build of the harness (which embeds the interface's build):
//   node bench/web_gone.mjs [path/to/halvesta-headless]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DEMO, serve } from '../apps/desktop/e2e/core.mjs';
import { browserMissing, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { median, ms } from './web_support.mjs';

if (process.argv[2]) process.env.HALVESTA_HEADLESS = path.resolve(process.argv[2]);
const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const ENDS = 10;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-gone-'));
const chromium = await launch();
try {
  for (const signal of ['SIGKILL', 'SIGTERM']) {
    const gaps = [];
    for (let i = 0; i < ENDS; i++) {
      const harness = await serve(dataHome, { keepAddress: true });
      const { page } = await newPage(chromium);
      await page.goto(`${harness.url}#/project/${DEMO}`);
      await page.getByTestId('grid').waitFor();
      await page.evaluate(() => {
        new MutationObserver(() => {
          if (document.querySelector('meta[http-equiv="Content-Security-Policy"]')) window.__fenced ??= Date.now();
        }).observe(document.head, { childList: true });
      });
      const exited = new Promise((r) => harness.child.once('exit', r));
      const at = Date.now();
      harness.child.kill(signal);
      await exited;
      await page.waitForFunction(() => window.__fenced !== undefined, null, { timeout: 30000 });
      gaps.push((await page.evaluate(() => window.__fenced)) - at);
      await page.close();
    }
    gaps.sort((a, b) => a - b);
    console.log(`${signal}: the page fenced in ${ms(median(gaps))} ms after the signal (median of ${ENDS}), at most ${ms(gaps.at(-1))} ms; load ${load()}`);
  }
} finally {
  await chromium.close();
  rmSync(dataHome, { recursive: true, force: true });
}
