import { useMemo, useState } from 'react';
import { useApp } from '../app/context';
import { Modal } from '../components/Modal';

export interface PaletteEntry {
  id: string;
  label: string;
  keys?: string;
  disabled?: boolean;
  run: () => void;
}

/** Every workspace action by name; typing narrows the list, Enter runs the highlighted entry. */
export function CommandPalette(props: { entries: PaletteEntry[]; onClose: () => void }) {
  const { t } = useApp();
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return props.entries.filter((e) => !e.disabled && (q === '' || e.label.toLowerCase().includes(q) || e.id.toLowerCase().includes(q)));
  }, [props.entries, query]);
  const run = (e: PaletteEntry | undefined) => {
    if (!e) return;
    props.onClose();
    e.run();
  };
  return (
    <Modal title={t('palette.title')} onClose={props.onClose} testId="command-palette">
      <input
        className="palette-input"
        autoFocus
        value={query}
        placeholder={t('palette.placeholder')}
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') setIndex((i) => Math.min(i + 1, shown.length - 1));
          else if (e.key === 'ArrowUp') setIndex((i) => Math.max(i - 1, 0));
          else if (e.key === 'Enter') run(shown[index]);
          else return;
          e.preventDefault();
        }}
      />
      <ul className="palette-list" role="listbox">
        {shown.map((e, i) => (
          <li key={e.id} role="option" aria-selected={i === index} className={i === index ? 'on' : ''} onMouseEnter={() => setIndex(i)} onClick={() => run(e)}>
            <span>{e.label}</span>
            {e.keys ? <kbd>{e.keys}</kbd> : null}
          </li>
        ))}
        {shown.length === 0 ? <li className="muted">{t('palette.nothing')}</li> : null}
      </ul>
    </Modal>
  );
}
