// Benchmark of the memory panel in Chromium against `halvesta-headless --serve` with a memory of
// 5,000 evidence rows and 500 hypotheses. The evidence rows are written into the database as the
// formal pipeline writes a photo note (kind "note", one two-character term per note, each term in
// ten notes), and 500 hypotheses as learning inserts them, whose evidence lists the first projection's
// learning pass fills in.
// - panel open: from the moment the page has read the projection's reply (its body parsed) to the
//   panel drawn with its hypothesis and evidence rows, median of 5 opens;
// - query: from the input event of the query field to the filtered hypotheses drawn, 20 queries
//   (one term each, then the field emptied again), median / max; and, for information, until the
//   core's answer for the query is drawn.
// Run from the repository after `npm run build` in apps/desktop and a build of the harness:
//   node bench/web_memory.mjs [path/to/halvesta-headless]
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DEMO, invoke, serve } from '../apps/desktop/e2e/core.mjs';
import { browserMissing, launch, newPage } from '../apps/desktop/e2e/support.mjs';
import { median, ms } from './web_support.mjs';

if (process.argv[2]) process.env.HALVESTA_HEADLESS = path.resolve(process.argv[2]);
const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const EVIDENCE = 5000;
const TERMS = 500;
const OPENS = 5;
const QUERIES = 20;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const PREFIX = '本项目多次人工判断的说明中出现';

/** 500 two-character terms of characters the fixed statement text does not hold. */
function terms() {
  const out = [];
  for (let c = 0x5b00; out.length < TERMS; c += 2) {
    const a = String.fromCodePoint(c);
    const b = String.fromCodePoint(c + 1);
    if (!PREFIX.includes(a) && !PREFIX.includes(b)) out.push(a + b);
  }
  return out;
}

const quote = (s) => `'${s.replaceAll("'", "''")}'`;

const dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-bench-memory-'));
// the data root goes also when a step fails
process.on('exit', () => rmSync(dataHome, { recursive: true, force: true }));
let harness = await serve(dataHome);
const photos = (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos;
await harness.stop();

const words = terms();
const found = execFileSync('find', [dataHome, '-name', '*.sqlite', '-not', '-name', '*backup*'], { encoding: 'utf8' }).trim().split('\n')[0];
if (!found) throw new Error('no database under the data root');
const sql = ['BEGIN;'];
for (let i = 0; i < EVIDENCE; i++) {
  const detail = JSON.stringify({ note: words[i % TERMS], status: 'undecided' });
  const at = new Date(Date.UTC(2026, 11, 1) + i * 1000).toISOString();
  sql.push(`INSERT INTO preference_evidence(project_id,photo_id,kind,detail_json,dedup_key,created_at) VALUES(${quote(DEMO)},${quote(photos[i % photos.length].id)},'note',${quote(detail)},${quote(randomUUID())},${quote(at)});`);
}
// the hypotheses as learning inserts them (a pass adds at most five, so a memory this size grew
// over many passes); the first projection's pass fills in their evidence lists
for (let i = 0; i < TERMS; i++) {
  const at = new Date(Date.UTC(2026, 11, 2) + i * 1000).toISOString();
  sql.push(`INSERT INTO preference_hypotheses(project_id,scope,statement,created_at,updated_at) VALUES(${quote(DEMO)},'project_local',${quote(`${PREFIX}「${words[i]}」`)},${quote(at)},${quote(at)});`);
}
sql.push('COMMIT;');
const sqlFile = path.join(dataHome, 'memory.sql');
writeFileSync(sqlFile, sql.join('\n'));
execFileSync('sqlite3', [found, `.read ${sqlFile}`]);

harness = await serve(dataHome);
const t0 = Date.now();
const learnt = await invoke(harness.url, 'get_memory_projection', { projectId: DEMO });
const learnMs = Date.now() - t0;
if (learnt.evidence.length !== EVIDENCE || learnt.hypotheses.length !== TERMS)
  throw new Error(`the memory holds ${learnt.evidence.length} evidence rows and ${learnt.hypotheses.length} hypotheses`);
const t1 = Date.now();
await invoke(harness.url, 'get_memory_projection', { projectId: DEMO });
const replyMs = Date.now() - t1;

const chromium = await launch();
const { page, errors } = await newPage(chromium);
// Marks the moment the page has parsed each reply of "get_memory_projection".
await page.addInitScript(() => {
  const marks = (window.__projection = []);
  const original = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await original(input, init);
    const body = typeof init?.body === 'string' ? init.body : '';
    if (body.includes('"get_memory_projection"')) {
      const query = JSON.parse(body).args?.query ?? null;
      const json = res.json.bind(res);
      res.json = async () => {
        const value = await json();
        marks.push({ query, at: performance.now() });
        return value;
      };
    }
    return res;
  };
});
await page.goto(`${harness.url}#/project/${DEMO}`);
await page.getByTestId('workspace').waitFor();
const memoryButton = page.getByRole('button', { name: '偏好记忆', exact: true });

const opens = [];
for (let run = 0; run < OPENS; run++) {
  await page.evaluate(() => (window.__projection.length = 0));
  await memoryButton.click();
  const drawn = await page.evaluate(() => new Promise((resolve) => {
    const check = () => {
      const rows = document.querySelectorAll('[data-testid="memory-panel"] [data-hypothesis-id]').length;
      const evidence = document.querySelectorAll('[data-testid="memory-panel"] [data-evidence-id]').length;
      if (rows > 0 && evidence > 0 && window.__projection.length > 0) requestAnimationFrame(() => resolve({ at: performance.now(), mark: window.__projection[0].at, rows, evidence }));
      else requestAnimationFrame(check);
    };
    check();
  }));
  opens.push(drawn.at - drawn.mark);
  if (run === 0) console.log(`rows drawn: ${drawn.rows} hypotheses, ${drawn.evidence} evidence of ${TERMS} / ${EVIDENCE}`);
  if (run < OPENS - 1) {
    await memoryButton.click();
    await page.getByTestId('memory-panel').waitFor({ state: 'detached' });
  }
}

const local = [];
const answered = [];
for (let i = 0; i < QUERIES; i++) {
  const q = i % 2 === 0 ? words[(i * 37) % TERMS] : '';
  const want = q === '' ? TERMS : 1;
  const r = await page.evaluate(({ q, want }) => new Promise((resolve) => {
    const input = document.querySelector('[data-testid="memory-panel"] input[type="search"]');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    window.__projection.length = 0;
    const start = performance.now();
    setter.call(input, q);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    let filtered = null;
    const check = () => {
      const total = Number(document.querySelector('[data-testid="hypothesis-total"]')?.textContent);
      if (filtered === null && total === want) filtered = performance.now() - start;
      const core = q === '' || window.__projection.some((m) => m.query === q);
      if (filtered !== null && core) requestAnimationFrame(() => resolve({ filtered, core: performance.now() - start }));
      else requestAnimationFrame(check);
    };
    check();
  }), { q, want });
  local.push(r.filtered);
  if (q !== '') answered.push(r.core);
}
await chromium.close();
await harness.stop();
if (errors.length) console.log('page errors:', errors);

console.log(`first projection (its pass fills 500 evidence lists): ${learnMs} ms; a projection reply through the harness: ${replyMs} ms`);
console.log(`panel open after the projection's reply, median of ${OPENS}: ${ms(median(opens))} ms (${opens.map(ms).join(', ')}) (target 500 ms)`);
console.log(`query re-filter, input to filtered list drawn, median / max of ${QUERIES}: ${ms(median(local))} / ${ms(Math.max(...local))} ms (target 100 ms)`);
console.log(`query until the core's answer is drawn, median of ${answered.length}: ${ms(median(answered))} ms`);
console.log(`load: ${load()}`);
