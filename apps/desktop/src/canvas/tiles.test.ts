import { expect, it } from 'vitest';
import { TileLoader, tileKey } from './tiles';

function deferred() {
  let resolve!: (v: string) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<string>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

it('asks for each tile once, six at a time, and drops queued tiles that left the view', async () => {
  const asked: string[] = [];
  const waits = new Map<string, ReturnType<typeof deferred>>();
  let changes = 0;
  const loader = new TileLoader((a, l, x, y) => {
    const key = tileKey(a, l, x, y);
    asked.push(key);
    const d = deferred();
    waits.set(key, d);
    return d.promise;
  }, () => changes++);
  for (let x = 0; x < 10; x++) loader.request('a', 0, x, 0);
  loader.request('a', 0, 0, 0);
  expect(asked).toHaveLength(6);
  loader.keepOnly(new Set([tileKey('a', 0, 9, 0)]));
  waits.get(tileKey('a', 0, 0, 0))!.resolve('src0');
  waits.get(tileKey('a', 0, 1, 0))!.reject(new Error('heic'));
  await new Promise((r) => setTimeout(r, 0));
  expect(asked).toEqual([0, 1, 2, 3, 4, 5, 9].map((x) => tileKey('a', 0, x, 0)));
  expect(loader.state(tileKey('a', 0, 0, 0))).toEqual({ src: 'src0' });
  expect(loader.state(tileKey('a', 0, 1, 0))).toEqual({ failed: true });
  expect(changes).toBe(2);
  loader.request('a', 0, 0, 0);
  loader.request('a', 0, 1, 0);
  expect(asked).toHaveLength(7);
});
