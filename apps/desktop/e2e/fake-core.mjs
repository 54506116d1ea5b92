// A scripted stand-in for the native core, for browser tests of the interface itself: it serves
// the built page and answers the project commands over the same HTTP bridge as the headless
// harness. It keeps just enough project state (decisions, ratings, notes, marks, sequence,
// undo groups) to drive the screens; the real behaviour is tested against the harness.
import { createHmac, randomBytes, randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { FakeCanvas } from './fake-canvas.mjs';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };
const now = () => new Date().toISOString().replace('Z', '+00:00');
const clone = (v) => structuredClone(v);

function photo(i) {
  const id = `ph-${String(i).padStart(5, '0')}`;
  return {
    id, index: i, name: `DSC_${String(i).padStart(4, '0')}.jpg`, originalPath: `/fake/${id}.jpg`,
    thumbnailPath: `/fake/thumb/${i}`, previewPath: `/fake/preview/${i}`, contentSha256: 'c'.repeat(64),
    width: 6000, height: 4000, fileSize: 8000000 + i, status: 'undecided', note: '', rating: 0, bookMark: null, isMissing: false,
  };
}

export function makeProject(id, title, count, over = {}) {
  return {
    id, archived: false, title, brief: '', revision: 1 + count, updatedAt: now(), tags: [],
    photos: Array.from({ length: count }, (_, k) => photo(k + 1)), sequence: [], events: [],
    history: { undoGroupId: null, redoGroupId: null, undoCount: 0, redoCount: 0 }, versions: [], ...over,
  };
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A thumbnail: a PNG landscape whose colours follow the frame number, so screenshots show distinct photos. */
function picture(i, w, h) {
  const hue = (i * 47) % 360;
  const rgb = (hh, l) => {
    const a = 0.4 * Math.min(l, 1 - l);
    const f = (n) => {
      const k = (n + hh / 30) % 12;
      return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
    };
    return [f(0), f(8), f(4)];
  };
  const sky = rgb(hue, 0.62);
  const ground = rgb((hue + 60) % 360, 0.25);
  const sunX = (0.2 + ((i * 37) % 60) / 100) * w;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const ridge = h * (0.62 + 0.12 * Math.sin((x / w) * Math.PI * (2 + (i % 3)) + i));
      const t = y / h;
      let c = y > ridge ? [236, 238, 242] : sky.map((v, k) => Math.round(v * (1 - t) + ground[k] * t));
      if (Math.hypot(x - sunX, y - h * 0.33) < h * 0.12 && y <= ridge) c = [250, 246, 232];
      raw.set(c, y * (w * 3 + 1) + 1 + x * 3);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const pictures = new Map();
function thumb(i, big) {
  const key = `${i}:${big}`;
  if (!pictures.has(key)) pictures.set(key, big ? picture(i, 960, 640) : picture(i, 300, 200));
  return pictures.get(key);
}

export class FakeCore {
  constructor(projects) {
    this.projects = new Map(projects.map((p) => [p.id, p]));
    this.undo = new Map();
    this.redo = new Map();
    this.failNext = null;
    // while set, the server answers no formal edit until this promise settles
    this.holdEdits = null;
    // while set, an export tells its first progress and answers only once this promise settles
    this.holdExport = null;
    this.calls = [];
    this.listeners = new Set();
    this.canvas = new FakeCanvas(this);
  }

  emit(event, payload) {
    for (const l of this.listeners) l({ event, payload });
  }

  view(p) {
    return { ...clone(p), history: { ...p.history } };
  }

  // What the project browser lists of a project ("reply": "summary").
  summary(p) {
    return {
      id: p.id,
      archived: p.archived,
      title: p.title,
      brief: p.brief,
      revision: p.revision,
      updatedAt: p.updatedAt,
      tags: [...p.tags],
      photoCount: p.photos.length,
      keptCount: p.photos.filter((ph) => ph.status === 'keep').length,
      sequenceCount: p.sequence.length,
      covers: p.photos.slice(0, 4).map((ph) => ({ id: ph.id, thumbnailPath: ph.thumbnailPath })),
    };
  }

  handle(cmd, args) {
    this.calls.push({ cmd, args });
    if (this.failNext && this.failNext.cmd === cmd) {
      const e = this.failNext.error;
      this.failNext = null;
      throw e;
    }
    if (this.canvas.handles(cmd)) return this.canvas.handle(cmd, args);
    switch (cmd) {
      case 'list_projects': {
        const archived = args.archived === true;
        return [...this.projects.values()]
          .filter((p) => p.archived === archived)
          .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : a.id < b.id ? -1 : 1))
          .map((p) => (args.reply === 'summary' ? this.summary(p) : this.view(p)));
      }
      case 'get_project': {
        const p = this.projects.get(args.projectId);
        if (!p) throw { code: 'NOT_FOUND', message: '项目不存在', retriable: false };
        if (p.archived) throw { code: 'NOT_FOUND', message: '项目不存在或已归档', retriable: false };
        return this.view(p);
      }
      case 'get_project_window': {
        // the view in windows, as the real core writes it: the head and counts with the first
        const p = this.projects.get(args.projectId);
        if (!p) throw { code: 'NOT_FOUND', message: '项目不存在', retriable: false };
        if (p.archived) throw { code: 'NOT_FOUND', message: '项目不存在或已归档', retriable: false };
        const view = this.view(p);
        const from = args.offset ?? 0;
        const to = from + args.limit;
        const count = (f) => view.photos.filter(f).length;
        const first = from === 0;
        return {
          revision: view.revision,
          photoCount: view.photos.length,
          eventCount: view.events.length,
          offset: from,
          project: first ? { ...view, photos: [], events: [] } : null,
          counts: first
            ? {
              all: view.photos.length,
              keep: count((ph) => ph.status === 'keep'),
              undecided: count((ph) => ph.status === 'undecided'),
              reject: count((ph) => ph.status === 'reject'),
              rated: count((ph) => ph.rating > 0),
              marked: count((ph) => ph.bookMark !== null),
              missing: count((ph) => ph.isMissing),
            }
            : null,
          photos: view.photos.slice(from, to),
          events: view.events.slice(from, to),
        };
      }
      case 'set_project_tags': {
        const p = this.projects.get(args.projectId);
        p.tags = [...new Set(args.tags.map((t) => t.trim()))];
        p.updatedAt = now();
        return { ok: true, tags: p.tags };
      }
      case 'execute_gui_command':
        return this.execute(args.request);
      case 'set_native_menu_locale':
        return null;
      case 'cloud_login_status':
        return { authenticated: false, waiting: false, origin: 'https://cloud.corvalen.app', user: null, error: null };
      case 'choose_import':
        return null;
      case 'inspect_photo_preview':
        return { photoId: args.photoId, outcome: this.previewOutcome ?? 'healthy' };
      case 'repair_photo_previews':
        this.previewOutcome = 'healthy';
        return args.photoIds.map((photoId) => ({ photoId, outcome: 'repaired' }));
      case 'estimate_export':
        return { bytes: 400_000_000 };
      case 'export_project':
        return { path: `/fake/out/corvalen-${args.projectId}.${args.format}`, sha256: '0'.repeat(64), bytes: 400_000_000 };
      case 'cancel_export':
        return false;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  execute(r) {
    const fail = (code, message, currentRevision = null) => ({
      ok: false, data: null, error: { code, currentRevision, message, retryable: code === 'REVISION_CONFLICT' }, revision: currentRevision, requestId: r.commandId,
    });
    const c = r.command;
    if (c.type === 'CreateProject') {
      const p = makeProject(r.projectId, c.title, 0, { brief: c.brief });
      this.projects.set(p.id, p);
      return this.receipt(r, p, true, null);
    }
    const p = this.projects.get(r.projectId);
    if (!p) return fail('NOT_FOUND', '项目不存在');
    if (r.expectedProjectRevision !== p.revision) return fail('REVISION_CONFLICT', '项目已在别处修改，请刷新后重试', p.revision);
    const before = clone(p);
    const byId = new Map(p.photos.map((x) => [x.id, x]));
    let entersHistory = true;
    switch (c.type) {
      case 'SetPhotoDecision':
        for (const id of c.photoIds) {
          byId.get(id).status = c.status;
          if (c.status === 'keep' && !p.sequence.includes(id)) p.sequence.push(id);
        }
        if (c.status !== 'keep') p.sequence = p.sequence.filter((id) => !c.photoIds.includes(id));
        break;
      case 'SetPhotoRating':
        if (c.rating < 0 || c.rating > 5) return fail('INVALID_INPUT', '人工评分必须为 0–5');
        for (const id of c.photoIds) byId.get(id).rating = c.rating;
        break;
      case 'SetPhotoNote':
        byId.get(c.photoId).note = c.note;
        break;
      case 'SetPhotoBookMark':
        byId.get(c.photoId).bookMark = c.mark || null;
        break;
      case 'ReorderSequence': {
        const same = c.orderedPhotoIds.length === p.sequence.length && c.orderedPhotoIds.every((id) => p.sequence.includes(id));
        if (!same) return fail('INVALID_SEQUENCE', '序列必须包含全部已保留照片，且不可重复');
        p.sequence = [...c.orderedPhotoIds];
        break;
      }
      case 'RecordComparison':
        break;
      case 'UpdateProject':
        p.title = c.title;
        p.brief = c.brief;
        break;
      case 'ArchiveProject':
        p.archived = true;
        entersHistory = false;
        break;
      case 'RestoreProject':
        p.archived = false;
        entersHistory = false;
        break;
      case 'UndoCommandGroup':
      case 'RedoCommandGroup': {
        const [from, to] = c.type === 'UndoCommandGroup' ? [this.undo, this.redo] : [this.redo, this.undo];
        const stack = from.get(p.id) ?? [];
        const top = stack[stack.length - 1];
        if (!top || top.group !== c.transactionGroupId) return fail('NOT_FOUND', '没有可撤销的操作');
        stack.pop();
        const current = clone(p);
        Object.assign(p, { photos: top.state.photos, sequence: top.state.sequence, title: top.state.title, brief: top.state.brief });
        to.set(p.id, [...(to.get(p.id) ?? []), { group: top.group, state: current }]);
        return this.finish(r, p, top.group);
      }
      default:
        return fail('NOT_IMPLEMENTED', '此功能暂不可用。');
    }
    const group = randomUUID();
    if (entersHistory) {
      this.undo.set(p.id, [...(this.undo.get(p.id) ?? []), { group, state: before }]);
      this.redo.set(p.id, []);
    }
    return this.finish(r, p, group);
  }

  finish(r, p, group) {
    p.revision += 1;
    p.updatedAt = now();
    const u = this.undo.get(p.id) ?? [];
    const d = this.redo.get(p.id) ?? [];
    p.history = { undoGroupId: u.at(-1)?.group ?? null, redoGroupId: d.at(-1)?.group ?? null, undoCount: u.length, redoCount: d.length };
    this.emit('project:changed', { projectId: p.id, revision: p.revision, requestId: r.commandId });
    return this.receipt(r, p, true, group);
  }

  receipt(r, p, changed, group) {
    return { ok: true, data: { requestId: r.commandId, revision: p.revision, changed, transactionGroupId: group, project: this.view(p) }, error: null, revision: p.revision, requestId: r.commandId };
  }
}

/** Serves `dist` and the fake core on 127.0.0.1; resolves with the page address and a stop function. */
export async function serveFake(dist, core) {
  const token = randomBytes(32).toString('hex');
  const key = randomBytes(32).toString('hex');
  const start = randomBytes(16).toString('hex');
  const kept = new Map();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let p = url.pathname;
    const guarded = p.startsWith(`/${token}/`);
    if (guarded) p = p.slice(token.length + 1);
    try {
      // the page's probe of its core, answered as the harness answers it
      const challenge = url.searchParams.get('challenge') ?? '';
      if (p === '/alive' && /^[0-9a-f]{32,128}$/.test(challenge)) {
        const bound = `http://${req.headers.host} ${start} ${challenge}`;
        const mask = createHmac('sha256', key).update(`token ${bound}`).digest();
        const masked = Buffer.from(token, 'hex').map((b, i) => b ^ mask[i]);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ proof: createHmac('sha256', key).update(`alive ${bound}`).digest('hex'), start, token: Buffer.from(masked).toString('hex') }));
      }
      if (guarded && p === '/session') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ key }));
      }
      // the copy of what the page keeps, as the harness keeps it (the page keeps it in its memory)
      if (guarded && p === '/kept') {
        if (req.method === 'POST') {
          let body = '';
          for await (const chunk of req) body += chunk;
          for (const [name, value] of Object.entries(JSON.parse(body).entries)) {
            if (value === null) kept.delete(name);
            else kept.set(name, value);
          }
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify(req.method === 'POST' ? {} : { entries: Object.fromEntries(kept) }));
      }
      if (guarded && p === '/invoke' && req.method === 'POST') {
        let body = '';
        for await (const chunk of req) body += chunk;
        const { cmd, args } = JSON.parse(body);
        if (cmd === 'execute_gui_command' && core.holdEdits) await core.holdEdits;
        if (cmd === 'export_project' && core.holdExport) {
          const channel = args?.onProgress?.__halvestaChannel;
          if (typeof channel === 'number') for (const l of core.listeners) l({ channel, message: { written: 1_000_000, estimate: 400_000_000 } });
          await core.holdExport;
        }
        let reply;
        try {
          reply = { resolve: core.handle(cmd, args ?? {}) ?? null };
        } catch (e) {
          reply = { reject: e };
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify(reply));
      }
      if (guarded && p === '/events') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        res.write(': open\n\n');
        const l = (line) => res.write(`data: ${JSON.stringify(line)}\n\n`);
        core.listeners.add(l);
        // the beat the page knows its core still answers by, as the harness sends it
        const beat = setInterval(() => res.write('event: alive\ndata: 1\n\n'), 1000);
        req.on('close', () => {
          clearInterval(beat);
          core.listeners.delete(l);
        });
        return;
      }
      if (guarded && p === '/file') {
        const m = /\/fake\/(thumb|preview)\/(\d+)/.exec(url.searchParams.get('path') ?? '');
        if (!m) return res.writeHead(404).end();
        res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'max-age=3600' });
        return res.end(thumb(Number(m[2]), m[1] === 'preview'));
      }
      if (p === '/' || p === '') p = '/index.html';
      const file = path.join(dist, path.normalize(p).replace(/^(\.\.[/\\])+/, ''));
      const data = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/${token}/index.html`,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}
