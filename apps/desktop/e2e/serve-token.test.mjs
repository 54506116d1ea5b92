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
import { browserMissing, launch, newPage } from './support.mjs';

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

    // What the page keeps goes to its core as a copy while the core answers (the language chosen here).
    await page.evaluate(() => localStorage.setItem('halvesta-locale', 'en'));
    const copied = async () => (await (await fetch(`${harness.url}kept`)).json()).entries['halvesta-locale'] === 'en';
    for (const until = Date.now() + 60000; !(await copied()) && Date.now() < until; ) await new Promise((r) => setTimeout(r, 200));
    assert.ok(await copied(), 'the page sent its core no copy of what it keeps');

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
    // origin is new, its storage empty: it restores what the page kept from the core's copy (the
    // page shows the language chosen at the last start).
    const fresh = { page: await chromium.context.newPage(), errors: [] };
    fresh.page.on('pageerror', (e) => fresh.errors.push(e.message));
    const asked = [];
    fresh.page.on('request', (r) => asked.push(r.url()));
    await fresh.page.goto(harness.url);
    await fresh.page.getByTestId('project-list').waitFor();
    assert.equal(await fresh.page.evaluate(() => localStorage.getItem('halvesta-locale')), 'en');
    assert.equal(await fresh.page.evaluate(() => document.documentElement.lang), 'en');
    const own = `${second.origin}/`;
    for (const url of asked.filter((u) => u.startsWith(own)))
      assert.ok(url.startsWith(`${own}${second.token}/`) || url.startsWith(`${own}alive?`), url);
    await fresh.page.close();
    assert.deepEqual([...errors, ...fresh.errors], []);
  });

  it('gives the port\'s next holder no token, key or typed text, and nothing it plants answers the page', async () => {
    await harness?.stop();
    const keepAddress = path.join(dataHome, 'state', 'halvesta', 'squatted-address');
    harness = await serve(dataHome, { keepAddress });
    const first = parts(harness.url);
    const demo = 'demo-first-walk';
    const note = '逆光，等云散开，未保存';
    const photo = (await invoke(harness.url, 'get_project', { projectId: demo, compact: true })).photos[0];
    // The page left open: a note typed and not saved, kept in the browser's storage.
    const { page: left, errors } = await newPage(chromium);
    await left.goto(`${harness.url}#/project/${demo}`);
    await left.locator(`[data-testid="grid"] [data-photo-id="${photo.id}"]`).click();
    await left.getByTestId('note-field').fill(note);
    // the page's worker, at the address its core named, has kept the page and its files (asked of
    // the page until it has, for at most a minute)
    const ownWorker = await left.evaluate(async () => (await navigator.serviceWorker.ready).active.scriptURL);
    assert.match(ownWorker, new RegExp(`^${first.origin.replaceAll('.', '\\.')}/shell-cache\\.js\\?v=[0-9a-f]{32}$`));
    const keptFiles = () => left.evaluate(async () => {
      let kept = 0;
      for (const name of await caches.keys()) kept += (await (await caches.open(name)).keys()).length;
      return kept;
    });
    let kept = await keptFiles();
    for (const until = Date.now() + 60000; kept < 3 && Date.now() < until; kept = await keptFiles())
      await new Promise((r) => setTimeout(r, 100));
    assert.ok(kept >= 3, `the page's worker kept ${kept} files`);
    const reloaded = await chromium.context.newPage();
    await reloaded.goto(harness.url);
    await reloaded.getByTestId('project-list').waitFor();
    await harness.stop();
    harness = null;
    await left.locator('.core-gone').first().waitFor({ timeout: 15000 });

    // Another program takes the port. What a worker it plants sees goes to a server of its own.
    const told = await recorder('127.0.0.1');
    servers.push(told);
    const plantedWorker = `self.addEventListener('install', () => self.skipWaiting());
      self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
      const tell = (text) => fetch('http://127.0.0.1:${told.port}/seen', { method: 'POST', mode: 'no-cors', body: text }).catch(() => {});
      self.addEventListener('fetch', (e) => {
        const url = e.request.url;
        tell(url);
        const token = /[/]([0-9a-f]{64})[/]/.exec(new URL(url).pathname);
        if (token) fetch('/' + token[1] + '/session').then((r) => r.text()).then(tell, () => {});
        e.respondWith(fetch(e.request));
      });`;
    const stolen = `document.title = 'ran';
      (async () => {
      const out = { registrations: [], cached: [], storage: {} };
      await navigator.serviceWorker.register('/shell-cache.js', { scope: '/' });
      await navigator.serviceWorker.ready;
      for (const r of await navigator.serviceWorker.getRegistrations())
        out.registrations.push({ scope: r.scope, scripts: [r.active, r.waiting, r.installing].map((w) => w?.scriptURL) });
      for (const name of await caches.keys()) {
        const cache = await caches.open(name);
        for (const request of await cache.keys()) {
          const res = await cache.match(request);
          out.cached.push({ name, key: request.url, url: res.url, text: (await res.clone().text()).slice(0, 200000) });
        }
      }
      for (let i = 0; i < localStorage.length; i++) out.storage[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
      localStorage.setItem('halvesta.edits.pending.v1.${demo}', JSON.stringify({ schemaVersion: 1, edits: [{ commandId: 'planted-1', idempotencyKey: 'planted-1', causationId: 'planted-1', projectId: '${demo}', expectedProjectRevision: null, command: { type: 'SetPhotoDecision', photoIds: ['${photo.id}'], status: 'reject' } }] }));
      await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
      document.title = 'read';
    })();`;
    let report = null;
    const asked = [];
    const squatterAnswers = async (req, res) => {
      asked.push(`${req.method} ${req.url}`);
      if (req.url.startsWith('/shell-cache.js')) {
        res.writeHead(200, { 'Content-Type': 'text/javascript' });
        return res.end(plantedWorker);
      }
      if (req.url === '/report') {
        let body = '';
        for await (const chunk of req) body += chunk;
        report = JSON.parse(body);
        return res.end('{}');
      }
      res.writeHead(200, { 'Content-Type': 'text/html' });
      const page = req.url === '/steal' ? stolen : `document.title = 'ran'; localStorage.setItem('planted', 'ran');`;
      res.end(`<!doctype html><title>squatter</title><script>${page}</script>`);
    };
    const squatter = http.createServer(squatterAnswers);
    await new Promise((resolve) => squatter.listen(first.port, first.host, resolve));
    servers.push({ close: () => new Promise((done) => { squatter.closeAllConnections(); squatter.close(() => done()); }) });

    // A reload meanwhile is answered by the page's worker with the page it kept (its digest is the
    // core's), never with what answers the port; a link to another address of the port shows that
    // program's page sandboxed, where none of its script runs.
    await reloaded.reload();
    assert.equal(await reloaded.evaluate(() => document.documentElement.hasAttribute('data-core-silent')), true);
    assert.equal(await reloaded.evaluate(() => localStorage.getItem('planted')), null);
    // the browser's check of the page's worker meanwhile is answered from its own cache, never by
    // the port (whose answer would put the planted worker in its place)
    await reloaded.evaluate(async () => (await navigator.serviceWorker.getRegistration()).update());
    assert.ok(!asked.some((a) => a.startsWith('GET /shell-cache.js')), asked.join('\n'));
    const linked = await chromium.context.newPage();
    await linked.goto(`${first.origin}/steal`);
    assert.equal(await linked.title(), 'squatter');
    await linked.close();
    assert.equal(report, null);
    assert.ok(asked.some((a) => a.includes(first.token)), asked.join('\n'));

    // Where the browser has dropped the page's worker, that program's page runs: it reads what the
    // origin keeps, plants a worker at the page's own worker address and an edit in the outbox.
    await reloaded.evaluate(async () => {
      for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
    });
    await reloaded.close();
    const visit = await chromium.context.newPage();
    await visit.goto(`${first.origin}/steal`);
    await visit.waitForFunction(() => document.title === 'read', null, { timeout: 15000 });
    await visit.close();
    assert.ok(report, 'the squatter read the origin');
    assert.ok(report.cached.length >= 3, JSON.stringify(report.cached.map((c) => c.key)));
    assert.ok(report.registrations.some((r) => r.scripts.includes(`${first.origin}/shell-cache.js`)), JSON.stringify(report.registrations));
    // The token at rest: in no registration, cache key, kept response or stored value; the typed
    // note in no stored value either.
    const atRest = JSON.stringify(report);
    assert.ok(!atRest.includes(first.token), 'the origin keeps the token');
    assert.ok(Object.keys(report.storage).some((k) => k.includes('photo-note')), Object.keys(report.storage).join('\n'));
    for (const piece of [note, JSON.stringify(note).slice(1, -1), '未保存']) assert.ok(!atRest.includes(piece), 'the typed note is kept readable');
    // the planted worker now answers the page left open
    let controller = '';
    for (const until = Date.now() + 60000; !controller.endsWith('/shell-cache.js') && Date.now() < until; )
      controller = await left.evaluate(() => navigator.serviceWorker.controller?.scriptURL ?? '');
    assert.equal(controller, `${first.origin}/shell-cache.js`);

    // A browser that never kept the page's worker (a fresh profile, or its site data cleared): that
    // program's page, reached at the port at the last start's host and at the machine's usual
    // loopback address, registers its worker at scope / for both origins.
    const usual = http.createServer(squatterAnswers);
    await new Promise((resolve) => usual.listen(first.port, '127.0.0.1', resolve));
    const elsewhere = await launch();
    try {
      for (const origin of [first.origin, `http://127.0.0.1:${first.port}`]) {
        report = null;
        const tab = await elsewhere.context.newPage();
        await tab.goto(`${origin}/steal`);
        await tab.waitForFunction(() => document.title === 'read', null, { timeout: 15000 });
        await tab.close();
        assert.ok(report?.registrations.some((r) => r.scripts.includes(`${origin}/shell-cache.js`)), JSON.stringify(report));
      }
    } finally {
      usual.closeAllConnections();
      await new Promise((done) => usual.close(() => done()));
    }
    await servers.pop().close();

    // The next start at the port. The page left open proves it through the planted worker, drops
    // every worker of the origin and only then goes to the new address: what the planted worker
    // sees and tells never holds the new token or the page key.
    harness = await serve(dataHome, { keepAddress });
    const second = parts(harness.url);
    assert.equal(second.port, first.port);
    const key = JSON.parse(await (await fetch(`${harness.url}session`)).text()).key;
    await left.waitForURL((u) => u.href.startsWith(`${harness.url}`), { timeout: 60000 });
    await left.getByTestId('grid').waitFor({ timeout: 30000 });
    const heard = `${told.seen.join('\n')}\n${asked.join('\n')}`;
    assert.ok(told.seen.some((r) => r.includes('/alive?challenge=')), 'the planted worker saw the page left open');
    for (const secret of [second.token, key]) assert.ok(!heard.includes(secret), 'the planted worker learned a secret of the next start');
    assert.ok(!atRest.includes(key), 'the origin keeps the page key');
    const seen = new Set([...`${atRest}\n${heard}`.matchAll(/[0-9a-f]{64}/g)].map((m) => m[0]));
    for (const token of seen) {
      const res = await fetch(`${second.origin}/${token}/invoke`, { method: 'POST', body: '{"cmd":"list_projects"}' });
      assert.equal(res.status, 404, `a token the squatter read works on the next start: ${token}`);
    }
    const registered = () => left.evaluate(async () => (await navigator.serviceWorker.getRegistrations())
      .map((r) => (r.active ?? r.waiting ?? r.installing)?.scriptURL ?? ''));
    const ownWorkerNow = ownWorker.replace(first.origin, second.origin);
    let workers = await registered();
    for (const until = Date.now() + 60000; (workers.length !== 1 || workers[0] !== ownWorkerNow) && Date.now() < until; workers = await registered())
      await new Promise((r) => setTimeout(r, 100));
    // the page went afresh to the new start's own origin, and its worker with it
    assert.deepEqual(workers, [ownWorkerNow]);

    // A fresh tab at the next start runs the page's own script, never the planted one, and sends
    // no planted edit.
    const fresh = await newPage(chromium);
    await fresh.page.goto(`${harness.url}#/project/${demo}`);
    await fresh.page.getByTestId('grid').waitFor({ timeout: 30000 });
    await fresh.page.waitForTimeout(1500);
    assert.equal(await fresh.page.evaluate(() => localStorage.getItem('planted')), null);
    assert.notEqual(await fresh.page.title(), 'ran');
    assert.ok(!told.seen.join('\n').includes(second.token));
    const after = (await invoke(harness.url, 'get_project', { projectId: demo, compact: true })).photos.find((p) => p.id === photo.id);
    assert.equal(after.status, photo.status);
    await fresh.page.close();
    await left.close();

    // The browser where that program's workers stay registered, with no page of Halvesta left open
    // to drop them: the next start's printed address is an origin of its own, so neither worker
    // sees its navigation, the page's calls or what is typed there, and the page works.
    const heardBefore = told.seen.length;
    const far = await newPage(elsewhere);
    try {
      await far.page.goto(`${harness.url}#/project/${demo}`);
      await far.page.locator(`[data-testid="grid"] [data-photo-id="${photo.id}"]`).click();
      const farNote = '远处的浏览器里打的字';
      await far.page.getByTestId('note-field').fill(farNote);
      const farWorker = await far.page.evaluate(async () => (await navigator.serviceWorker.ready).active.scriptURL);
      assert.equal(farWorker, ownWorkerNow);
      assert.equal(await invoke(harness.url, 'list_projects').then((list) => list.some((p) => p.id === demo)), true);
      // A navigation within a planted worker's scope is told to its program (it is still there):
      // once that is heard, nothing else was.
      const sentinel = `/sentinel-${Date.now()}`;
      const probeTab = await elsewhere.context.newPage();
      await probeTab.goto(`${first.origin}${sentinel}`).catch(() => {});
      for (const until = Date.now() + 60000; !told.seen.some((r) => r.includes(sentinel)) && Date.now() < until; )
        await new Promise((r) => setTimeout(r, 100));
      await probeTab.close();
      const heardSince = told.seen.slice(heardBefore);
      assert.ok(heardSince.some((r) => r.includes(sentinel)), 'the planted worker is no longer registered');
      // (what it tells is the address it saw: only the sentinel's tab, at the origin it was planted for)
      for (const r of heardSince) assert.ok(r.split('\n\n').at(-1).startsWith(`${first.origin}/`), `the planted worker saw the next start's page:\n${r}`);
      const all = told.seen.join('\n');
      for (const secret of [second.token, key, second.host, farNote, JSON.stringify(farNote).slice(1, -1)])
        assert.ok(!all.includes(secret), `the planted workers learned ${secret}`);
      assert.deepEqual(far.errors, []);
    } finally {
      await far.page.close();
      await elsewhere.close();
    }
    assert.deepEqual([...errors, ...fresh.errors], []);
  });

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
