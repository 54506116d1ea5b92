// What the page keeps in the browser's storage for the browser mode, encrypted and sealed with keys
// derived from the page key its core handed it (kept in the page's memory only). The origin
// http://127.0.0.1:PORT is shared by whatever listens on that port after the core: a page it serves
// there could read and write the same storage. What is kept there is unreadable without the key, and
// a kept entry is taken only when its seal proves that a page holding the key wrote it, so an
// entry planted there is never sent to the core (and is written over by the next entry).
import type { KeyValueStore } from './outbox';

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be,
  0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa,
  0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85,
  0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
  0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f,
  0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const IV = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n));

/** SHA-256's compression of the 64-byte block at `at` of `view` into the state `h`. */
function compress(h: Uint32Array, view: DataView, at: number, w: Uint32Array): void {
  for (let i = 0; i < 16; i++) w[i] = view.getUint32(at + 4 * i);
  for (let i = 16; i < 64; i++) {
    const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
    const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
  }
  let [a, b, c, d, e, f, g, k] = h;
  for (let i = 0; i < 64; i++) {
    const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
    const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
    k = g;
    g = f;
    f = e;
    e = (d + t1) >>> 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) >>> 0;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

/** The digest of `data` hashed on from `state` after `before` bytes were (whole blocks). */
function finish(state: Uint32Array, data: Uint8Array, before = 0): Uint8Array {
  const h = new Uint32Array(state);
  const length = data.length;
  const padded = new Uint8Array(((length + 9 + 63) >> 6) << 6);
  padded.set(data);
  padded[length] = 0x80;
  const view = new DataView(padded.buffer);
  const bits = (before + length) * 8;
  view.setUint32(padded.length - 8, Math.floor(bits / 0x100000000));
  view.setUint32(padded.length - 4, bits >>> 0);
  const w = new Uint32Array(64);
  for (let at = 0; at < padded.length; at += 64) compress(h, view, at, w);
  const out = new Uint8Array(32);
  const outView = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) outView.setUint32(4 * i, h[i]);
  return out;
}

/** SHA-256 of `data`, done here so that a read of the storage can check a seal at once. */
export const sha256 = (data: Uint8Array): Uint8Array => finish(new Uint32Array(IV), data);

/** HMAC-SHA256's states after its inner and outer padded key blocks under the key bytes `key`. */
function macStates(key: Uint8Array): { inner: Uint32Array; outer: Uint32Array } {
  const k = key.length > 64 ? sha256(key) : key;
  const state = (pad: number) => {
    const block = new Uint8Array(64);
    for (let i = 0; i < 64; i++) block[i] = (k[i] ?? 0) ^ pad;
    const h = new Uint32Array(IV);
    compress(h, new DataView(block.buffer), 0, new Uint32Array(64));
    return h;
  };
  return { inner: state(0x36), outer: state(0x5c) };
}

/** HMAC-SHA256 under the key bytes `key`, its two padded key blocks hashed once for every message. */
function keyedMac(key: Uint8Array): (message: Uint8Array) => Uint8Array {
  const { inner, outer } = macStates(key);
  return (message) => finish(outer, finish(inner, message, 64), 64);
}

/**
 * `data` XOR the key stream of HMAC-SHA256 under `key` in counter mode: block n of the stream is
 * the HMAC of the 16-byte `nonce` and n (4 bytes, big-endian). Each block is two compressions in
 * buffers kept for the whole stream, so a large entry is not slowed by allocations.
 */
function counterStream(key: Uint8Array): (nonce: Uint8Array, data: Uint8Array) => Uint8Array {
  const { inner, outer } = macStates(key);
  const w = new Uint32Array(64);
  const h = new Uint32Array(8);
  const first = new Uint8Array(64); // the nonce and the counter, padded: 84 bytes hashed in all
  const firstView = new DataView(first.buffer);
  first[20] = 0x80;
  firstView.setUint32(60, 84 * 8);
  const second = new Uint8Array(64); // the inner digest, padded: 96 bytes hashed in all
  const secondView = new DataView(second.buffer);
  second[32] = 0x80;
  secondView.setUint32(60, 96 * 8);
  return (nonce, data) => {
    const out = new Uint8Array(data.length);
    first.set(nonce);
    for (let at = 0, n = 0; at < data.length; at += 32, n++) {
      firstView.setUint32(16, n);
      h.set(inner);
      compress(h, firstView, 0, w);
      for (let i = 0; i < 8; i++) secondView.setUint32(4 * i, h[i]);
      h.set(outer);
      compress(h, secondView, 0, w);
      const end = Math.min(32, data.length - at);
      for (let i = 0; i < end; i++) out[at + i] = data[at + i] ^ ((h[i >> 2] >>> (24 - 8 * (i & 3))) & 0xff);
    }
    return out;
  };
}

const utf8 = new TextEncoder();
export const hex = (bytes: Uint8Array) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
export const fromHex = (text: string) => new Uint8Array((text.match(/../g) ?? []).map((h) => parseInt(h, 16)));

/** HMAC-SHA256 of `message` under `key` (both as text), as bytes. */
export const hmac = (key: string, message: string): Uint8Array => keyedMac(utf8.encode(key))(utf8.encode(message));

/** Compares two texts in time that does not depend on where they differ. */
export function sameText(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

const OLD_SEAL = /,?"seal":"([0-9a-f]{64})"\}$/;
const sealOf = (key: string, name: string, text: string) => hex(hmac(key, `seal ${name}\n${text}`));
/** An entry as this store writes it: the text encrypted, its nonce, and a seal over both and its name. */
const BOXED = /^\{"box":"([A-Za-z0-9+/]*={0,2})","iv":"([0-9a-f]{32})","seal":"([0-9a-f]{64})"\}$/;

const base64 = (bytes: Uint8Array) => {
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(text);
};
const fromBase64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const strict = new TextDecoder('utf-8', { fatal: true });

/**
 * The keys the entries are kept under, derived from the page key: one for the cipher, one for the
 * seal. The cipher is HMAC-SHA256 in counter mode (block n of the key stream is the HMAC of the
 * entry's random 16-byte nonce and n), sealed with HMAC-SHA256 over the entry's name, nonce and
 * encrypted text (encrypt, then seal). It is done here, not by WebCrypto, because the storage is
 * read and written at once: an entry is on the disk before the page can close.
 */
function entryKeys(key: string) {
  const xor = counterStream(hmac(key, 'page storage cipher'));
  const seal = hex(hmac(key, 'page storage seal'));
  const sealed = (name: string, iv: string, box: string) => hex(hmac(seal, `box ${name}\n${iv}\n${box}`));
  return {
    lock(name: string, text: string): string {
      const iv = globalThis.crypto.getRandomValues(new Uint8Array(16));
      const box = base64(xor(iv, utf8.encode(text)));
      return `{"box":"${box}","iv":"${hex(iv)}","seal":"${sealed(name, hex(iv), box)}"}`;
    },
    /** The text of an entry this store wrote under `name`, or null for any other. */
    open(name: string, stored: string): string | null {
      const m = BOXED.exec(stored);
      if (!m || !sameText(m[3], sealed(name, m[2], m[1]))) return null;
      try {
        return strict.decode(xor(fromHex(m[2]), fromBase64(m[1])));
      } catch {
        return null;
      }
    },
  };
}

/**
 * The text of an entry an earlier page wrote sealed only (the JSON object with a seal under the
 * page key beside it, readable to anyone), when its seal proves the key; else null.
 */
function sealedOnly(key: string, name: string, stored: string): string | null {
  const m = OLD_SEAL.exec(stored);
  const text = m ? `${stored.slice(0, m.index)}}` : '';
  return m && sameText(m[1], sealOf(key, name, text)) ? text : null;
}

/**
 * A store whose values (JSON objects, as the outboxes write them) are encrypted and sealed under
 * keys derived from `key` and named for the entry's own name: what it keeps is unreadable without
 * the key, and a value it did not write under that key and name (planted, or copied from another
 * entry) reads as nothing. An entry an earlier page kept sealed only is read when its seal proves
 * the key, and kept encrypted from then on.
 */
export function encryptedStore(storage: KeyValueStore, key: string): KeyValueStore {
  const keys = entryKeys(key);
  return {
    getItem(name) {
      const stored = storage.getItem(name);
      if (stored === null) return null;
      const text = keys.open(name, stored);
      if (text !== null) return text;
      const older = sealedOnly(key, name, stored);
      if (older === null) {
        console.warn('a kept entry the page did not write is left unused:', name);
        return null;
      }
      storage.setItem(name, keys.lock(name, older));
      return older;
    },
    setItem(name, value) {
      if (!value.startsWith('{') || !value.endsWith('}')) throw new TypeError('only a JSON object is kept');
      storage.setItem(name, keys.lock(name, value));
    },
    removeItem(name) {
      storage.removeItem(name);
    },
  };
}

/**
 * Leaves no entry of `listing` (the page's storage) kept sealed only, readable to anyone: one whose
 * seal proves `key` is encrypted; one sealed under another key (an earlier page key, which no page
 * holds any more, or a planted one), which no page would read, is removed.
 */
export function encryptSealedEntries(listing: Storage, key: string): void {
  const keys = entryKeys(key);
  const names: string[] = [];
  for (let i = 0; i < listing.length; i++) {
    const name = listing.key(i);
    const stored = name === null ? null : listing.getItem(name);
    if (name !== null && stored !== null && !BOXED.test(stored) && OLD_SEAL.test(stored)) names.push(name);
  }
  for (const name of names) {
    const text = sealedOnly(key, name, listing.getItem(name)!);
    if (text === null) listing.removeItem(name);
    else listing.setItem(name, keys.lock(name, text));
  }
}
