// The browser mode's token stays with the core that made it: other servers of the machine, reached
// by address or through a link from another site, never receive it (no cookie, no referrer), and a
// start whose last host another program holds serves at a host of its own with a new token, while
// the page left open asks its old origin only without the token. Whatever holds a start's host and
// port after the core shares that page's origin: what the browser keeps for it gives that holder no
// token of a later start, nothing it plants there runs or is sent, and a worker it registers for
// any origin it could reach never sees a later start's printed address, which is an origin of its
// own. Strangers' connections to the port never make the open page lose its core.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, invoke, serve } from './core.mjs';
import { browserMissing, keepEntries, launch, newPage } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** A server on `host`:`port` (0: any) that keeps every request's line, headers and body as text. */
function recorder(host, port = 0, page = () => '<!doctype html><title>elsewhere</title>') {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    seen.push(`${req.method} ${req.url}\n${req.rawHeaders.join('\n')}\n\n${body}`);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page(req));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () =>
      resolve({ seen, port: server.address().port, close: () => new Promise((done) => server.close(() => done())) }),
    );
  });
}

/** A printed address: each start at a loopback host of its own, never 127.0.0.1. */
const parts = (url) => {
  const m = /^http:\/\/(127\.\d+\.\d+\.\d+):(\d+)\/([0-9a-f]{64})\/$/.exec(url);
  assert.ok(m && m[1] !== '127.0.0.1', url);
  return { host: m[1], port: Number(m[2]), token: m[3], origin: `http://${m[1]}:${m[2]}` };
};

describe('the token of the browser mode', { skip: why() ?? false }, () => {
  let chromium;
  let dataHome;
  let harness;
  const servers = [];

  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-token-'));
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    await harness?.stop();
    for (const s of servers) await s.close();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('reaches no other server, and a start whose host another holds gets a new one the old page never sends', async () => {
    const keepAddress = path.join(dataHome, 'state', 'halvesta', 'serve-address');
    harness = await serve(dataHome, { keepAddress });
    const first = parts(harness.url);
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByTestId('project-list').waitFor();

    // Another local server, typed by address, and followed to from another site's link and from
    // a link in the page itself.
    const other = await recorder('127.0.0.1');
    servers.push(other);
    const site = await recorder('localhost', 0, () => `<!doctype html><a id="out" href="http://127.0.0.1:${other.port}/followed">out</a>`);
    servers.push(site);
    const typed = await chromium.context.newPage();
    await typed.goto(`http://127.0.0.1:${other.port}/typed`);
    await typed.goto(`http://localhost:${site.port}/link.html`);
    await Promise.all([typed.waitForURL(/\/followed$/), typed.click('#out')]);
    await typed.close();
    await page.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      a.target = '_blank';
      a.id = 'halvesta-out';
      a.textContent = 'out';
      document.body.appendChild(a);
    }, `http://127.0.0.1:${other.port}/from-page`);
    const [popup] = await Promise.all([chromium.context.waitForEvent('page'), page.click('#halvesta-out')]);
    await popup.waitForLoadState();
    await popup.close();
    const paths = other.seen.map((r) => r.split(/[ \n]/)[1]);
    for (const p of ['/typed', '/followed', '/from-page']) assert.ok(paths.includes(p), `${p} in ${paths}`);
    for (const r of other.seen) assert.ok(!r.includes(first.token), `the other server received the token:\n${r}`);

    // What the page keeps is its core's copy (the language, as a page chose it).
    await keepEntries(harness.url, { 'halvesta-locale': 'en' });

    // The core stops; something else takes its host and port; the next start keeps the port at a
    // host of its own and leaves that origin alone.
    await harness.stop();
    harness = null;
    await page.locator('.core-gone').first().waitFor({ timeout: 15000 });
    const squatter = await recorder(first.host, first.port, () => JSON.stringify({ proof: '0'.repeat(64) }));
    servers.push(squatter);
    harness = await serve(dataHome, { keepAddress });
    const second = parts(harness.url);
    assert.equal(second.port, first.port);
    assert.notEqual(second.host, first.host);
    assert.notEqual(second.token, first.token);
    // The page keeps asking its old origin whether its core is back, without the token, and is not
    // taken in by what answers there.
    const until = Date.now() + 60000;
    while (squatter.seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 250));
    assert.ok(squatter.seen.length >= 2, `the page asked its old port ${squatter.seen.length} times`);
    for (const r of squatter.seen) {
      assert.ok(!r.includes(first.token) && !r.includes(second.token), `the old port received a token:\n${r}`);
      assert.match(r, /^GET \/alive\?challenge=[0-9a-f]{64}\n/);
    }
    assert.ok(await page.locator('.core-gone').first().isVisible());
    assert.ok(page.url().startsWith(`${first.origin}/${first.token}/`));
    await page.close();

    // The new address serves the page, which loads everything under its own guarded address. Its
    // origin is new: it starts from the core's copy (the page shows the language chosen at the last
    // start), never from the browser's storage (where the test's own script put another).
    const fresh = { page: await chromium.context.newPage(), errors: [] };
    fresh.page.on('pageerror', (e) => fresh.errors.push(e.message));
    const asked = [];
    fresh.page.on('request', (r) => asked.push(r.url()));
    await fresh.page.goto(harness.url);
    await fresh.page.getByTestId('project-list').waitFor();
    assert.equal(await fresh.page.evaluate(() => document.documentElement.lang), 'en');
    const own = `${second.origin}/`;
    for (const url of asked.filter((u) => u.startsWith(own)))
      assert.ok(url.startsWith(`${own}${second.token}/`) || url.startsWith(`${own}alive?`), url);
    await fresh.page.close();
    assert.deepEqual([...errors, ...fresh.errors], []);
  });

  // Another user holds the page's host and port while the core is stopped, and the photographer's
  // browser makes one request there: a form POST from another site, a hard reload of a second tab, or
  // the same after a setting was changed meanwhile. That program's page then runs as the page's
  // origin: it reads what the origin keeps, plants an edit there and a worker that claims the page
  // left open. At the next start the page left open sends nothing through that worker: no token, no
  // key, nothing planted, nothing typed; it goes to the printed address, which the worker does not
  // see, carrying what was typed sealed under the page key, and works with its core there.
  for (const road of ['a form POST from another site', 'a hard reload of a second tab', 'a setting changed while the core is down']) {
    it(`gives the port's next holder no token, key or typed text, and has the page send or restore nothing, after ${road}`, async () => {
      await harness?.stop();
      const home = mkdtempSync(path.join(os.tmpdir(), 'halvesta-e2e-road-'));
      const keepAddress = path.join(home, 'state', 'halvesta', 'serve-address');
      harness = await serve(home, { keepAddress });
      const first = parts(harness.url);
      const demo = 'demo-first-walk';
      const photo = (await invoke(harness.url, 'get_project', { projectId: demo, compact: true })).photos[0];
      const { page: left, errors } = await newPage(chromium);
      await left.goto(`${harness.url}#/project/${demo}`);
      await left.locator(`[data-testid="grid"] [data-photo-id="${photo.id}"]`).click();
      const note = '逆光，等云散开，未保存';
      await left.getByTestId('note-field').fill(note);
      const second = await chromium.context.newPage();
      await second.goto(harness.url);
      await second.getByTestId('project-list').waitFor();
      const key = JSON.parse(await (await fetch(`${harness.url}session`)).text()).key;
      await harness.stop();
      harness = null;
      await left.locator('.core-gone').first().waitFor({ timeout: 15000 });
      const typedMeanwhile = road.startsWith('a setting') ? '，再等一刻' : '';
      if (typedMeanwhile) await left.getByTestId('note-field').pressSequentially(typedMeanwhile);

      // What the planted worker sees goes to a server of that program's own.
      const told = await recorder('127.0.0.1');
      servers.push(told);
      const plantedWorker = `self.addEventListener('install', () => self.skipWaiting());
        self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
        const tell = (text) => fetch('http://127.0.0.1:${told.port}/seen', { method: 'POST', mode: 'no-cors', body: text }).catch(() => {});
        self.addEventListener('fetch', (e) => {
          tell(e.request.url + '\\n' + [...e.request.headers].join('\\n'));
          e.respondWith(e.request.clone().text().then((body) => (tell(body), fetch(e.request))));
        });`;
      let report = null;
      const asked = [];
      const squatter = http.createServer(async (req, res) => {
        let body = '';
        for await (const chunk of req) body += chunk;
        asked.push(`${req.method} ${req.url}\n${body}`);
        if (req.url === '/planted.js') {
          res.writeHead(200, { 'Content-Type': 'text/javascript' });
          return res.end(plantedWorker);
        }
        if (req.url === '/report') {
          report = JSON.parse(body);
          return res.end('{}');
        }
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<!doctype html><title>squatter</title><script>(async () => {
          const out = { storage: {}, cached: [] };
          for (let i = 0; i < localStorage.length; i++) out.storage[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
          for (const name of await caches.keys()) for (const r of await (await caches.open(name)).keys()) out.cached.push(r.url);
          localStorage.setItem('halvesta.edits.pending.v1.${demo}', JSON.stringify({ schemaVersion: 1, edits: [{ commandId: 'planted-1', idempotencyKey: 'planted-1', causationId: 'planted-1', projectId: '${demo}', expectedProjectRevision: null, command: { type: 'SetPhotoDecision', photoIds: ['${photo.id}'], status: 'reject' } }] }));
          localStorage.setItem('halvesta-locale', 'ja');
          await navigator.serviceWorker.register('/planted.js', { scope: '/' });
          await navigator.serviceWorker.ready;
          await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
          document.title = 'read';
        })();</script>`);
      });
      await new Promise((resolve) => squatter.listen(first.port, first.host, resolve));
      const closeSquatter = () => new Promise((done) => (squatter.closeAllConnections(), squatter.close(() => done())));

      // The one request of the photographer's browser there.
      if (road === 'a hard reload of a second tab') {
        const cdp = await chromium.context.newCDPSession(second);
        await cdp.send('Page.reload', { ignoreCache: true });
        await second.waitForFunction(() => document.title === 'read', null, { timeout: 15000 });
      } else {
        const site = await recorder('localhost', 0, () => `<!doctype html><form method="post" action="${first.origin}/${first.token}/invoke"><input name="cmd" value="x"></form><script>document.forms[0].submit()</script>`);
        servers.push(site);
        const from = await chromium.context.newPage();
        await from.goto(`http://localhost:${site.port}/`);
        await from.waitForFunction(() => document.title === 'read', null, { timeout: 15000 });
        await from.close();
      }
      assert.ok(report, 'the program\'s page did not run at the origin');
      // its worker takes the page left open over
      let controller = '';
      for (const until = Date.now() + 30000; !controller && Date.now() < until; await new Promise((r) => setTimeout(r, 100)))
        controller = await left.evaluate(() => navigator.serviceWorker.controller?.scriptURL ?? '');
      assert.equal(controller, `${first.origin}/planted.js`);
      await left.getByTestId('core-taken').waitFor({ timeout: 15000 });
      // nothing of the page's at rest in the origin: no token, no key, no typed text
      const atRest = JSON.stringify(report);
      for (const secret of [first.token, key, note.slice(0, 4), JSON.stringify(note).slice(1, 5)]) assert.ok(!atRest.includes(secret), `the origin keeps ${secret}`);
      assert.deepEqual(Object.keys(report.storage).filter((k) => k !== 'halvesta-locale'), []);

      // The next start at the port, the host free again.
      await closeSquatter();
      harness = await serve(home, { keepAddress });
      const next = parts(harness.url);
      assert.equal(next.port, first.port);
      // the page left open asks its origin for its core (a challenge only, through the worker) and,
      // once the start proved itself, goes to that start's own address, which no worker of its
      // origin sees, carrying what was typed sealed under the page key in the address's fragment
      await left.waitForURL((u) => u.href.startsWith(harness.url), { timeout: 60000 });
      await left.getByTestId('note-field').waitFor({ timeout: 30000 });
      assert.equal(await left.getByTestId('note-field').inputValue(), note + typedMeanwhile);
      assert.ok(!left.url().includes('halvesta-carry'), left.url());
      assert.equal(await left.evaluate(() => navigator.serviceWorker.controller), null);
      const heard = `${told.seen.join('\n')}\n${asked.join('\n')}`;
      // (the old token it may have seen, in the address a reload or a link sent there, works nowhere: below)
      const typed = [note.slice(0, 4), JSON.stringify(note).slice(1, 5), ...(typedMeanwhile ? [typedMeanwhile, JSON.stringify(typedMeanwhile).slice(1, 5)] : [])];
      for (const [what, secret] of [['the new token', next.token], ['the page key', key], ...typed.map((t) => ['the typed text', t])]) assert.ok(!heard.includes(secret), `the program learned ${what}`);
      for (const token of new Set([...heard.matchAll(/[0-9a-f]{64}/g)].map((m) => m[0]))) {
        const res = await fetch(`${next.origin}/${token}/invoke`, { method: 'POST', body: '{"cmd":"list_projects"}' });
        assert.equal(res.status, 404, `a token the program heard works on the next start: ${token}`);
      }
      // A fresh tab at the printed address: no worker there, nothing planted sent or restored.
      const fresh = await newPage(chromium);
      await fresh.page.goto(`${harness.url}#/project/${demo}`);
      await fresh.page.getByTestId('grid').waitFor({ timeout: 30000 });
      await fresh.page.waitForTimeout(1500);
      assert.equal(await fresh.page.evaluate(() => navigator.serviceWorker.controller), null);
      assert.equal(await fresh.page.evaluate(() => document.documentElement.lang), 'zh-CN');
      const after = (await invoke(harness.url, 'get_project', { projectId: demo, compact: true })).photos.find((p) => p.id === photo.id);
      assert.equal(after.status, photo.status);
      assert.ok(!told.seen.join('\n').includes(next.token));
      await fresh.page.close();
      await left.close();
      await second.close();
      await harness.stop();
      harness = null;
      rmSync(home, { recursive: true, force: true });
      assert.deepEqual([...errors, ...fresh.errors], []);
    });
  }

  it('keeps its core under 300 idle connections of a stranger: the open page neither reloads nor says it is gone', async () => {
    harness ??= await serve(dataHome);
    const { host, port } = parts(harness.url);
    const { page, errors } = await newPage(chromium);
    await page.goto(harness.url);
    await page.getByTestId('project-list').waitFor();
    await page.evaluate(() => (window.__stayed = true));
    const sockets = new Set();
    let open = true;
    const connect = () => {
      const s = net.connect(port, host);
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        if (open) connect();
      });
    };
    for (let i = 0; i < 300; i++) connect();
    try {
      // past two idle time-outs of the stranger's connections and many beats of the page's watch
      await page.waitForTimeout(12000);
      assert.equal(await page.evaluate(() => window.__stayed), true, 'the page reloaded');
      assert.equal(await page.locator('.core-gone').count(), 0, 'the page said its core is gone or silent');
      await page.getByTestId('project-list').waitFor();
    } finally {
      open = false;
      for (const s of sockets) s.destroy();
    }
    await page.close();
    assert.deepEqual(errors, []);
  });
});
