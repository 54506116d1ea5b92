import { useCallback, useEffect, useRef, useState } from 'react';
import type { Board } from '../api/check';
import type { PhotoView } from '../api/client';
import { createBoard } from './payloads';
import { BoardView } from './BoardView';
import { useApp } from '../app/context';
import { localTime } from '../i18n/time';
import { describeFailure } from '../app/failure';
import { Modal } from '../components/Modal';
import { SideColumn } from '../components/SideColumn';
import { useFrozen } from '../sharing/authority';
import './canvas.css';

/** The canvas view: the project's boards, and the board that is open. */
export function CanvasView(props: {
  projectId: string;
  boardId: string | null;
  onOpen: (boardId: string) => void;
  /** The selected photos (chosen in the filmstrip or as photo nodes on the board), which "放置照片" puts on the board. */
  selectedPhotos: PhotoView[];
  undoKey: string;
  redoKey: string;
  onSelectPhotos?: (photoIds: string[]) => void;
  /** Hands the open board to Tamsel AI: the drawer opens over it. */
  onDelegate?: () => void;
}) {
  const { client, t, locale } = useApp();
  const { projectId, onOpen } = props;
  const [boards, setBoards] = useState<Board[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const frozen = useFrozen() !== null;

  const load = useCallback(async () => {
    try {
      setBoards(await client.canvas.listBoards(projectId));
      setError(null);
    } catch (e) {
      setError(describeFailure(e, t));
    }
  }, [client, projectId, t]);

  useEffect(() => {
    void load();
  }, [load]);

  // a board opened from elsewhere (an agent's new draft, from the drawer) that the list does not hold
  // yet: the list is read again, once for that board
  const asked = useRef<string | null>(null);
  useEffect(() => {
    if (!props.boardId || boards === null || boards.some((b) => b.id === props.boardId) || asked.current === props.boardId) return;
    asked.current = props.boardId;
    void load();
  }, [props.boardId, boards, load]);

  const open = boards?.find((b) => b.id === props.boardId) ?? null;

  return (
    <div className="canvas-view" data-testid="canvas-view">
      <SideColumn id="boards" name={t('canvas.boards')} side="left" className="board-list-pane">
        {(fold) => (
          <>
            <header className="board-list-head">
              <h3>{t('canvas.boards')}</h3>
              <button onClick={() => setCreating(true)} aria-label={t('canvas.new')} disabled={frozen}>{t('canvas.new')}</button>
              {fold}
            </header>
            {error ? <p className="error" role="alert">{error}</p> : null}
            {boards === null ? <p className="muted">{t('common.loading')}</p> : null}
            {boards !== null && boards.length === 0 ? <p className="muted">{t('canvas.empty')}</p> : null}
            <ul className="board-list" data-testid="board-list">
              {(boards ?? []).map((b) => (
                <li key={b.id} data-board-id={b.id}>
                  <button className={b.id === props.boardId ? 'board-entry open' : 'board-entry'} onClick={() => onOpen(b.id)}>
                    <span className="board-title">{b.title}</span>
                    <span className="board-facts">
                      <span className={`board-state ${b.state}`}>{t(`canvas.state.${b.state}`)}</span>
                      {b.owning_task_id !== null ? <span className="board-draft">{t('canvas.agentDraft')}</span> : null}
                      {b.owning_task_id !== null ? <time className="board-made" dateTime={b.created_at}>{localTime(b.created_at, locale)}</time> : null}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </SideColumn>
      <section className="board-pane">
        {open ? (
          <BoardView
            key={open.id}
            projectId={projectId}
            listed={open}
            selectedPhotos={props.selectedPhotos}
            undoKey={props.undoKey}
            redoKey={props.redoKey}
            onChanged={() => void load()}
            onSelectPhotos={props.onSelectPhotos}
            onDelegate={props.onDelegate}
          />
        ) : (
          <div className="empty">{boards && boards.length > 0 ? t('canvas.pick') : t('canvas.empty')}</div>
        )}
      </section>
      {creating ? (
        <NewBoardDialog
          onClose={() => setCreating(false)}
          onCreate={async (title) => {
            const receipt = await client.canvas.create(projectId, createBoard(title));
            setCreating(false);
            await load();
            onOpen(receipt.boardId as string);
          }}
        />
      ) : null}
    </div>
  );
}

function NewBoardDialog(props: { onClose: () => void; onCreate: (title: string) => Promise<void> }) {
  const { t } = useApp();
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (title.trim() === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      await props.onCreate(title);
    } catch (e) {
      setError(describeFailure(e, t));
      setBusy(false);
    }
  };
  return (
    <Modal title={t('canvas.new')} onClose={props.onClose} testId="new-board">
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          {t('canvas.titleField')}
          <input autoFocus value={title} maxLength={200} onChange={(e) => setTitle(e.target.value)} />
        </label>
        {error ? <p className="error" role="alert">{error}</p> : null}
        <div className="form-actions">
          <button type="button" onClick={props.onClose}>{t('common.cancel')}</button>
          <button type="submit" className="primary" disabled={busy || title.trim() === ''}>{t('canvas.create')}</button>
        </div>
      </form>
    </Modal>
  );
}
