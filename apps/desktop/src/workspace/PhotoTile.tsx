import { memo, useRef } from 'react';
import type { PhotoView } from '../api/client';
import { frameLabel } from './photos';
import { useApp } from '../app/context';

/** The rating as stars; the dense layout shows it short ("3★") so that the name keeps its room. */
export const Stars = ({ rating }: { rating: number }) =>
  rating > 0 ? (
    <span className="stars" aria-label={`${rating}★`}>
      <span className="stars-full">{'★'.repeat(rating)}</span>
      <span className="stars-short">{rating}★</span>
    </span>
  ) : null;

const STATUS_GLYPH = { keep: '◇', reject: '×', undecided: '' } as const;

/** One photo in the grid, the sequence or the filmstrip. */
export const PhotoTile = memo(function PhotoTile(props: {
  photo: PhotoView;
  selected: boolean;
  active: boolean;
  compact?: boolean;
  /** False while the grid scrolls: a tile that has not shown its image yet waits; one that has keeps it. */
  loadImage?: boolean;
  position?: number;
  draggable?: boolean;
  onPick: (id: string, e: React.MouseEvent) => void;
  onOpen: (id: string) => void;
  onDragStart?: (id: string) => void;
  onDropOn?: (id: string) => void;
  onDragEnd?: () => void;
}) {
  const p = props.photo;
  const { t } = useApp();
  const loaded = useRef(false);
  if (props.loadImage !== false) loaded.current = true;
  const cls = ['tile', `status-${p.status}`, props.selected ? 'selected' : '', props.active ? 'active' : '', props.compact ? 'compact' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <div
      className={cls}
      data-photo-tile
      data-photo-id={p.id}
      data-status={p.status}
      data-rating={p.rating}
      tabIndex={props.active ? 0 : -1}
      role="button"
      aria-pressed={props.selected}
      aria-label={`${frameLabel(p.index, t)} ${p.name}`}
      onClick={(e) => props.onPick(p.id, e)}
      onDoubleClick={() => props.onOpen(p.id)}
      draggable={props.draggable}
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', p.id);
        props.onDragStart?.(p.id);
      }}
      onDragOver={props.onDropOn ? (e) => e.preventDefault() : undefined}
      onDrop={
        props.onDropOn
          ? (e) => {
              e.preventDefault();
              props.onDropOn!(p.id);
            }
          : undefined
      }
      onDragEnd={props.onDragEnd}
    >
      <div className="tile-image">
        {p.thumbSrc && loaded.current ? <img src={p.thumbSrc} alt="" loading="lazy" decoding="async" draggable={false} /> : null}
        {p.status !== 'undecided' ? <span className={`badge ${p.status}`}>{STATUS_GLYPH[p.status]}</span> : null}
        {p.bookMark ? <span className="badge mark">{p.bookMark === 'spread' ? '□□' : '□'}</span> : null}
        {p.isMissing ? <span className="badge missing">!</span> : null}
        {props.position !== undefined ? <span className="badge position">{props.position}</span> : null}
      </div>
      {props.compact ? null : (
        <div className="tile-caption">
          <span className="frame">{String(p.index).padStart(2, '0')}</span>
          <span className="name">{p.name}</span>
          <Stars rating={p.rating} />
          {props.draggable ? (
            <span className="drag-handle" data-drag-handle aria-hidden="true">
              ⋮⋮
            </span>
          ) : null}
        </div>
      )}
    </div>
  );
});
