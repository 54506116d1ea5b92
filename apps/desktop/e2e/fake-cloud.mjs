// A loopback fake of the account cloud for browser tests, in node: desktop sign-in with PKCE (the
// exchange checks that the verifier's S256 is the challenge the start posted), the account, device
// registration and sign-out, the hosted-AI account, the plan catalog, and the shared review
// service's promotion paths. Its sign-in page stands for the user signing in in the browser: it
// answers with the callback link the browser would hand to the application.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import http from 'node:http';

const PREFIX = '/api/v2';
const hex32 = () => randomBytes(32).toString('hex');
const s256 = (verifier) => createHash('sha256').update(verifier).digest('base64url');

/** Starts the fake on 127.0.0.1; `user` is the account "/auth/me" answers. */
export async function startFakeCloud(user) {
  const attempts = new Map(); // request_id → { state, challenge, code }
  const tokens = new Set();
  // `aiAccount` is the hosted-AI account answer; `routes` answers further paths below the API prefix
  // by "METHOD /path" (a handler gets the request, the response and the body text).
  // `aiAccount` is the hosted-AI account answer; `routes` answers further paths below the API prefix
  // by "METHOD /path" (a handler gets the request, the response and the body text).
  const fake = {
    user,
    requests: [],
    revoked: [],
    exchanges: [],
    aiAccount: { plan: 'studio' },
    routes: new Map(),
    catalog: { plans: [{ id: 'studio_monthly', name: 'Studio <i>月付</i>', price: '¥38' }] },
    cloudProjectId: randomUUID(),
    manifest: null,
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fake');
    let body = '';
    for await (const chunk of req) body += chunk;
    const auth = req.headers.authorization ?? null;
    fake.requests.push({ method: req.method, path: url.pathname, auth, body });
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };

    if (req.method === 'GET' && url.pathname === '/shared') {
      const attempt = attempts.get(url.searchParams.get('request'));
      if (url.searchParams.get('desktop') !== '1' || !attempt || attempt.state !== url.searchParams.get('state')) return send(404, {});
      attempt.code = hex32();
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(`halvesta://callback?code=${attempt.code}&state=${attempt.state}`);
    }
    if (!url.pathname.startsWith(PREFIX)) return send(404, {});
    if (req.method === 'GET' && url.pathname === `${PREFIX}/billing/catalog`) return send(200, fake.catalog);
    const key = `${req.method} ${url.pathname.slice(PREFIX.length)}`;
    let json = {};
    try {
      if (req.method === 'POST') json = JSON.parse(body);
    } catch {
      return send(400, {});
    }

    if (key === 'POST /auth/desktop/start') {
      const requestId = hex32();
      attempts.set(requestId, { state: json.state, challenge: json.code_challenge, code: null });
      return send(200, { request_id: requestId, login_url: `${fake.origin}/shared?desktop=1&request=${requestId}&state=${json.state}` });
    }
    if (key === 'POST /auth/desktop/exchange') {
      const attempt = attempts.get(json.request_id);
      const verified = !!attempt && typeof json.code_verifier === 'string' && s256(json.code_verifier) === attempt.challenge;
      fake.exchanges.push({ challenge: attempt?.challenge ?? null, verified });
      if (!attempt || !attempt.code || attempt.code !== json.code || attempt.state !== json.state || !verified) {
        return send(400, { error: { code: 'INVALID_GRANT' } });
      }
      attempts.delete(json.request_id);
      const token = hex32();
      tokens.add(token);
      return send(200, { token, user: fake.user });
    }
    const token = auth?.startsWith('Bearer ') ? auth.slice(7) : null;
    if (!token || !tokens.has(token)) return send(401, { error: { code: 'UNAUTHORIZED' } });
    if (key === 'GET /auth/me') return send(200, fake.user);
    if (key === 'POST /auth/logout') {
      tokens.delete(token);
      fake.revoked.push(token);
      return send(200, {});
    }
    if (key === 'POST /devices') return send(200, { id: randomUUID() });
    if (req.method === 'POST' && /^\/devices\/[^/]+\/session$/.test(key.slice(5))) return send(200, {});
    if (key === 'GET /ai/account') return send(200, fake.aiAccount);
    const route = fake.routes.get(key);
    if (route) return route(req, res, body);
    if (key === 'GET /billing/overview') return send(200, { plan: 'studio' });
    if (key === 'GET /stats/overview') return send(200, { photos: 3 });
    if (key === 'GET /workspaces') return send(200, [{ id: 'w-1', owner_id: fake.user.id }]);
    if (key === 'POST /promotions') {
      fake.manifest = json;
      return send(200, { project_id: fake.cloudProjectId, manifest_digest: createHash('sha256').update(body).digest('hex'), state: 'STAGING' });
    }
    const project = `/projects/${fake.cloudProjectId}`;
    if (req.method === 'PUT' && key.startsWith(`PUT ${project}/previews/`)) return send(200, {});
    if (key === `POST ${project}/finalize`) {
      const m = fake.manifest ?? {};
      return send(200, {
        authority: 'CLOUD',
        project_id: fake.cloudProjectId,
        workspace_id: m.workspace_id,
        promotion_id: m.promotion_id,
        manifest_digest: json.manifest_digest,
        from_revision: m.from_revision,
      });
    }
    return send(404, {});
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.origin = `http://127.0.0.1:${server.address().port}`;
  fake.liveTokens = () => [...tokens];
  /** A live token, as a finished sign-in would have received it. */
  fake.issueToken = () => {
    const token = hex32();
    tokens.add(token);
    return token;
  };
  fake.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return fake;
}
