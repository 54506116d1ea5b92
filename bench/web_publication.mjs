// Benchmark of the publication editor in Chromium against the scripted core of the browser tests:
// a 512-page publication (the cover and 511 pages) of 8 frames a page.
// - first page: from the click on the publication in the list to the first page drawn with its 8
//   previews loaded, median of 5 opens;
// - the page strip scrolled from top to bottom: the most page thumbnails mounted at any frame;
// - an edit of a frame's position on a page of 8 frames until the page view has redrawn it,
//   100 edits, p50 / p95.
// Times are taken inside the page (the scripted core runs in this process, so its answers would
// otherwise be counted against the page). Run from the repository after `npm run build`:
//   node bench/web_publication.mjs
import os from 'node:os';
import { readFileSync } from 'node:fs';
import { FakeCore, makeProject, serveFake } from '../apps/desktop/e2e/fake-core.mjs';
import { browserMissing, distDir, launch, newPage } from '../apps/desktop/e2e/support.mjs';

const missing = browserMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}
const PAGES = 512;
const FRAMES = 8;
const RUNS = 5;
const EDITS = 100;
const PUB = '00000000-0000-4000-8000-000000000512';

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const ms = (x) => x.toFixed(1);
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** The layout: 2 columns × 4 rows of frames inside the margin of an A4 page. */
function bigLayout(projectId) {
  const pages = [];
  const previews = [];
  for (let n = 0; n < PAGES; n++) {
    const frames = [];
    for (let i = 0; i < FRAMES; i++) {
      const id = `f-${String(n).padStart(3, '0')}-${i}`;
      const asset = `a-${(n * FRAMES + i) % 2000}`;
      frames.push({
        id, xMm: 15 + (i % 2) * 90, yMm: 15 + Math.floor(i / 2) * 66.75, widthMm: 85, heightMm: 61.75, fitMode: 'fill',
        assetId: asset, renditionId: null, cropX: 0.5, cropY: 0.5, cropZoom: 1,
        source: { assetId: asset, sourceSha256: 'c'.repeat(64), width: 6000, height: 4000, sourceProfileDigest: null, renditionId: null, variantId: null, renditionSha256: null, renditionWidth: null, renditionHeight: null, bitDepth: null, iccDigest: null, previewSha256: 'd'.repeat(64) },
      });
      previews.push({ frameId: id, thumbnailPath: `/fake/thumb/${(n * FRAMES + i) % 2000 + 1}` });
    }
    pages.push({ id: `p-${String(n).padStart(3, '0')}`, pageNumber: n, side: n === 0 ? 'cover' : n % 2 ? 'right' : 'left', widthMm: 210, heightMm: 297, marginMm: 15, bleedMm: 3, layoutJson: null, frames, texts: [] });
  }
  return {
    revision: 2,
    layout: { schemaVersion: 1, publication: { id: PUB, projectId, title: 'Five hundred and twelve', pubType: 'photobook', specJson: '{"height_mm":297.0,"width_mm":210.0}', state: 'draft' }, pages },
    previews,
  };
}

/** The scripted core with one large publication; everything else as the browser tests have it. */
class PublicationCore extends FakeCore {
  constructor(project) {
    super([project]);
    this.doc = bigLayout(project.id);
  }
  handle(cmd, args) {
    switch (cmd) {
      case 'pub_list':
        return [{ id: PUB, project_id: args.projectId, pub_type: 'photobook', title: this.doc.layout.publication.title, state: 'draft', created_at: '2026-12-16T08:00:00+00:00', revision: this.doc.revision }];
      case 'pub_layout':
        return this.doc;
      case 'pub_versions':
        return [];
      default:
        return super.handle(cmd, args);
    }
  }
}

const core = new PublicationCore(makeProject('big', 'publication bench', 40));
const server = await serveFake(distDir, core);
const chromium = await launch();
const loadBefore = load();
try {
  const { page } = await newPage(chromium);
  const workspace = server.url.replace('index.html', 'index.html#/project/big');

  const opens = [];
  for (let run = 0; run < RUNS; run++) {
    // a fresh page each time (going to the same address again would only keep the editor open)
    await page.goto('about:blank');
    await page.goto(workspace);
    await page.getByTestId('workspace').waitFor();
    await page.getByRole('button', { name: '出版物', exact: true }).click();
    await page.locator(`[data-publication-id="${PUB}"] button`).waitFor();
    opens.push(
      await page.evaluate(
        ({ pub, frames }) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            document.querySelector(`[data-publication-id="${pub}"] button`).click();
            const poll = () => {
              const imgs = [...document.querySelectorAll('[data-testid="page-view"] [data-frame-id] img')];
              if (imgs.length >= frames && imgs.every((i) => i.complete && i.naturalWidth > 0)) resolve(performance.now() - t0);
              else requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          }),
        { pub: PUB, frames: FRAMES },
      ),
    );
  }
  console.log(`web_publication, scripted core, ${PAGES} pages × ${FRAMES} frames: first page with its previews, median of ${RUNS}: ${ms(median(opens))} ms (all: ${opens.map(ms).join(', ')})`);

  const mounted = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const strip = document.querySelector('[data-testid="page-strip"]');
        let most = 0;
        const tick = () => {
          most = Math.max(most, strip.querySelectorAll('[data-page-id]').length);
          if (strip.scrollTop + strip.clientHeight >= strip.scrollHeight - 1) return resolve(most);
          strip.scrollTop += 300;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );
  console.log(`web_publication: page thumbnails mounted while the strip scrolls to the end, at most: ${mounted} of ${PAGES}`);

  // a content page of 8 frames: the first frame's left edge, typed into the inspector
  await page.locator('[data-testid="page-strip"] [data-page-id="p-511"]').click();
  await page.waitForSelector('[data-testid="page-view"][data-page-id="p-511"]');
  await page.locator('[data-testid="page-view"] [data-frame-id="f-511-0"]').click();
  await page.getByTestId('frame-inspector').waitFor();
  const redraws = await page.evaluate(
    (edits) =>
      new Promise((resolve) => {
        const input = document.querySelector('[data-testid="frame-inspector"] input');
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const times = [];
        const edit = (k) => {
          const frame = document.querySelector('[data-testid="page-view"] [data-frame-id="f-511-0"]');
          const before = frame.style.left;
          const t0 = performance.now();
          setValue.call(input, String(15 + ((k % 10) + 1) * 0.5));
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const poll = () => {
            const now = document.querySelector('[data-testid="page-view"] [data-frame-id="f-511-0"]');
            if (now.style.left !== before) {
              // the redraw counts once the browser has painted it
              requestAnimationFrame(() => {
                times.push(performance.now() - t0);
                if (k + 1 < edits) setTimeout(() => edit(k + 1), 20);
                else resolve(times);
              });
            } else requestAnimationFrame(poll);
          };
          poll();
        };
        edit(0);
      }),
    EDITS,
  );
  console.log(`web_publication: frame edit to redrawn page of ${FRAMES} frames, ${EDITS} edits: p50 ${ms(median(redraws))} ms, p95 ${ms(p95(redraws))} ms`);
} finally {
  await chromium.close();
  await server.stop();
}
console.log(`load before / after: ${loadBefore} / ${load()} (${os.cpus().length} cores)`);
