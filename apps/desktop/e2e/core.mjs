// The real core for browser tests: `halvesta-headless --serve 0` on a data root, and calls made
// the way the page's bridge makes them.
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomUUID } from 'node:crypto';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './support.mjs';

export const HARNESS = process.env.HALVESTA_HEADLESS ?? path.join(repoRoot, 'build/tools/headless/halvesta-headless');

/**
 * A copy of the harness with what it finds beside it (the decoder, the resources) in `folder`, for a
 * run as another user: that user may not enter the checkout (a clone in root's home, mode 0700).
 * Returns the copy's path, to pass to `serve` as `harness`.
 */
export function harnessCopy(folder) {
  const from = path.dirname(HARNESS);
  mkdirSync(folder, { recursive: true, mode: 0o755 });
  for (const name of [path.basename(HARNESS), 'halvesta-decoder']) {
    if (!existsSync(path.join(from, name))) continue;
    copyFileSync(path.join(from, name), path.join(folder, name));
    chmodSync(path.join(folder, name), 0o755);
  }
  cpSync(path.join(from, 'resources'), path.join(folder, 'resources'), { recursive: true });
  return path.join(folder, path.basename(HARNESS));
}

/**
 * Starts the harness on a data root; resolves once it prints where it serves. `env` adds to its
 * environment; `prefix` is a command that runs it (e.g. as another user); `keepAddress` is the file
 * that keeps the port and page key for the next start, or true for the data folder's own, as
 * scripts/run.sh keeps it; `harness` another executable of it (`harnessCopy`).
 */
export function serve(dataHome, { env = {}, prefix = [], keepAddress = null, harness = HARNESS } = {}) {
  return new Promise((resolve, reject) => {
    const keep = keepAddress === true ? ['--keep-address'] : keepAddress ? ['--keep-address', keepAddress] : [];
    const [command, ...args] = [...prefix, harness, '--serve', '0', ...keep];
    const child = spawn(command, args, {
      // the state folder too (a start removes an address kept there by starts before), never the runner's own
      env: { ...process.env, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: path.join(dataHome, 'state'), HALVESTA_TEST_KEYRING: process.env.HALVESTA_TEST_KEYRING ?? '', ...env },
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
export async function invoke(url, cmd, args = {}) {
  const base = url.replace(/[^/]*$/, '');
  const res = await fetch(`${base}invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) });
  const reply = await res.json();
  if ('reject' in reply) throw reply.reject;
  return reply.resolve;
}


/** Queues the answer of the next system dialog: the picked paths, or null for a cancel. */
export async function answerDialog(url, paths) {
  const base = url.replace(/[^/]*$/, '');
  await fetch(`${base}dialog`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dialog: paths }) });
}

export const DEMO = 'demo-first-walk';

const unknownCommand = (e, cmd) => typeof e === 'string' && e.includes(`Command ${cmd} not found`);

/** Whether the core has the formal edit command (a probe that fails validation, changing nothing). */
export async function hasFormalEdits(url) {
  try {
    await invoke(url, 'execute_gui_command', {
      request: { commandId: 'probe', projectId: 'probe', expectedProjectRevision: -1, causationId: null, idempotencyKey: 'probe', command: { type: 'ArchiveProject' } },
    });
  } catch (e) {
    if (unknownCommand(e, 'execute_gui_command')) return false;
  }
  return true;
}

/** Keeps the first `count` photos of a project, which puts them into its sequence (a publication's pages come from it). */
export async function keepFirstPhotos(url, projectId, count = 5) {
  const view = await invoke(url, 'get_project', { projectId, compact: true });
  const id = randomUUID();
  const reply = await invoke(url, 'execute_gui_command', {
    request: {
      commandId: id, projectId, expectedProjectRevision: view.revision, causationId: id, idempotencyKey: id,
      command: { type: 'SetPhotoDecision', photoIds: view.photos.slice(0, count).map((p) => p.id), status: 'keep' },
    },
    compact: true,
  });
  if (!reply.ok) throw new Error(JSON.stringify(reply.error));
}

/** Four small JPEG originals made with ImageMagick, or null where it is missing. */
function makeOriginals(dir) {
  const convert = '/usr/bin/convert';
  if (!existsSync(convert)) return null;
  return ['a', 'b', 'c', 'd'].map((name, i) => {
    const file = path.join(dir, `walk-${name}.jpg`);
    execFileSync(convert, ['-size', '640x427', `gradient:hsl(${i * 70},40%,60%)-hsl(${i * 70 + 40},40%,20%)`, '-quality', '85', file]);
    return file;
  });
}

/**
 * The project the culling tests work on: the seeded demo project when it has three photos or more,
 * else a project the test creates and fills through the import commands. Null with the reason when
 * neither can be had.
 */
export async function subjectProject(url, workDir) {
  try {
    const demo = await invoke(url, 'get_project', { projectId: DEMO, compact: true });
    if (demo.photos.length >= 3) return { id: DEMO };
  } catch (e) {
    if (!(typeof e === 'object' && e?.code === 'NOT_FOUND')) throw e;
  }
  if (!(await hasFormalEdits(url))) return { skip: 'no demo project, and the core has no "execute_gui_command" yet to make one' };
  const originals = makeOriginals(workDir);
  if (!originals) return { skip: 'no demo project, and no ImageMagick to make originals for a new one' };
  const id = randomUUID();
  const created = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId: id, expectedProjectRevision: 0, causationId: id, idempotencyKey: id, command: { type: 'CreateProject', title: '雪地散步', brief: '' } },
    compact: true,
  });
  if (!created.ok) return { skip: `the core refused "CreateProject": ${created.error?.message}` };
  const base = url.replace(/[^/]*$/, '');
  try {
    await fetch(`${base}dialog`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dialog: originals }) });
    const token = await invoke(url, 'choose_import', { projectId: id, folder: false });
    const jobId = await invoke(url, 'import_photos', { projectId: id, selectionToken: token });
    for (let i = 0; i < 240; i++) {
      const job = await invoke(url, 'get_import_job', { jobId });
      if (job.status !== 'running') break;
      await new Promise((r) => setTimeout(r, 250));
    }
  } catch (e) {
    const missing = ['choose_import', 'import_photos', 'get_import_job'].find((cmd) => unknownCommand(e, cmd));
    if (missing) return { skip: `no demo project, and the core has no "${missing}" yet to fill a new one` };
    throw e;
  }
  const view = await invoke(url, 'get_project', { projectId: id, compact: true });
  if (view.photos.length < 3) return { skip: `the import brought ${view.photos.length} photos` };
  return { id };
}

/**
 * `count` small JPEG originals (`size` pixels) of their own content: a few pictures made with
 * ImageMagick, each copy with a comment segment of its own after the start marker, so that every
 * file hashes apart. `first` numbers the copies from there, so that copies made in several folders
 * hash apart too.
 */
export function makeCopies(folder, count, size = '640x427', first = 0) {
  mkdirSync(folder, { recursive: true });
  const bases = [];
  for (let i = 0; i < 12; i++) {
    const file = path.join(folder, `.base-${i}.jpg`);
    execFileSync('/usr/bin/convert', ['-size', size, `gradient:hsl(${i * 30},45%,65%)-hsl(${i * 30 + 50},40%,20%)`, '-quality', '85', file]);
    bases.push(readFileSync(file));
    rmSync(file);
  }
  for (let i = first; i < first + count; i++) {
    const base = bases[i % bases.length];
    const text = Buffer.from(`frame ${i}`);
    const segment = Buffer.concat([Buffer.from([0xff, 0xfe, 0, text.length + 2]), text]);
    writeFileSync(path.join(folder, `IMG_${String(i).padStart(5, '0')}.jpg`), Buffer.concat([base.subarray(0, 2), segment, base.subarray(2)]));
  }
}

/** A project filled with `count` photos through "choose_import" and "import_photos"; answers its id and the import's seconds. */
export async function importedProject(url, folder, count) {
  const id = randomUUID();
  const created = await invoke(url, 'execute_gui_command', {
    request: { commandId: id, projectId: id, expectedProjectRevision: 0, causationId: id, idempotencyKey: id, command: { type: 'CreateProject', title: 'bench', brief: '' } },
    compact: true,
  });
  if (!created.ok) throw new Error(`CreateProject refused: ${created.error?.message}`);
  await answerDialog(url, [folder]);
  const token = await invoke(url, 'choose_import', { projectId: id, folder: true });
  const t0 = Date.now();
  const jobId = await invoke(url, 'import_photos', { projectId: id, selectionToken: token });
  for (let i = 0; i < 7200; i++) {
    const job = await invoke(url, 'get_import_job', { jobId });
    if (job.status !== 'running') {
      if (job.imported !== count) throw new Error(`the import brought ${job.imported} of ${count} photos: ${JSON.stringify(job.failures?.slice(0, 3))}`);
      return { id, seconds: (Date.now() - t0) / 1000 };
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error('the import did not end within 30 minutes');
}

/** The page key the core at `url` hands its page. */
export async function pageKey(url) {
  return (await (await fetch(`${url}session`)).json()).key;
}

