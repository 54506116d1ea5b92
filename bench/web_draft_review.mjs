// Benchmark of the draft review panel in Chromium against `halvesta-headless --serve` with a
// draft of 1,000 changes, written by `halvesta-review-seed` into the data root while the harness
// is stopped (the seeded draft's four changes and 996 further new texts).
// - panel open: from the moment the page has parsed the reply of "canvas_comparison" to the
//   panel's virtualised change rows drawn and its first checkbox enabled, then one frame; median of 5
//   opens of the draft (each after opening the source board, so the panel is made anew);
// - decision: from the moment the page has parsed the receipt of a "RecordEditorialDecision"
//   command to the change row showing the decision, in milliseconds and in animation frames
//   begun in between; 10 decisions ("拒绝", then "恢复待定", on the rows in view), median / max.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness and
// of the target halvesta-review-seed:
//   node bench/web_draft_review.mjs [path/to/halvesta-headless]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HARNESS, serve } from '../apps/desktop/e2e/core.mjs';
import { browserMissing, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { median, ms } from './web_support.mjs';

if (process.argv[2]) process.env.HALVESTA_HEADLESS = path.resolve(process.argv[2]);
const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const harnessPath = process.env.HALVESTA_HEADLESS ?? HARNESS;
const SEED = path.join(path.dirname(harnessPath), 'halvesta-review-seed');
const CHANGES = 1000;
const OPENS = 5;
const DECISIONS = 10;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-draft-review-'));
process.on('exit', () => rmSync(dataHome, { recursive: true, force: true }));
await (await serve(dataHome)).stop();
const dataRoot = path.join(dataHome, 'app.corvalen.halvesta.studio', 'Corvalen');
const ids = JSON.parse(execFileSync(SEED, ['draft', dataRoot, String(CHANGES - 4)], { encoding: 'utf8' }));
const harness = await serve(dataHome);
const loadBefore = load();

const chromium = await launch();
const { page, errors } = await newPage(chromium);
// Marks the moment the page has parsed each reply of the comparison and of a decision's command.
await page.addInitScript(() => {
  const marks = (window.__marks = { comparison: [], decision: [] });
  let frames = 0;
  const tick = () => {
    frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__frames = () => frames;
  const original = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await original(input, init);
    const body = typeof init?.body === 'string' ? init.body : '';
    const kind = body.includes('"canvas_comparison"') ? 'comparison' : body.includes('"RecordEditorialDecision"') ? 'decision' : null;
    if (kind) {
      const json = res.json.bind(res);
      res.json = async () => {
        const value = await json();
        marks[kind].push({ at: performance.now(), frame: frames });
        return value;
      };
    }
    return res;
  };
});
await page.goto(`${harness.url}#/project/${ids.projectId}`);
await page.getByTestId('workspace').waitFor();
await page.getByRole('tab', { name: '画布', exact: true }).click();
const open = (boardId) => page.locator(`[data-testid="board-list"] [data-board-id="${boardId}"] button`).click();

const opens = [];
let drawnRows = 0;
for (let run = 0; run < OPENS; run++) {
  await open(ids.sourceId);
  await page.locator(`[data-testid="board"][data-board-id="${ids.sourceId}"]`).waitFor();
  await page.evaluate(() => (window.__marks.comparison.length = 0));
  await open(ids.draftId);
  const r = await page.evaluate((count) => new Promise((resolve) => {
    const check = () => {
      const panel = document.querySelector(`[data-testid="draft-review"][data-change-count="${count}"]`);
      const box = panel?.querySelector('[data-change-id] input[type="checkbox"]');
      const mark = window.__marks.comparison[0];
      if (panel && box && !box.disabled && mark) {
        const rows = panel.querySelectorAll('[data-change-id]').length;
        requestAnimationFrame(() => resolve({ at: performance.now(), mark: mark.at, rows }));
      } else requestAnimationFrame(check);
    };
    check();
  }), CHANGES);
  opens.push(r.at - r.mark);
  drawnRows = r.rows;
}

const decisions = [];
const frameGaps = [];
for (let i = 0; i < DECISIONS; i++) {
  const rowIndex = Math.floor(i / 2);
  const row = page.locator('[data-testid="draft-review"] [data-change-id]').nth(rowIndex);
  const id = await row.getAttribute('data-change-id');
  const want = i % 2 === 0 ? 'rejected' : 'pending';
  await page.evaluate(() => (window.__marks.decision.length = 0));
  // watch the row's decision from before the click, so the change is caught when it is made
  const watched = page.evaluate(({ id, want }) => new Promise((resolve) => {
    const el = () => document.querySelector(`[data-testid="draft-review"] [data-change-id="${id}"]`);
    const observer = new MutationObserver(() => {
      if (el()?.getAttribute('data-decision') === want && window.__marks.decision.length > 0) {
        observer.disconnect();
        const mark = window.__marks.decision[0];
        resolve({ ms: performance.now() - mark.at, frames: window.__frames() - mark.frame });
      }
    });
    observer.observe(document.querySelector('[data-testid="draft-review"]'), { attributes: true, subtree: true, attributeFilter: ['data-decision'] });
  }), { id, want });
  await row.getByRole('button', { name: want === 'rejected' ? '拒绝' : '恢复待定', exact: true }).click();
  const r = await watched;
  decisions.push(r.ms);
  frameGaps.push(r.frames);
  // the comparison read after the decision comes back before the next one
  await page.waitForFunction(({ id, want }) => document.querySelector(`[data-testid="draft-review"] [data-change-id="${id}"]`)?.getAttribute('data-decision') === want, { id, want });
  await page.waitForTimeout(300);
}

console.log(`draft of ${CHANGES} changes; rows drawn in the virtualised list: ${drawnRows}`);
console.log(`panel open after the comparison's reply: median ${ms(median(opens))} ms (${opens.map(ms).join(', ')})`);
console.log(`decision shown after its receipt: median ${ms(median(decisions))} ms, max ${ms(Math.max(...decisions))} ms; frames begun in between: max ${Math.max(...frameGaps)} (${frameGaps.join(', ')})`);
console.log(`load before: ${loadBefore}; after: ${load()}`);
if (errors.length > 0) console.log(`page errors: ${errors.join('; ')}`);
await chromium.close();
await harness.stop();
