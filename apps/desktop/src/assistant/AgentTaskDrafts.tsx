import { useState } from 'react';
import { evidenceOf, suggestionsOf } from './evidence';
import { DraftEvidence, ProjectRecheck } from './DraftEvidence';
import { useApp } from '../app/context';
import { MemorySuggestions } from '../memory/MemorySuggestions';
import { SelectionContext } from './SelectionContext';

/**
 * What a task of the agent drawer shows beyond its state: its memory suggestions, its drafts'
 * evidence with their re-check, and for a task that revises an earlier selection draft, the
 * revision context beside each of its drafts.
 */
export function AgentTaskDrafts(props: { projectId: string; task: { id: string; continuation?: unknown; finalDraftIds?: string[] }; onChanged: () => void }) {
  const { t } = useApp();
  const [opened, setOpened] = useState<string | null>(null);
  const evidence = evidenceOf(props.task);
  const revises = props.task.continuation !== null && props.task.continuation !== undefined;
  const drafts = [...new Set([...evidence.map((e) => e.draftId), ...(props.task.finalDraftIds ?? [])])];
  return (
    <>
      <MemorySuggestions projectId={props.projectId} taskId={props.task.id} suggestions={suggestionsOf(props.task)} onChanged={props.onChanged} />
      <DraftEvidence projectId={props.projectId} evidence={evidence} onChecked={props.onChanged} />
      {revises
        ? drafts.map((id) => (
          <div key={id}>
            <button aria-pressed={opened === id} onClick={() => setOpened(opened === id ? null : id)}>{t.sentence('修订依据')}</button>
            {opened === id ? <SelectionContext projectId={props.projectId} draftId={id} /> : null}
          </div>
        ))
        : null}
    </>
  );
}

/** The project-wide re-check, offered once the project's tasks have drafts with evidence. */
export function AgentProjectRecheck(props: { projectId: string; tasks: unknown[]; onChanged: () => void }) {
  if (!props.tasks.some((task) => evidenceOf(task).length > 0)) return null;
  return <ProjectRecheck projectId={props.projectId} onChecked={props.onChanged} />;
}
