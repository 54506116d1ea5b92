// Shared pieces of the browser tests: Debian's Chromium through playwright-core (never a
// downloaded browser), screenshots kept under artifacts/, and bounded waits.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const appDir = path.resolve(here, '..');
export const repoRoot = path.resolve(appDir, '../..');
export const distDir = path.join(appDir, 'dist');
export const artifactsDir = path.join(repoRoot, 'artifacts', 'web');
export const CHROMIUM = process.env.HALVESTA_CHROMIUM ?? '/usr/bin/chromium';

/** Why browser tests cannot run here, or null when they can. */
export function browserMissing() {
  if (!existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  if (!existsSync(path.join(distDir, 'index.html'))) return 'the interface is not built (npm run build)';
  return null;
}

export async function launch() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'halvesta-chromium-'));
  // playwright passes the fresh profile folder to Chromium as its --user-data-dir
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'zh-CN',
    viewport: { width: 1440, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/**
 * A fresh page with the language fixed, so every run shows the same texts: the browser's own (zh-CN),
 * or another as a page chose it before, in the core's copy the page starts from (when it holds none).
 */
export async function newPage(chromiumSession, locale = 'zh') {
  const page = await chromiumSession.context.newPage();
  if (locale !== 'zh')
    await page.route(/\/[0-9a-f]{64}\/kept(\?.*)?$/, async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const res = await route.fetch();
      const copy = await res.json();
      copy.entries['halvesta-locale'] ??= locale;
      await route.fulfill({ response: res, json: copy });
    });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return { page, errors };
}

/** The guarded address (`http://HOST:PORT/TOKEN/`) of a page of the browser mode at `url`. */
const guardedOf = (url) => /^(http:\/\/[^/]+\/[0-9a-f]{64}\/)/.exec(url)?.[1] ?? '';

/**
 * What the page at `page` keeps under `name`, as its core's copy holds it (the page keeps it in its
 * memory and sends what changed every two seconds): null for none. Asked again until `until` holds
 * of it, for 30 s at most.
 */
export async function keptEntry(page, name, until = () => true) {
  const base = guardedOf(page.url());
  // a tab's own entries (outboxes, drafts, typed work, its place) are kept under the tab's name
  const own = /^halvesta\.(edits\.pending|canvas\.pending|canvas\.refused|publication\.pending|publication\.draft|typed|place)\.|^halvesta\.route$/.test(name);
  const tab = own ? await page.evaluate(() => sessionStorage.getItem('halvesta.tab')) : null;
  const kept = own && tab ? `halvesta.tab.${tab}/${name}` : name;
  for (const end = Date.now() + 30000; ; await new Promise((r) => setTimeout(r, 100))) {
    const value = (await (await fetch(`${base}kept`)).json()).entries[kept] ?? null;
    if (until(value) || Date.now() > end) return value;
  }
}

/** Makes every load of `page` open the project from its top: the place kept for it is not taken up. */
export async function fromTheTop(page, projectId) {
  await page.route(/\/[0-9a-f]{64}\/kept(\?.*)?$/, async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const res = await route.fetch();
    const copy = await res.json();
    // each tab keeps its place under its own name (halvesta.tab.<tab>/halvesta.place.<project>)
    for (const name of Object.keys(copy.entries)) if (name.endsWith(`halvesta.place.${projectId}`)) delete copy.entries[name];
    await route.fulfill({ response: res, json: copy });
  });
}

/** Puts `entries` in the core's copy behind the page address `url`, as an earlier page kept them: a page loaded after starts from them. */
export async function keepEntries(url, entries) {
  const res = await fetch(`${guardedOf(url)}kept`, { method: 'POST', body: JSON.stringify({ entries }) });
  if (!res.ok) throw new Error(`the core did not take the entries: ${res.status}`);
}

export async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}

/** Screenshots of the page as it is at 1440 × 900 and at 960 × 680, named `name-1440` and `name-960`; the size is then 1440 × 900 again. */
export async function shotsAtBothSizes(page, name) {
  for (const [width, height] of [[960, 680], [1440, 900]]) {
    await page.setViewportSize({ width, height });
    await shot(page, `${name}-${width}`);
  }
}

/** Whether all of a photo's tile is in the grid's view. */
export const inView = (page, id) =>
  page.evaluate((photoId) => {
    const grid = document.querySelector('[data-testid="grid"]').getBoundingClientRect();
    const el = document.querySelector(`[data-testid="grid"] [data-photo-id="${photoId}"]`);
    if (!el) return false;
    const r = el.getBoundingClientRect();
    return r.top >= grid.top - 1 && r.bottom <= grid.bottom + 1;
  }, id);

/** The tile of a photo in the main view. */
/** The grid's scroll once it has stood still for five frames (a scroll the page makes may glide). */
export const settledScroll = (page) =>
  page.getByTestId('grid').evaluate(async (grid) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let last = -1;
    for (let same = 0; same < 5; same = grid.scrollTop === last ? same + 1 : 0) {
      last = grid.scrollTop;
      await frame();
    }
    return last;
  });
export const tile = (page, id) => page.locator(`[data-testid="grid"] [data-photo-id="${id}"], [data-testid="sequence"] [data-photo-id="${id}"]`);

/**
 * Clicks a control of a toolbar (the workspace's unless `barSelector` names another, such as
 * '.board-toolbar'), by its name or `{ testId }`: on the bar, or in the bar's "more" menu when the
 * window leaves the bar no room for it.
 */
export async function clickBar(page, which, barSelector = '.ws-bar') {
  const bar = page.locator(barSelector);
  const more = bar.locator('.bar-more > button');
  await more.waitFor({ state: 'attached' });
  const onBar = typeof which === 'string' ? bar.getByRole('button', { name: which, exact: true }) : bar.locator(`.bar-row [data-testid="${which.testId}"], ${barSelector} > [data-testid="${which.testId}"]`);
  if ((await onBar.count()) > 0) return onBar.click();
  await more.click();
  const inMenu = typeof which === 'string' ? bar.getByRole('menuitem', { name: which, exact: true }) : bar.getByTestId(which.testId);
  return inMenu.click();
}

/** Asks `read` every 100 ms until `done` holds of its answer, at most `ms` (a call that fails counts as not yet); answers the last one. */
export async function until(read, done, ms = 30000) {
  let last;
  for (let waited = 0; waited <= ms; waited += 100) {
    try {
      last = await read();
      if (done(last)) return last;
    } catch {
      // the core is not answering yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return last;
}
