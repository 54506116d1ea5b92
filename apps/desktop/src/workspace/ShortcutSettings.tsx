import { useState } from 'react';
import {
  type ActionId, type Overrides, SHORTCUTS, effectiveTable, normaliseKey, pressNotation, readOverrides, resetOverrides, saveOverrides,
} from './shortcuts';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';

/** Rebinding the workspace's keys: a key field per action, saved only when no two actions clash. */
export function ShortcutSettings(props: { onClose: () => void; onChanged: () => void }) {
  const { t, storage } = useApp();
  const [stored, setStored] = useState<Overrides>(() => readOverrides(storage));
  const [edits, setEdits] = useState<Overrides>({});
  const [message, setMessage] = useState<string | null>(null);
  const table = effectiveTable({ ...stored, ...edits });

  const save = () => {
    const r = saveOverrides(storage, edits);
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
                <KeyField value={table[s.id]} onChange={(key) => setEdits((e) => ({ ...e, [s.id as ActionId]: key }))} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {message ? <p className="notice" role="status">{message}</p> : null}
      <div className="form-actions">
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

/** Press the new key, or type it in the notation (mod+shift+z). */
function KeyField(props: { value: string; onChange: (key: string) => void }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      className="key-field"
      value={text ?? props.value}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        if (text !== null) {
          const key = normaliseKey(text);
          if (key !== null) props.onChange(key);
          setText(null);
        }
      }}
      onKeyDown={(e) => {
        if (['Shift', 'Control', 'Meta', 'Alt', 'Tab', 'Backspace'].includes(e.key)) return;
        const key = normaliseKey(pressNotation(e));
        if (key === null) return;
        e.preventDefault();
        setText(null);
        props.onChange(key);
      }}
    />
  );
}
