import { fill } from '../i18n/dictionaries';
import {
  type DraftReference, KIND_LABELS, REFERENCE_KIND_LABELS, VERSION, consultedRows, continuationOf, lineageRows, revisableDrafts,
  sameReference,
} from './consulted';
import { useApp } from '../app/context';

/** The titles of the project's drafts by id. */
export type DraftTitles = ReadonlyMap<string, string>;

/** "画布方案「冬日」 · 第 3 版": an earlier draft as the drawer names it, by its title, never its id. */
function ReferenceText({ reference, titles }: { reference: DraftReference; titles?: DraftTitles }) {
  const { t } = useApp();
  const title = titles?.get(reference.id);
  return (
    <span data-testid="draft-reference" data-draft-id={reference.id}>
      {t.sentence(REFERENCE_KIND_LABELS[reference.kind])}{title ? `「${title}」` : ''} · {fill(t.sentence(VERSION), { revision: reference.revision })}
    </span>
  );
}

/**
 * Where a task's work came from and what it consulted: the earlier draft it continues, the drafts
 * it forked, the earlier work, knowledge and memories it read, and a button on each of its drafts
 * that has the next task continue that draft. Texts from records are shown as plain text.
 */
export function AgentTaskConsulted(props: {
  task: { id: string; creativeReferences?: unknown; draftLineage?: unknown; continuation?: unknown; boardDrafts?: unknown };
  drafts: unknown;
  titles?: DraftTitles;
  continuing: DraftReference | null;
  onRevise: (reference: DraftReference) => void;
}) {
  const { t } = useApp();
  const continuation = continuationOf(props.task);
  const lineage = lineageRows(props.task);
  const rows = consultedRows(props.task);
  const revisable = revisableDrafts(props.task, props.drafts);
  return (
    <>
      {continuation ? (
        <p className="muted" data-testid="agent-continuation">
          {t.sentence('续接自')} <ReferenceText reference={continuation.reference} titles={props.titles} />
        </p>
      ) : null}
      {lineage.length > 0 ? (
        <ul className="agent-lineage" data-testid="agent-lineage">
          {lineage.map((l) => (
            <li key={l.childId}>
              {t.sentence('来源方案')} <ReferenceText reference={l.parent} titles={props.titles} /> → {t.sentence('新方案')}{props.titles?.get(l.childId) ? `「${props.titles.get(l.childId)}」` : ''}
              {l.reason ? <span className="muted"> · {l.reason}</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
      {rows.length > 0 ? (
        <details className="agent-consulted" data-testid="agent-consulted">
          <summary>{t.sentence('参考')} {rows.length}</summary>
          <ul>
            {rows.map((r, i) => (
              <li key={i} data-kind={r.kind}>
                <span className="count">{t.sentence(KIND_LABELS[r.kind])}</span> {r.title}
                {r.notes.map((n, k) => <span key={k} className="muted"> · {fill(t.sentence(n.text), n.vars)}</span>)}
                {r.detail ? <p className="muted">{r.detail}</p> : null}
                {r.source ? <p className="muted">{r.source}</p> : null}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
      {revisable.length > 0 ? (
        <div className="agent-revise">
          {revisable.map((d) => (
            <button key={`${d.reference.kind}:${d.reference.id}`} data-testid="agent-revise"
              aria-pressed={sameReference(props.continuing, d.reference)} onClick={() => props.onRevise(d.reference)}>
              {t.sentence('修改这个方案')}{d.title ? ` · ${d.title}` : ''}
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
}

/** The form's note that the next task continues an earlier draft, with the way back. */
export function ContinuingDraft({ reference, titles, onClear }: { reference: DraftReference; titles?: DraftTitles; onClear: () => void }) {
  const { t } = useApp();
  return (
    <p className="agent-continuing" data-testid="agent-continuing">
      {t.sentence('正在续接')} <ReferenceText reference={reference} titles={titles} />{' '}
      <button type="button" onClick={onClear}>{t.sentence('不再续接')}</button>
    </p>
  );
}
