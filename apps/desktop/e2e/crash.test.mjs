// The real core killed with SIGKILL in the middle of a stream of formal edits, three times over:
// after each restart every command it had answered is in the store once, its repeat is answered
// with the very reply it had, and the project's history reads whole. No browser.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HARNESS, hasFormalEdits, invoke, serve, subjectProject } from './core.mjs';

const ROUNDS = 3;

/** One "execute_gui_command" call; answers the reply's text exactly as the core wrote it. */
async function send(url, request) {
  const base = url.replace(/[^/]*$/, '');
  const res = await fetch(`${base}invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'execute_gui_command', args: { request, compact: true } }),
  });
  return res.text();
}

const envelope = (text) => JSON.parse(text).resolve;

describe('a core killed during a stream of edits', { skip: existsSync(HARNESS) ? false : `no headless harness at ${HARNESS}` }, () => {
  let dataHome;
  let harness;
  before(async () => {
    dataHome = mkdtempSync(path.join(os.tmpdir(), 'halvesta-crash-'));
    harness = await serve(dataHome);
  });
  after(async () => {
    await harness?.stop();
    if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  });

  it('keeps every command it answered, with the same reply, and applies none twice', async (t) => {
    if (!(await hasFormalEdits(harness.url))) return t.skip('the core has no "execute_gui_command" yet');
    const subject = await subjectProject(harness.url, dataHome);
    if (subject.skip) return t.skip(subject.skip);
    const projectId = subject.id;
    const start = await invoke(harness.url, 'get_project', { projectId, compact: true });
    /** Every command answered before a kill: its request and its reply's text. */
    const answered = [];
    /** The commands sent when the core was killed, whose outcome no reply told. */
    const unanswered = [];
    let view = start;
    let serial = 0;

    for (let round = 0; round < ROUNDS; round++) {
      // one command after another, each on the revision the previous one left and each changing
      // its photo, until the kill
      const state = new Map(view.photos.map((p) => [p.id, { rating: p.rating, status: p.status }]));
      const ids = [...state.keys()];
      let revision = view.revision;
      let lastAnswered = null;
      const killAt = 150 + Math.floor(Math.random() * 600);
      const killer = setTimeout(() => harness.child.kill('SIGKILL'), killAt);
      for (;;) {
        const id = randomUUID();
        const n = serial++;
        const photoId = ids[n % ids.length];
        const now = state.get(photoId);
        const change = n % 2 === 0 ? { rating: (now.rating % 5) + 1 } : { status: now.status === 'reject' ? 'keep' : 'reject' };
        const command = 'rating' in change
          ? { type: 'SetPhotoRating', photoIds: [photoId], rating: change.rating }
          : { type: 'SetPhotoDecision', photoIds: [photoId], status: change.status };
        const request = { commandId: id, projectId, expectedProjectRevision: revision, causationId: id, idempotencyKey: id, command };
        let text;
        try {
          text = await send(harness.url, request);
        } catch {
          unanswered.push(request);
          break;
        }
        const env = envelope(text);
        assert.equal(env.ok, true, text.slice(0, 400));
        assert.equal(env.revision, revision + 1);
        answered.push({ request, text });
        state.set(photoId, { ...now, ...change });
        lastAnswered = { photoId, change };
        revision = env.revision;
      }
      clearTimeout(killer);
      const child = harness.child;
      if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('exit', resolve));
      harness = await serve(dataHome);
      // the command under way at the kill landed whole or not at all; the last answered one is there
      view = await invoke(harness.url, 'get_project', { projectId, compact: true });
      assert.ok(view.revision === revision || view.revision === revision + 1, `revision ${view.revision} after ${revision}`);
      if (lastAnswered && ids.length > 1) {
        const p = view.photos.find((ph) => ph.id === lastAnswered.photoId);
        assert.deepEqual({ rating: p.rating, status: p.status }, { ...state.get(lastAnswered.photoId) });
      }
      t.diagnostic(`round ${round + 1}: killed after ${killAt} ms, ${answered.length} commands answered so far`);
    }
    assert.ok(answered.length > 0, 'no command was answered before the first kill');

    // each answered command: its repeat answers the same reply, byte for byte
    for (const { request, text } of answered) assert.equal(await send(harness.url, request), text, `repeat of ${request.commandId}`);
    // and each changed the project once: one history event each, and the events' texts read whole
    const whole = await invoke(harness.url, 'get_project', { projectId, compact: false });
    const sent = new Set([...answered.map((a) => a.request), ...unanswered].map((r) => r.commandId));
    const times = new Map();
    for (const e of whole.events) {
      const { commandId } = JSON.parse(e.contextJson);
      if (sent.has(commandId)) times.set(commandId, (times.get(commandId) ?? 0) + 1);
      for (const text of [e.previousJson, e.nextJson]) if (text !== null) JSON.parse(text);
    }
    for (const { request } of answered) assert.equal(times.get(request.commandId), 1, `events of ${request.commandId}`);
    for (const request of unanswered) assert.ok((times.get(request.commandId) ?? 0) <= 1);
    assert.equal(whole.revision, start.revision + times.size);
  });
});
