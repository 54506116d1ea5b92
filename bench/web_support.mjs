// Shared pieces of the web benchmarks: generated originals, a project imported through the
// commands, and the figures' statistics.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { answerDialog, invoke } from '../apps/desktop/e2e/core.mjs';

const sorted = (xs) => [...xs].sort((a, b) => a - b);
export const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
export const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
export const ms = (x) => x.toFixed(1);

/**
 * `count` small JPEG originals of their own content: a few pictures made with ImageMagick, each
 * copy with a comment segment of its own after the start marker, so that every file hashes apart.
 */
export function makeOriginals(folder, count) {
  mkdirSync(folder, { recursive: true });
  const bases = [];
  for (let i = 0; i < 12; i++) {
    const file = path.join(folder, `.base-${i}.jpg`);
    execFileSync('/usr/bin/convert', ['-size', '640x427', `gradient:hsl(${i * 30},45%,65%)-hsl(${i * 30 + 50},40%,20%)`, '-quality', '85', file]);
    bases.push(readFileSync(file));
    rmSync(file);
  }
  for (let i = 0; i < count; i++) {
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
