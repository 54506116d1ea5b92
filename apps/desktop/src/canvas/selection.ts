// The selected photo in the canvas view is the workspace's selection of photos: choosing photo
// nodes on the board selects their photos, and choosing other photos (in the filmstrip) takes the
// nodes of the photos no longer chosen out of the board's selection, so the two never disagree.
import type { CanvasNode } from './content';

type Nodes = ReadonlyMap<string, Pick<CanvasNode, 'nodeType' | 'assetId'>>;

const photoOf = (nodes: Nodes, id: string) => {
  const n = nodes.get(id);
  return n?.nodeType === 'photo' && n.assetId ? n.assetId : null;
};

/** The photos of the selected photo nodes, in the order they were selected, each once. */
export function selectedPhotoIds(selection: readonly string[], nodes: Nodes): string[] {
  const out: string[] = [];
  for (const id of selection) {
    const photo = photoOf(nodes, id);
    if (photo !== null && !out.includes(photo)) out.push(photo);
  }
  return out;
}

/**
 * The board's selection without the photo nodes whose photo is not among `chosen`; other nodes stay.
 * The same array when nothing leaves it, so a state update with it changes nothing.
 */
export function followChosenPhotos(selection: string[], nodes: Nodes, chosen: ReadonlySet<string>): string[] {
  const kept = selection.filter((id) => {
    const photo = photoOf(nodes, id);
    return photo === null || chosen.has(photo);
  });
  return kept.length === selection.length ? selection : kept;
}
