// Pieces the review screens share: one node in words with its photo thumbnail, and a small drawing
// of a whole board (the merged board of a preview, the board before and after a revert). Every
// stored text is shown as text.
import { useMemo } from 'react';
import { type CanvasNode, type PhotoSource, groupLabel, hasBox, nodeText, readNode, readPhotoSource } from '../content';
import { bounds } from '../geometry';
import { CanvasNodes, type PhotoLook } from '../CanvasNodes';
import { useApp } from '../../app/context';

export const readNodes = (list: unknown[]): CanvasNode[] => list.map(readNode).filter((n): n is CanvasNode => n !== null);

export function usePhotoSources(list: unknown[]): Map<string, PhotoSource> {
  return useMemo(() => {
    const out = new Map<string, PhotoSource>();
    for (const v of list) {
      const p = readPhotoSource(v);
      if (p) out.set(p.assetId, p);
    }
    return out;
  }, [list]);
}

/** A node in one line: its type, its text or label, where it sits; a photo shows its thumbnail. */
/** The kinds of board nodes in the photographer's words. */
export const NODE_KIND: Readonly<Record<string, string>> = {
  photo: '照片', text: '文字', sticky: '便签', shape: '形状', arrow: '箭头', ink: '手绘', group: '分组', chapter: '章节', reference: '参考图',
};

export function NodeSummary(props: { node: unknown; sources: Map<string, PhotoSource> }) {
  const { client, t } = useApp();
  const s = t.sentence;
  const n = props.node === null ? null : readNode(props.node);
  if (!n) return <span className="muted">{s('无')}</span>;
  const source = n.assetId ? props.sources.get(n.assetId) : undefined;
  const words = n.nodeType === 'group' ? groupLabel(n) : nodeText(n);
  return (
    <span className="node-summary">
      {source ? <img className="review-thumb" src={client.assetSrc(source.thumbnailPath)} alt="" loading="lazy" /> : null}
      <span className="node-type" data-kind={n.nodeType}>{s(NODE_KIND[n.nodeType] ?? n.nodeType)}</span>
      {words ? <span className="node-words">{words}</span> : null}
      <span className="muted node-box">
        {Math.round(n.x)}, {Math.round(n.y)} · {Math.round(n.width)}×{Math.round(n.height)}
      </span>
    </span>
  );
}

/** A whole board drawn small, fitted into the box. */
export function MiniBoard(props: { nodes: unknown[]; sources: Map<string, PhotoSource>; testId?: string; marked?: Set<string> }) {
  const { client } = useApp();
  const nodes = useMemo(() => readNodes(props.nodes), [props.nodes]);
  const W = 320;
  const H = 200;
  const b = bounds(nodes.filter(hasBox));
  const zoom = b ? Math.min(W / Math.max(b.width, 1), H / Math.max(b.height, 1), 1) * 0.9 : 1;
  const panX = b ? (W - b.width * zoom) / 2 - b.x * zoom : 0;
  const panY = b ? (H - b.height * zoom) / 2 - b.y * zoom : 0;
  const looks = useMemo(() => {
    const out = new Map<string, PhotoLook>();
    for (const n of nodes) {
      const src = n.assetId ? props.sources.get(n.assetId) : undefined;
      if (src) out.set(n.id, { thumbSrc: client.assetSrc(src.thumbnailPath), tiles: [], onThumbFailed: () => {} });
    }
    return out;
  }, [nodes, props.sources, client]);
  return (
    <div className="mini-board" data-testid={props.testId} style={{ width: W, height: H }}>
      <div className="board-layer" style={{ transform: `translate(${panX}px, ${panY}px) scale(${zoom})` }}>
        <CanvasNodes nodes={nodes} selected={props.marked ?? EMPTY} looks={looks} />
      </div>
    </div>
  );
}

const EMPTY = new Set<string>();
