import { useMemo, useState } from 'react';
import { dismissSuggestion, rememberSuggestion } from './panel';
import { MemorySender } from './sender';
import { SUGGESTION_STATES, type Suggestion } from '../assistant/evidence';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { useFrozen } from '../sharing/authority';

/**
 * A task's memory suggestions: "保存为记忆" with the statement editable (the photographer's words
 * are saved, for the signed-in account) and "忽略". The suggestion is the assistant's text and is
 * shown, and edited, as text.
 */
export function MemorySuggestions(props: { projectId: string; taskId: string; suggestions: Suggestion[]; onChanged: () => void }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const sender = useMemo(() => new MemorySender((p, command, id) => client.memory.receipt(p, command, id)), [client]);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const frozen = useFrozen() !== null;
  const off = busy || frozen;
  const [notice, setNotice] = useState<string | null>(null);
  if (props.suggestions.length === 0) return null;

  const send = async (build: (accountId: string | null) => Record<string, unknown> & { type: string }) => {
    setBusy(true);
    setNotice(null);
    try {
      let accountId: string | null = null;
      try {
        accountId = (await client.cloud.status()).user?.id ?? null;
      } catch {
        // not signed in as far as this request knows; the core refuses it
      }
      await sender.run(props.projectId, build(accountId));
      props.onChanged();
    } catch (e) {
      setNotice(describeFailure(e, t, '记忆操作失败'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="memory-suggestions" data-testid="memory-suggestions">
      {props.suggestions.map((x) => {
        const statement = edits[x.id] ?? x.statement;
        return (
          <div key={x.id} className="memory-suggestion" data-suggestion-id={x.id} data-state={x.state}>
            {x.state === 'pending' ? (
              <>
                <textarea aria-label={s('记忆内容')} value={statement} maxLength={500} onChange={(e) => setEdits({ ...edits, [x.id]: e.target.value })} />
                {x.applicability ? <p className="muted">{x.applicability}</p> : null}
                <button className="primary" disabled={off || statement.trim() === ''}
                  onClick={() => void send((account) => rememberSuggestion(props.taskId, x.id, statement.trim(), account))}>{s('保存为记忆')}</button>
                <button disabled={off} onClick={() => void send((account) => dismissSuggestion(props.taskId, x.id, account))}>{s('忽略')}</button>
              </>
            ) : (
              <p><span>{x.statement}</span> <span className="muted">{s(SUGGESTION_STATES[x.state])}</span></p>
            )}
          </div>
        );
      })}
      {notice ? <p className="muted" role="status">{notice}</p> : null}
    </div>
  );
}
