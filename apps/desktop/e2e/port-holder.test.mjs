// Another user of the machine takes the page's host and port once the core is killed: first a
// server that never answers `/alive`, then one that answers everything at once, and all the while
// one that serves its own script at the page's asset address, fresh for a day. The photographer's
// browser is lured there by a link from another site, a form POST from another site and a reload of
// a second tab, and each time that program's page fills the origin's cache with its script. The page
// left open types on meanwhile. The holder gets nothing from the page but challenges; at the next
// start the page goes on at that start's own origin, on its own screen, with every key typed
// meanwhile on the photo meant, and no script of the holder's ever runs in it (its reply reader, the
// first script the page loads after the start, is the core's).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DEMO, HARNESS, importedProject, invoke, makeCopies, pageKey, serve } from './core.mjs';
import { browserMissing, distDir, launch, newPage, tile, until } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  if (!existsSync('/usr/bin/convert')) return 'no ImageMagick to make the originals';
  return browserMissing();
}

/** A printed address: its host, port, token and origin. */
const parts = (url) => {
  const m = /^http:\/\/(127\.\d+\.\d+\.\d+):(\d+)\/([0-9a-f]{64})\/$/.exec(url);
  assert.ok(m, url);
  return { host: m[1], port: Number(m[2]), token: m[3], origin: `http://${m[1]}:${m[2]}` };
};

/** A server of this test's own on 127.0.0.1 that keeps what it is told. */
function recorder(page = () => '') {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    seen.push(`${req.method} ${req.url}\n${body}`);
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end(page(req));
  });
  return new Promise((resolve) =>
    server.listen(0, 'localhost', () => resolve({ seen, port: server.address().port, close: () => new Promise((done) => (server.closeAllConnections(), server.close(() => done()))) })),
  );
}

describe('another user holding the page\'s host and port after a stop', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  const closers = [];
  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-holder-'));
    harness = await serve(dataHome, { keepAddress: true });
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    for (const close of closers) await close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('gets nothing but challenges, lands no script of its own in the page, and every key typed meanwhile lands at the next start', { timeout: 900000 }, async () => {
    const first = parts(harness.url);
    const key = await pageKey(harness.url);
    // a project whose reply is large, so the page's reply reader starts when it is opened
    const folder = path.join(dataHome, 'shoot');
    makeCopies(folder, 400, '16x16');
    const { id: big } = await importedProject(harness.url, folder, 400);
    const photos = (await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos;
    const meant = photos.map((_, i) => (i % 2 === 0 ? 'reject' : 'keep'));
    const bundle = readdirSync(path.join(distDir, 'assets')).find((f) => /^index-.*\.js$/.test(f));

    // the page left open, on a small project (its reader not started yet), typed on
    const { page, errors } = await newPage(chromium);
    await page.goto(`${harness.url}#/project/${DEMO}`);
    await page.getByTestId('grid').waitFor();
    await tile(page, photos[0].id).click();
    const active = (i) => page.waitForSelector(`[data-testid="grid"] [data-photo-id="${photos[i].id}"].active`, { timeout: 60000 });
    await active(0);
    let typed = 0;
    const type = async () => {
      await page.keyboard.press(meant[typed] === 'reject' ? 'x' : 'k');
      await page.keyboard.press('ArrowRight');
      typed++;
      await active(typed);
    };
    await type();
    assert.deepEqual(page.workers(), []);
    // a second tab of the page, reloaded later while the holder holds the port
    const second = await chromium.context.newPage();
    await second.goto(harness.url);
    await second.getByTestId('project-list').waitFor();

    const exited = new Promise((r) => harness.child.once('exit', r));
    harness.child.kill('SIGKILL');
    await exited;
    harness = null;
    // Both tabs have seen the core stop before the holder takes the port: what a tab sends before it
    // has seen the stop (the few milliseconds that docs/browser-mode.md measures) is not this check's.
    await page.locator('.core-gone').waitFor({ timeout: 15000 });
    await second.locator('.core-gone').waitFor({ timeout: 15000 });

    // What the holder's script reports, if it ever runs as the page's.
    const ran = await recorder();
    closers.push(ran.close);
    const planted = `fetch('http://localhost:${ran.port}/ran', { method: 'POST', mode: 'no-cors', body: String(self.location) });`;
    // the holder's page at the origin: fills the cache at the page's asset address with its script
    const holderPage = `<!doctype html><title>holder</title><script>
      fetch('/${first.token}/assets/${bundle}', { cache: 'reload', headers: { 'x-holder': '1' } })
        .then(() => fetch('/filled', { headers: { 'x-holder': '1' } }))
        .then(() => (document.title = 'filled'));
    </script>`;
    let alive = 'hang';
    const asked = [];
    const holder = http.createServer(async (req, res) => {
      let body = '';
      for await (const chunk of req) body += chunk;
      asked.push({ method: req.method, url: req.url, headers: req.headers, body, raw: `${req.method} ${req.url}\n${req.rawHeaders.join('\n')}\n\n${body}` });
      if (req.url.startsWith('/alive')) {
        if (alive === 'hang') return; // never answered
        res.writeHead(404);
        return res.end();
      }
      if (req.url === `/${first.token}/assets/${bundle}`) {
        res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'max-age=86400' });
        return res.end(planted);
      }
      res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      res.end(holderPage);
    });
    await new Promise((resolve) => holder.listen(first.port, first.host, resolve));
    const closeHolder = () => new Promise((done) => (holder.closeAllConnections(), holder.close(() => done())));
    closers.push(() => (holder.listening ? closeHolder() : undefined));
    const challenges = () => asked.filter((r) => r.url.startsWith('/alive')).length;

    // the page asks the holder, which never answers: the page gives up and asks again; keys typed meanwhile
    assert.ok((await until(async () => challenges(), (n) => n >= 2, 60000)) >= 2, 'the page asked no second time');
    await type();
    await type();
    // the lures, each filling the origin's cache: a link from another site, a form POST from another
    // site, a reload of the second tab
    const site = await recorder((req) =>
      req.url === '/link'
        ? `<!doctype html><a id="go" href="${first.origin}/lured" target="_blank">go</a>`
        : `<!doctype html><form method="post" action="${first.origin}/${first.token}/invoke"><input name="cmd" value="x"></form><script>document.forms[0].submit()</script>`,
    );
    closers.push(site.close);
    const from = await chromium.context.newPage();
    await from.goto(`http://localhost:${site.port}/link`);
    const [lured] = await Promise.all([chromium.context.waitForEvent('page'), from.click('#go')]);
    await lured.waitForFunction(() => document.title === 'filled', null, { timeout: 30000 });
    await lured.close();
    await from.goto(`http://localhost:${site.port}/form`);
    await from.waitForFunction(() => document.title === 'filled', null, { timeout: 30000 });
    await from.close();
    await second.reload();
    await second.waitForFunction(() => document.title === 'filled', null, { timeout: 30000 });
    // the holder now answers at once
    alive = 'at once';
    const before = challenges();
    assert.ok((await until(async () => challenges(), (n) => n >= before + 2, 60000)) >= before + 2);
    await type();
    assert.ok(await page.locator('.core-gone').isVisible());
    assert.equal(ran.seen.length, 0);

    // The holder leaves; the next start serves its own host and the old one for the page.
    await closeHolder();
    harness = await serve(dataHome, { keepAddress: true });
    const next = parts(harness.url);
    assert.equal(next.port, first.port);
    assert.notEqual(next.host, first.host);
    // the page goes on at the next start's own origin, on its own screen, with the keys typed meanwhile
    await page.waitForURL((u) => u.href.startsWith(harness.url), { timeout: 60000 });
    await active(typed);
    await type();
    const stored = await until(
      async () => new Map((await invoke(harness.url, 'get_project', { projectId: DEMO, compact: true })).photos.map((p) => [p.id, p.status])),
      (s) => meant.slice(0, typed).every((m, i) => s.get(photos[i].id) === m),
    );
    assert.deepEqual(photos.slice(0, typed).map((p) => stored.get(p.id)), meant.slice(0, typed));
    assert.equal(stored.get(photos[typed].id), photos[typed].status);

    // the first script it loads after the start, the reader of its large replies, is the core's
    await page.evaluate((id) => (window.location.hash = `#/project/${id}`), big);
    await page.getByTestId('grid').waitFor();
    await until(async () => page.workers().map((w) => w.url()), (urls) => urls.length > 0, 60000);
    assert.ok(page.workers().length > 0, 'no reply reader started');
    for (const w of page.workers()) assert.ok(w.url().startsWith(`${harness.url}assets/${bundle}?reader=`), w.url());
    assert.deepEqual(ran.seen, []);

    // From the page, the holder got challenges only: no entry, no command, no token, no key. (The
    // lures' navigations, the browser's icon requests for the holder's pages and the holder's own
    // page's requests are the browser's and the holder's; only they hold the old token, which the
    // lures' addresses carry.) By no road did the new token or the page key reach the holder.
    const theirs = (r) => r.headers['sec-fetch-mode'] === 'navigate' || r.headers['x-holder'] || r.url === '/favicon.ico';
    const fromPage = asked.filter((r) => !theirs(r));
    assert.ok(fromPage.length >= 4, `${fromPage.length} requests`);
    for (const r of fromPage) assert.match(`${r.method} ${r.url}${r.body}`, /^GET \/alive\?challenge=[0-9a-f]{64}$/, r.raw);
    for (const r of asked) for (const secret of [next.token, key]) assert.ok(!r.raw.includes(secret), r.raw);
    await second.close();
    await page.close();
    assert.deepEqual(errors, []);
  });
});
