// The cloud session shared by the browser tests that sign in: the keyring lock that the C++
// keyring tests take too (the application has one keyring item), the page the harness would open,
// and the sign-in a browser and a second launch would complete.
import { spawn } from 'node:child_process';
import { invoke, serve } from './core.mjs';

export const KEYRING_LOCK = '/tmp/halvesta-test-keyring.lock';

/** Holds the keyring lock until the returned function is called. */
export function takeKeyringLock() {
  return new Promise((resolve, reject) => {
    const holder = spawn('/usr/bin/flock', [KEYRING_LOCK, 'sh', '-c', 'echo locked; cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('the keyring lock was not free within 120 s')), 120000);
    holder.stdout.once('data', () => {
      clearTimeout(timer);
      resolve(() => new Promise((done) => {
        holder.on('exit', done);
        holder.stdin.end();
      }));
    });
    holder.on('error', reject);
  });
}

/** Resolves with the next URL the harness would open in the system browser. */
export function nextOpenedUrl(child) {
  return new Promise((resolve, reject) => {
    let pending = '';
    const timer = setTimeout(() => {
      child.stdout.off('data', onData);
      reject(new Error('the harness opened no page within 20 s'));
    }, 20000);
    function onData(d) {
      pending += d;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        try {
          const msg = JSON.parse(line);
          if (typeof msg.openedUrl === 'string') {
            clearTimeout(timer);
            child.stdout.off('data', onData);
            return resolve(msg.openedUrl);
          }
        } catch {
          // another kind of line
        }
      }
    }
    child.stdout.on('data', onData);
  });
}

/** Signs in: the opened sign-in page's callback link posted to the harness's deep-link route. */
export async function signIn(harness) {
  const opened = nextOpenedUrl(harness.child);
  await invoke(harness.url, 'cloud_login_open');
  const link = await (await fetch(await opened)).text();
  const base = harness.url.replace(/[^/]*$/, '');
  await fetch(`${base}deep-link`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: link }) });
  for (let i = 0; i < 600; i++) {
    if ((await invoke(harness.url, 'cloud_login_status')).authenticated) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the sign-in did not complete');
}

/** The harness on a data root, pointed at a cloud origin (CORVALEN_CLOUD_ORIGIN) for its lifetime. */
export async function serveWithCloud(dataHome, origin) {
  const saved = process.env.CORVALEN_CLOUD_ORIGIN;
  process.env.CORVALEN_CLOUD_ORIGIN = origin;
  try {
    return await serve(dataHome);
  } finally {
    if (saved === undefined) delete process.env.CORVALEN_CLOUD_ORIGIN;
    else process.env.CORVALEN_CLOUD_ORIGIN = saved;
  }
}
