// What is typed into a small form with a "保存" of its own (a version's name, the exhibition
// values, a correction), kept in the page's storage as it is typed and until it is saved or given
// up, so that a reload, another screen or a core that stopped loses none of it. They are kept in the
// store the outboxes keep their entries in (in the browser mode the page's memory and its core's copy,
// never the browser's storage), each as a JSON object `{"value": …}`.
import { useCallback, useState } from 'react';
import type { KeyValueStore } from '../api/outbox';
import { useApp } from '../app/context';

export const TYPED_KEY_PREFIX = 'halvesta.typed.v1.';

/** The kept value under `key`, when `valid` takes it. */
export function readKept<T>(storage: KeyValueStore, key: string, valid: (v: unknown) => v is T): T | undefined {
  try {
    const text = storage.getItem(TYPED_KEY_PREFIX + key);
    if (text === null) return undefined;
    const v = (JSON.parse(text) as { value?: unknown } | null)?.value;
    return valid(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

/** Keeps `value` under `key`; `initial` (nothing typed) removes the entry. */
export function writeKept(storage: KeyValueStore, key: string, value: unknown, initial: unknown): void {
  try {
    if (JSON.stringify(value) === JSON.stringify(initial)) storage.removeItem(TYPED_KEY_PREFIX + key);
    else storage.setItem(TYPED_KEY_PREFIX + key, JSON.stringify({ value }));
  } catch {
    // a storage that refuses keeps nothing: the form still works as before
  }
}

const isText = (v: unknown): v is string => typeof v === 'string';

/**
 * A form's state that outlives the page: read back on the next mount, kept on every change.
 * Setting it back to `initial` (after a save, or a cancel) removes what was kept.
 */
export function useKept<T>(key: string, initial: T, valid: (v: unknown) => v is T): [T, (next: T) => void, () => void] {
  const { kept: storage } = useApp();
  const [value, setValue] = useState<T>(() => readKept(storage, key, valid) ?? initial);
  const set = useCallback(
    (next: T) => {
      setValue(next);
      writeKept(storage, key, next, initial);
    },
    // `initial` is compared by its text, so a new but equal value changes nothing
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [storage, key, JSON.stringify(initial)],
  );
  /** What was typed is saved: nothing is kept any more (the form shows what it is given next). */
  const clear = useCallback(() => writeKept(storage, key, null, null), [storage, key]);
  return [value, set, clear];
}

/** `useKept` of one text field. */
export const useKeptText = (key: string, initial = '') => useKept<string>(key, initial, isText);
