// Beside an agent's draft board: its review against the source board (when it has one), the
// discussion of its revision and, for a revision of an earlier draft, the frozen parent review.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Board } from '../../api/check';
import type { CanvasChange, CanvasComparison } from './reviewRecords';
import { useApp } from '../../app/context';
import { DraftDiscussion } from './DraftDiscussion';
import { DraftReview } from './DraftReview';
import { describeFailure } from '../../app/failure';
import { RevisionContext } from './RevisionContext';
import { useReviewFocus } from '../../components/SideColumn';

/** Task states in which the draft is still being written or waits for an answer. */
const WORKING = new Set(['queued', 'planning', 'running', 'needs_input']);

export function DraftPanels(props: { projectId: string; board: Board }) {
  const { client, t } = useApp();
  const { projectId } = props;
  const boardId = props.board.id;
  const [comparison, setComparison] = useState<CanvasComparison | null>(null);
  const [taskWorking, setTaskWorking] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [target, setTarget] = useState<CanvasChange | null>(null);
  const [hover, setHover] = useState<string | null>(null);
  const tRef = useRef(t);
  tRef.current = t;

  const reload = useCallback(async () => {
    try {
      setComparison(await client.canvas.compareDraft(projectId, boardId));
      setStatus(null);
    } catch (e) {
      setStatus(describeFailure(e, tRef.current));
    }
  }, [client, projectId, boardId]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const task = props.board.owning_task_id;
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const projection = (await client.agent.query(projectId)) as { tasks?: unknown };
        const list = Array.isArray(projection.tasks) ? projection.tasks : [];
        const found = list.find((x) => typeof x === 'object' && x !== null && (x as { id?: unknown }).id === task) as { state?: unknown } | undefined;
        if (live) setTaskWorking(typeof found?.state === 'string' && WORKING.has(found.state));
      } catch {
        // unknown: the core still refuses a comment while the task works
      }
    })();
    return () => {
      live = false;
    };
  }, [client, projectId, task]);

  const reviewing = comparison !== null && comparison.sourceBoardId !== null;
  useReviewFocus(reviewing);

  return (
    <aside className={reviewing ? 'draft-panels reviewing' : 'draft-panels'} data-testid="draft-panels">
      {status ? <p className="error" role="alert">{status}</p> : null}
      {comparison && comparison.sourceBoardId !== null ? (
        <DraftReview
          projectId={projectId}
          comparison={comparison}
          onReload={reload}
          highlighted={target?.id ?? hover}
          onComment={(c) => setTarget(c)}
        />
      ) : null}
      {comparison ? (
        <DraftDiscussion
          projectId={projectId}
          draftId={boardId}
          revision={comparison.draft.revision}
          taskWorking={taskWorking}
          target={target}
          onTarget={setTarget}
          onHighlight={setHover}
        />
      ) : null}
      <RevisionContext projectId={projectId} draftId={boardId} />
    </aside>
  );
}
