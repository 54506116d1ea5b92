// The real core for browser tests: `halvesta-headless --serve 0` on a data root, and calls made
// the way the page's bridge makes them.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { repoRoot } from './support.mjs';

export const HARNESS = process.env.HALVESTA_HEADLESS ?? path.join(repoRoot, 'build/tools/headless/halvesta-headless');

/** Starts the harness on a data root; resolves once it prints where it serves. */
export function serve(dataHome) {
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
