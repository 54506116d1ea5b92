// The browser mode's token stays with the core that made it: other servers on 127.0.0.1, reached
// by address or through a link from another site, never receive it (no cookie, no referrer), and a
// start that cannot keep the last port makes a new token, while the page left open asks its old
// port only without the token.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, serve } from './core.mjs';
import { browserMissing, launch, newPage } from './support.mjs';

function why() {
  if (!existsSync(HARNESS)) return `no headless harness at ${HARNESS} (build it, or set HALVESTA_HEADLESS)`;
  return browserMissing();
}

/** A server on `host`:`port` (0: any) that keeps every request's line and headers as text. */
function recorder(host, port = 0, page = () => '<!doctype html><title>elsewhere</title>') {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}\n${req.rawHeaders.join('\n')}`);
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

const parts = (url) => {
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]{64})\/$/.exec(url);
  assert.ok(m, url);
  return { port: Number(m[1]), token: m[2] };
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

  it('reaches no other server, and a start on another port gets a new one the old page never sends', async () => {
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

    // The core stops; something else takes its port; the next start cannot keep it.
    await harness.stop();
    harness = null;
    await page.locator('.core-gone').first().waitFor({ timeout: 15000 });
    const squatter = await recorder('127.0.0.1', first.port, () => JSON.stringify({ proof: '0'.repeat(64) }));
    servers.push(squatter);
    harness = await serve(dataHome, { keepAddress });
    const second = parts(harness.url);
    assert.notEqual(second.port, first.port);
    assert.notEqual(second.token, first.token);
    // The page keeps asking its old port whether its core is back, without the token, and is not
    // taken in by what answers there.
    const until = Date.now() + 15000;
    while (squatter.seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 250));
    assert.ok(squatter.seen.length >= 2, `the page asked its old port ${squatter.seen.length} times`);
    for (const r of squatter.seen) {
      assert.ok(!r.includes(first.token) && !r.includes(second.token), `the old port received a token:\n${r}`);
      assert.match(r, /^GET \/alive\?challenge=[0-9a-f]{64}\n/);
    }
    assert.ok(await page.locator('.core-gone').first().isVisible());
    assert.ok(page.url().startsWith(`http://127.0.0.1:${first.port}/${first.token}/`));
    await page.close();

    // The new address serves the page, which loads everything under its own guarded address.
    const fresh = await newPage(chromium);
    const asked = [];
    fresh.page.on('request', (r) => asked.push(r.url()));
    await fresh.page.goto(harness.url);
    await fresh.page.getByTestId('project-list').waitFor();
    const own = `http://127.0.0.1:${second.port}/`;
    for (const url of asked.filter((u) => u.startsWith(own)))
      assert.ok(url.startsWith(`${own}${second.token}/`) || url.startsWith(`${own}alive?`), url);
    await fresh.page.close();
    assert.deepEqual([...errors, ...fresh.errors], []);
  });
});
