import { useState } from 'react';
import { useKept } from '../components/useKept';

const isOverrides = (v: unknown): v is Overrides =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.values(v).every((k) => typeof k === 'string');
import {
  type ActionId, type Overrides, SHORTCUTS, effectiveTable, normaliseKey, pressNotation, readOverrides, resetOverrides, saveOverrides, showKeys,
} from './shortcuts';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';

/** The keys that always do the same, listed below those that can be rebound. */
export const FIXED_KEYS: readonly { keys: readonly string[]; action: string }[] = [
  { keys: ['←', '→'], action: 'keys.steps' },
  { keys: ['↑', '↓'], action: 'keys.rows' },
  { keys: ['Shift'], action: 'keys.range' },
  { keys: ['+', '−'], action: 'keys.zoom' },
];

/** Rebinding the workspace's keys: a key field per action, saved only when no two actions clash. */
export function ShortcutSettings(props: { onClose: () => void; onChanged: () => void }) {
  const { t, storage } = useApp();
  const [stored, setStored] = useState<Overrides>(() => readOverrides(storage));
  // keys typed into the fields are kept until they are saved
  const [edits, setKeptEdits] = useKept<Overrides>('shortcut-edits', {}, isOverrides);
  const setEdits = (change: Overrides | ((e: Overrides) => Overrides)) => setKeptEdits(typeof change === 'function' ? change(edits) : change);
  const [message, setMessage] = useState<string | null>(null);
  const [conflict, setConflict] = useState(false);
  const table = effectiveTable({ ...stored, ...edits });

  const save = () => {
    const r = saveOverrides(storage, edits);
    setConflict(!r.ok);
    if (!r.ok) {
      setMessage(t('shortcuts.conflict', { action: t(`shortcut.${r.action}`), keys: r.keys, clash: t(`shortcut.${r.clash}`) }));
      return;
    }
    setStored(r.overrides);
    setEdits({});
    setMessage(t('shortcuts.saved'));
    props.onChanged();
  };

  return (
    <Modal title={t('shortcuts.title')} onClose={props.onClose} wide testId="shortcut-settings">
      <div className="shortcut-scroll" data-testid="shortcut-scroll">
      <table className="shortcut-table">
        <tbody>
          {SHORTCUTS.map((s) => (
            <tr key={s.id}>
              <td className="muted">{t(`group.${s.group}`)}</td>
              <td>
                {t(`shortcut.${s.id}`)}
                {stored[s.id] !== undefined ? <span className="custom">{t('shortcuts.custom')}</span> : null}
              </td>
              <td>
                <KeyField value={table[s.id]} action={t(`shortcut.${s.id}`)} onChange={(key) => setEdits((e) => ({ ...e, [s.id as ActionId]: key }))} />
              </td>
            </tr>
          ))}
          {FIXED_KEYS.map((k) => (
            <tr key={k.action} data-testid="fixed-key">
              <td className="muted">{t('keys.fixed')}</td>
              <td>{t(k.action)}</td>
              <td className="fixed-keys">
                {k.keys.map((key) => <kbd key={key}>{key}</kbd>)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      </div>
      <div className="form-actions shortcut-actions">
        {message ? <p className={conflict ? 'error' : 'notice'} role="status" data-testid="shortcut-message">{message}</p> : null}
        <button
          onClick={() => {
            resetOverrides(storage);
            setStored({});
            setEdits({});
            setMessage(null);
            props.onChanged();
          }}
        >
          {t('shortcuts.reset')}
        </button>
        <button className="primary" onClick={save} disabled={Object.keys(edits).length === 0}>
          {t('common.save')}
        </button>
      </div>
    </Modal>
  );
}

const MODIFIERS = ['Shift', 'Control', 'Meta', 'Alt', 'AltGraph', 'CapsLock'];

/**
 * The key of one action, recorded by pressing it: a click (or Enter) starts the recording, the next
 * key pressed with its modifiers becomes the key; Tab and leaving the field stop it unchanged.
 */
function KeyField(props: { value: string; action: string; onChange: (key: string) => void }) {
  const { t } = useApp();
  const [recording, setRecording] = useState(false);
  return (
    <button
      type="button"
      className={recording ? 'key-field recording' : 'key-field'}
      data-key-recorder
      aria-pressed={recording}
      aria-label={`${props.action}: ${recording ? t('shortcuts.press') : showKeys(props.value)}`}
      onClick={() => setRecording((r) => !r)}
      onBlur={() => setRecording(false)}
      onKeyDown={(e) => {
        if (!recording || MODIFIERS.includes(e.key)) return;
        if (e.key === 'Tab') {
          setRecording(false);
          return;
        }
        e.preventDefault();
        e.stopPropagation();
        const key = normaliseKey(pressNotation(e));
        if (key === null) return;
        setRecording(false);
        props.onChange(key);
      }}
    >
      {recording ? t('shortcuts.press') : showKeys(props.value)}
    </button>
  );
}
