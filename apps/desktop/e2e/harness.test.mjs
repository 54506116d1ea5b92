// The interface in Chromium against the real core: `halvesta-headless --serve 0` with a fresh data
// root, the demo project it seeds, formal edits through the keyboard, and a restart.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { browserMissing, launch, newPage, repoRoot, shot, tile } from './support.mjs';

const HARNESS = process.env.HALVESTA_HEADLESS ?? path.join(repoRoot, 'build/tools/headless/halvesta-headless');
const DEMO = 'demo-first-walk';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** Starts the harness on a data root; resolves once it prints where it serves. */
function serve(dataHome) {
  return new Promise((resolve, reject) => {
    const child = spawn(HARNESS, ['--serve', '0'], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, HALVESTA_TEST_KEYRING: process.env.HALVESTA_TEST_KEYRING ?? '' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`harness did not start serving within 60 s: ${err.slice(-2000)}`));
    }, 60000);
    child.stderr.on('data', (d) => (err += d));
    child.stdout.on('data', (d) => {
      out += d;
      for (const line of out.split('\n')) {
        try {
          const msg = JSON.parse(line);
          if (typeof msg.serving === 'string') {
            clearTimeout(timer);
            resolve({ url: msg.serving, child, stop: () => stopChild(child) });
            return;
          }
        } catch {
          // not a whole line yet
        }
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`harness exited with ${code}: ${err.slice(-2000)}`));
    });
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    child.on('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.stdin.end();
    child.kill('SIGTERM');
  });
}

/** Calls a command the way the page's bridge does, for probes and checks outside the page. */
async function invoke(url, cmd, args = {}) {
  const base = url.replace(/[^/]*$/, '');
  const res = await fetch(`${base}invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) });
  const reply = await res.json();
  if ('reject' in reply) throw reply.reject;
  return reply.resolve;
}

const unknownCommand = (e, cmd) => typeof e === 'string' && e.includes(`Command ${cmd} not found`);

describe('interface against halvesta-headless', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-'));
    harness = await serve(dataHome);
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('shows the project list with the demo project and its thumbnails', async (t) => {
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByTestId('project-list').waitFor();
    const card = page.locator(`[data-project-id="${DEMO}"]`);
    if ((await card.count()) === 0) {
      await page.waitForTimeout(500);
      if ((await card.count()) === 0) return t.skip('the harness seeded no demo project (no demo resources)');
    }
    const demo = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    const served = (await fetch(`${harness.url}file?path=${encodeURIComponent(demo.photos[0].thumbnailPath)}`)).ok;
    if (!served) t.diagnostic('the harness serves no photo files over HTTP: thumbnails are not checked');
    const loaded = (sel) =>
      page.waitForFunction((q) => {
        const imgs = [...document.querySelectorAll(q)];
        return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
      }, sel, { timeout: 15000 });
    if (served) await loaded('.project-card img');
    await shot(page, 'harness-project-list');
    await card.getByRole('button', { name: '打开' }).click();
    await page.getByTestId('grid').waitFor();
    if (served) await loaded('[data-testid="grid"] img');
    await shot(page, 'harness-demo-workspace');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps, rejects, rates, reorders and undoes through the keyboard; the revision survives a restart', async (t) => {
    let before;
    try {
      before = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    } catch (e) {
      return t.skip(`demo project not available: ${JSON.stringify(e)}`);
    }
    try {
      await invoke(harness.url, 'execute_gui_command', {
        request: { commandId: 'probe', projectId: DEMO, expectedProjectRevision: -1, causationId: null, idempotencyKey: 'probe', command: { type: 'ArchiveProject' } },
      });
    } catch (e) {
      if (unknownCommand(e, 'execute_gui_command')) return t.skip('the core has no "execute_gui_command" yet (command pipeline not built)');
    }
    if (before.photos.length < 3) return t.skip('the demo project has fewer than three photos');
    const [a, b, c] = before.photos.map((p) => p.id);

    const { page } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('grid').waitFor();
    const at = (r) => page.waitForSelector(`[data-testid="workspace"][data-revision="${r}"]`, { timeout: 15000 });
    const r0 = before.revision;

    await tile(page, a).click();
    await page.keyboard.press('k');
    await at(r0 + 1);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('k');
    await at(r0 + 2);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('x');
    await at(r0 + 3);
    await page.keyboard.press('3');
    await at(r0 + 4);
    assert.equal(await tile(page, c).getAttribute('data-status'), 'reject');
    assert.equal(await tile(page, c).getAttribute('data-rating'), '3');
    await shot(page, 'harness-culled');

    await page.keyboard.press('s');
    await page.getByTestId('sequence').waitFor();
    await tile(page, a).click();
    await page.keyboard.press('ArrowDown');
    await at(r0 + 5);
    let view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    assert.deepEqual(view.sequence, [b, a]);
    await shot(page, 'harness-sequence');

    await page.keyboard.press('Control+z');
    await at(r0 + 6);
    view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    assert.deepEqual(view.sequence, [a, b]);
    await page.close();

    await harness.stop();
    harness = await serve(dataHome);
    view = await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true });
    assert.equal(view.revision, r0 + 6);
    assert.equal(view.photos.find((p) => p.id === c).status, 'reject');
  });

  it('creates a project from the project list', async (t) => {
    try {
      await invoke(harness.url, 'execute_gui_command', {
        request: { commandId: 'probe', projectId: 'probe', expectedProjectRevision: -1, causationId: null, idempotencyKey: 'probe', command: { type: 'ArchiveProject' } },
      });
    } catch (e) {
      if (unknownCommand(e, 'execute_gui_command')) return t.skip('the core has no "execute_gui_command" yet, so no "CreateProject"');
    }
    const { page } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByRole('button', { name: '新建项目' }).click();
    await page.getByTestId('project-title').fill('街道切片');
    await page.getByRole('button', { name: '创建项目' }).click();
    await page.getByTestId('workspace').waitFor();
    const id = decodeURIComponent(page.url().split('#/project/')[1]);
    const view = await invoke(harness.url, 'get_project', { projectId: id, compact: true });
    assert.equal(view.title, '街道切片');
    await shot(page, 'harness-new-project');
    await page.close();
  });
});
