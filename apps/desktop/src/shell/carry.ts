// What a page that another user's service worker took carries to its core's next start: the entries
// it keeps and had not sent, sealed under the page key, in the fragment of that start's own address,
// where the page goes. A worker sees the requests of the pages it controls at its own origin; a
// navigation to another origin is not its to see, and no request carries a fragment. Sealed, the
// entries are read only by a page that holds the key (the one its core hands it), whatever else
// the address reaches (the browser's history keeps it).
export type Carried = Record<string, string | null>;

/** The fragment's prefix that holds the carry, before the page's own fragment (its route). */
const CARRY = 'halvesta-carry=';

/** The AES-GCM key derived from the page key (HKDF-SHA256), for this use only. */
const sealKey = async (pageKey: string, use: KeyUsage) => {
  const subtle = globalThis.crypto.subtle;
  const base = await subtle.importKey('raw', new TextEncoder().encode(pageKey), 'HKDF', false, ['deriveKey']);
  const params = { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(), info: new TextEncoder().encode('halvesta carry') };
  return subtle.deriveKey(params, base, { name: 'AES-GCM', length: 256 }, false, [use]);
};

const toBase64 = (bytes: Uint8Array) => {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
};
const fromBase64 = (text: string) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

/** `entries` sealed under the page key (AES-GCM, its key derived from the page key): URL-safe text. */
export async function sealCarry(pageKey: string, entries: Carried): Promise<string> {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(
    await globalThis.crypto.subtle.encrypt({ name: 'AES-GCM', iv }, await sealKey(pageKey, 'encrypt'), new TextEncoder().encode(JSON.stringify(entries))),
  );
  const all = new Uint8Array(iv.length + sealed.length);
  all.set(iv);
  all.set(sealed, iv.length);
  return toBase64(all);
}

/** The entries `sealed` holds, when it was sealed under this page key and is whole; else null. */
export async function openCarry(pageKey: string, sealed: string): Promise<Carried | null> {
  try {
    const all = fromBase64(sealed);
    const plain = await globalThis.crypto.subtle.decrypt({ name: 'AES-GCM', iv: all.subarray(0, 12) }, await sealKey(pageKey, 'decrypt'), all.subarray(12));
    const entries = JSON.parse(new TextDecoder().decode(plain)) as unknown;
    if (typeof entries !== 'object' || entries === null || Array.isArray(entries)) return null;
    const ok = Object.entries(entries).every(([name, v]) => name.startsWith('halvesta') && (v === null || typeof v === 'string'));
    return ok ? (entries as Carried) : null;
  } catch {
    return null;
  }
}

/** A fragment (`#…`, the page's route) with a carry before it. */
export const withCarry = (hash: string, sealed: string) => `#${CARRY}${sealed};${hash.replace(/^#/, '')}`;

/** The carry a fragment holds, if any, and the fragment without it. */
export function splitCarry(hash: string): { sealed: string | null; hash: string } {
  const m = new RegExp(`^#${CARRY}([A-Za-z0-9_-]*);`).exec(hash);
  return m ? { sealed: m[1], hash: hash.length > m[0].length ? `#${hash.slice(m[0].length)}` : '' } : { sealed: null, hash };
}
