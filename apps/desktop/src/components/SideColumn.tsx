import { type ReactNode, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { KeyValueStore } from '../api/outbox';
import { useApp } from '../app/context';

/** The columns beside the canvas board that fold away to give it room. */
export type SideColumnId = 'boards' | 'comments' | 'inspector';

export const columnKey = (id: SideColumnId) => `halvesta.canvas.column.${id}`;

/** Whether a column is folded, as last left; a store that cannot be read leaves it open. */
export function readFolded(store: KeyValueStore, id: SideColumnId): boolean {
  try {
    return store.getItem(columnKey(id)) === 'folded';
  } catch {
    return false;
  }
}

export function writeFolded(store: KeyValueStore, id: SideColumnId, folded: boolean) {
  try {
    if (folded) store.setItem(columnKey(id), 'folded');
    else store.removeItem(columnKey(id));
  } catch {
    // a full or refused store only forgets the choice
  }
}

/** A column's folded state, remembered across views and sessions. */
export function useFolded(id: SideColumnId): [boolean, () => void] {
  const { storage } = useApp();
  const [folded, setFolded] = useState(() => readFolded(storage, id));
  const toggle = useCallback(() => {
    setFolded((f) => {
      writeFolded(storage, id, !f);
      return !f;
    });
  }, [storage, id]);
  return [folded, toggle];
}

// While an agent's draft is reviewed against its source, the columns beside the board (all but the
// board list, the way to the source) fold so that the board under review has most of the window;
// one opened meanwhile stays open until the review ends, and the remembered choice of each column is
// left as it was.
let reviews = 0;
const reviewListeners = new Set<() => void>();
const notifyReviews = () => reviewListeners.forEach((f) => f());
const subscribeReviews = (f: () => void) => {
  reviewListeners.add(f);
  return () => void reviewListeners.delete(f);
};
const underReview = () => reviews > 0;

/** Folds the side columns while `active` (a draft board shown beside its source for review). */
export function useReviewFocus(active: boolean) {
  useEffect(() => {
    if (!active) return;
    reviews += 1;
    notifyReviews();
    return () => {
      reviews -= 1;
      notifyReviews();
    };
  }, [active]);
}

/**
 * A side column with a button that folds it to a narrow strip and opens it again; the column puts
 * the button into its own head. `side` is the board's side it stands on, which the arrows point to.
 */
export function SideColumn(props: {
  id: SideColumnId;
  name: string;
  side: 'left' | 'right';
  className: string;
  testId?: string;
  children: (foldButton: ReactNode) => ReactNode;
}) {
  const { t } = useApp();
  const [kept, toggleKept] = useFolded(props.id);
  const reviewing = useSyncExternalStore(subscribeReviews, underReview) && props.id !== 'boards';
  const [openedInReview, setOpenedInReview] = useState(false);
  useEffect(() => setOpenedInReview(false), [reviewing]);
  const folded = reviewing ? !openedInReview : kept;
  const toggle = reviewing ? () => setOpenedInReview((o) => !o) : toggleKept;
  const towardsBoard = props.side === 'left' ? '‹' : '›';
  const away = props.side === 'left' ? '›' : '‹';
  if (folded) {
    return (
      <aside className="side-column folded" data-column={props.id} data-testid={props.testId}>
        <button className="icon" aria-expanded={false} aria-label={t('canvas.expand', { column: props.name })} title={props.name} onClick={toggle}>
          {away}
        </button>
      </aside>
    );
  }
  return (
    <aside className={`side-column ${props.className}`} data-column={props.id} data-testid={props.testId}>
      {props.children(
        <button className="icon column-fold" aria-expanded={true} aria-label={t('canvas.collapse', { column: props.name })} onClick={toggle}>
          {towardsBoard}
        </button>,
      )}
    </aside>
  );
}
