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

/** A fresh page with the language fixed, so every run shows the same texts. */
export async function newPage(chromiumSession, locale = 'zh') {
  const page = await chromiumSession.context.newPage();
  await page.addInitScript((l) => {
    if (!localStorage.getItem('halvesta-locale')) localStorage.setItem('halvesta-locale', l);
  }, locale);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return { page, errors };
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
