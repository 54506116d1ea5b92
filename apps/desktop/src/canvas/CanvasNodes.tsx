// The nodes of a board, drawn from their stored texts in board coordinates. Every text is drawn as
// text (never as markup), colours only when they read as hex colours, a reference's url as plain
// text, never as a link.
import { memo } from 'react';
import type { TileRef } from './geometry';
import {
  type CanvasNode, DEFAULT_ARROW, arrowEnds, centre, groupLabel, inkOf, nodeColor, nodeText, referenceOf,
} from './content';
import { useApp } from '../app/context';

export interface DrawnTile extends TileRef {
  src: string;
}

export interface PhotoLook {
  thumbSrc: string;
  tiles: DrawnTile[];
  onThumbFailed: (assetId: string) => void;
}

const box = (n: CanvasNode) => ({ left: n.x, top: n.y, width: n.width, height: n.height });

const pct = (v: number) => `${v * 100}%`;

function PhotoNode({ node, look }: { node: CanvasNode; look: PhotoLook | undefined }) {
  return (
    <>
      {look?.thumbSrc ? (
        <img
          className="thumb"
          src={look.thumbSrc}
          alt=""
          draggable={false}
          decoding="async"
          onError={() => node.assetId && look.onThumbFailed(node.assetId)}
        />
      ) : null}
      {look?.tiles.map((tile) => (
        <img
          key={`${tile.level}/${tile.x}/${tile.y}`}
          className="ptile"
          src={tile.src}
          alt=""
          draggable={false}
          data-tile={`${tile.level}/${tile.x}/${tile.y}`}
          style={{ left: pct(tile.left), top: pct(tile.top), width: pct(tile.width), height: pct(tile.height) }}
        />
      ))}
    </>
  );
}

function ReferenceNode({ node }: { node: CanvasNode }) {
  const { t } = useApp();
  const r = referenceOf(node);
  return (
    <>
      <span className="ref-kind">{r.kind === 'link' ? t('canvas.reference.link') : t('canvas.reference.note')}</span>
      <strong className="ref-title">{r.title}</strong>
      {r.author || r.source ? <span className="ref-meta">{[r.author, r.source].filter((s) => s !== '').join(' · ')}</span> : null}
      {r.url ? <span className="ref-url">{r.url}</span> : null}
      {r.content ? <span className="ref-content">{r.content}</span> : null}
    </>
  );
}

function InkNode({ node }: { node: CanvasNode }) {
  const ink = inkOf(node);
  const pad = ink.strokeWidth;
  const x = node.x - pad;
  const y = node.y - pad;
  const w = node.width + 2 * pad;
  const h = node.height + 2 * pad;
  return (
    <svg className="ink-svg" width={w} height={h} viewBox={`${x} ${y} ${w} ${h}`} style={{ left: -pad, top: -pad }}>
      <polyline
        points={ink.points.map((p) => `${p.x},${p.y}`).join(' ')}
        fill="none"
        stroke={ink.color}
        strokeWidth={ink.strokeWidth}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

interface NodeProps {
  node: CanvasNode;
  selected: boolean;
  look?: PhotoLook;
  /** Signature of the photo's tiles, so that a photo is drawn again only when they change. */
  tileSig?: string;
  /** An arrow's two centres, in board coordinates. */
  ends?: [number, number, number, number] | null;
}

const NodeView = memo(
  function NodeView({ node, selected, look, ends }: NodeProps) {
    const cls = `cnode ${node.nodeType}${selected ? ' selected' : ''}${node.locked ? ' locked' : ''}`;
    const common = { 'data-node-id': node.id, 'data-node-type': node.nodeType };
    switch (node.nodeType) {
      case 'photo':
        return (
          <div className={cls} {...common} style={box(node)}>
            <PhotoNode node={node} look={look} />
          </div>
        );
      case 'text':
        return (
          <div className={cls} {...common} style={{ ...box(node), color: nodeColor(node, 'var(--text)') }}>
            {nodeText(node)}
          </div>
        );
      case 'sticky':
        return (
          <div className={cls} {...common} style={{ ...box(node), background: nodeColor(node, '#f3d46b') }}>
            {nodeText(node)}
          </div>
        );
      case 'shape':
        return (
          <div className={cls} {...common} style={{ ...box(node), borderColor: nodeColor(node, 'var(--muted)') }}>
            {nodeText(node)}
          </div>
        );
      case 'reference':
        return (
          <div className={cls} {...common} style={box(node)}>
            <ReferenceNode node={node} />
          </div>
        );
      case 'ink':
        return (
          <div className={cls} {...common} style={box(node)}>
            <InkNode node={node} />
          </div>
        );
      case 'group':
        return (
          <div className={cls} {...common} style={box(node)}>
            <span className="group-label">{groupLabel(node)}</span>
          </div>
        );
      case 'arrow': {
        const color = nodeColor(node, DEFAULT_ARROW);
        if (!ends) return <div className={cls} {...common} hidden />;
        const [x1, y1, x2, y2] = ends;
        const left = Math.min(x1, x2);
        const top = Math.min(y1, y2);
        const angle = Math.atan2(y2 - y1, x2 - x1);
        const head = (a: number) => `${x2 - left - 14 * Math.cos(angle + a)},${y2 - top - 14 * Math.sin(angle + a)}`;
        return (
          <svg className={cls} {...common} width={Math.max(1, Math.abs(x2 - x1))} height={Math.max(1, Math.abs(y2 - y1))} style={{ left, top }}>
            <line x1={x1 - left} y1={y1 - top} x2={x2 - left} y2={y2 - top} stroke={color} strokeWidth={3} />
            <polygon points={`${x2 - left},${y2 - top} ${head(0.45)} ${head(-0.45)}`} fill={color} />
          </svg>
        );
      }
      default:
        return (
          <div className={cls} {...common} style={box(node)}>
            {nodeText(node) || groupLabel(node)}
          </div>
        );
    }
  },
  (a, b) =>
    a.node === b.node &&
    a.selected === b.selected &&
    a.tileSig === b.tileSig &&
    a.look?.thumbSrc === b.look?.thumbSrc &&
    (a.ends ?? []).join() === (b.ends ?? []).join(),
);

/** Every visible node of the board, one element each, in stacking order. */
export const CanvasNodes = memo(function CanvasNodes(props: {
  nodes: CanvasNode[];
  selected: Set<string>;
  looks: Map<string, PhotoLook>;
}) {
  const byId = new Map(props.nodes.map((n) => [n.id, n]));
  return (
    <>
      {props.nodes.map((n) => {
        if (n.nodeType === 'arrow') {
          const e = arrowEnds(n);
          const a = e ? byId.get(e[0]) : undefined;
          const b = e ? byId.get(e[1]) : undefined;
          const ends: [number, number, number, number] | null = a && b ? [centre(a).x, centre(a).y, centre(b).x, centre(b).y] : null;
          return <NodeView key={n.id} node={n} selected={props.selected.has(n.id)} ends={ends} />;
        }
        const look = n.nodeType === 'photo' ? props.looks.get(n.id) : undefined;
        const tileSig = look ? look.tiles.map((t) => t.src).join('|') : undefined;
        return <NodeView key={n.id} node={n} selected={props.selected.has(n.id)} look={look} tileSig={tileSig} />;
      })}
    </>
  );
});
