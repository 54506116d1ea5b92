import { useState } from 'react';
import { TEMPLATES, type ProjectTemplate, applyTemplate } from './quickStart';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { useKept } from '../components/useKept';

/** Splits the tags field at every "、" or ",", trimming pieces and dropping empty ones. */
export function splitTags(text: string): string[] {
  return text.split(/[、,]/).map((s) => s.trim()).filter((s) => s !== '');
}

type Fields = { title: string; brief: string; tags: string };
const isFields = (v: unknown): v is Fields =>
  typeof v === 'object' && v !== null && ['title', 'brief', 'tags'].every((k) => typeof (v as Record<string, unknown>)[k] === 'string');

export function ProjectDialog(props: {
  initial?: { title: string; brief: string; tags: string[] };
  /** Where what is typed is kept until it is saved (an open project's edit); none: nothing is kept. */
  keptAs?: string;
  onClose: () => void;
  onSave: (title: string, brief: string, tags: string[]) => Promise<void>;
}) {
  const { t } = useApp();
  const editing = props.initial !== undefined;
  const stored: Fields = { title: props.initial?.title ?? '', brief: props.initial?.brief ?? '', tags: props.initial?.tags.join('、') ?? '' };
  const [typed, setTyped, saved] = useKept<Fields>(props.keptAs ?? '', stored, isFields);
  const [plain, setPlain] = useState(stored);
  const fields = props.keptAs ? typed : plain;
  const setFields = props.keptAs ? setTyped : setPlain;
  const { title, brief, tags } = fields;
  const setTitle = (v: string) => setFields({ ...fields, title: v });
  const setBrief = (v: string) => setFields({ ...fields, brief: v });
  const setTags = (v: string) => setFields({ ...fields, tags: v });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [template, setTemplate] = useState<ProjectTemplate['key'] | null>(null);

  const choose = (key: ProjectTemplate['key']) => {
    setTemplate(key);
    const filled = applyTemplate(key, title, brief);
    setFields({ ...fields, title: filled.title, brief: filled.brief });
  };

  const save = async () => {
    if (title.trim() === '') return;
    setBusy(true);
    setError(null);
    try {
      await props.onSave(title.trim(), brief.trim(), splitTags(tags));
      if (props.keptAs) saved();
    } catch (e) {
      setError(describeFailure(e, t));
      setBusy(false);
    }
  };

  return (
    <Modal title={editing ? t('project.editTitle') : t('project.newTitle')} onClose={props.onClose} testId="project-dialog">
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {editing ? null : (
          <div className="templates" role="group" data-testid="templates">
            {TEMPLATES.map((tpl) => (
              <button type="button" key={tpl.key} aria-pressed={template === tpl.key} onClick={() => choose(tpl.key)}>
                {t.sentence(tpl.label)}
              </button>
            ))}
          </div>
        )}
        <label>
          {t('project.titleField')}
          <input value={title} maxLength={80} autoFocus onChange={(e) => setTitle(e.target.value)} data-testid="project-title" />
        </label>
        <label>
          {t('project.briefField')}
          <textarea value={brief} maxLength={1500} rows={5} onChange={(e) => setBrief(e.target.value)} />
        </label>
        {editing ? (
          <label>
            {t('project.tagsField')}
            <input value={tags} maxLength={340} placeholder={t('project.tagsExample')} onChange={(e) => setTags(e.target.value)} />
          </label>
        ) : null}
        {error ? <p className="error" role="alert">{error}</p> : null}
        <div className="form-actions">
          <button type="button" onClick={props.onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="primary" disabled={busy || title.trim() === ''}>
            {editing ? t('common.save') : t('project.create')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
