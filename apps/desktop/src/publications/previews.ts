// Which preview a frame shows: the checked preview the core gave for it, or, for a frame whose
// photo was changed but not yet saved, the preview of another frame showing that photo; a frame
// drawn larger than that thumbnail shows the photo's larger cached preview instead. And the photos
// a frame can be given, as its picker lists them.
import { frameLabel } from '../workspace/photos';
import type { Translate } from '../i18n/dictionaries';
import type { LayoutFrame, PublicationDocument } from './records';

/** The long edge of the checked thumbnails. */
export const THUMB_EDGE = 320;

/** A photo of the project as the editor knows it; a photo's own source asset carries its id. */
export interface ProjectPhoto {
  id: string;
  index: number;
  name: string;
  thumbSrc: string;
  previewSrc: string;
}

/** Previews by frame id, and by image for frames whose photo was changed but not yet saved. */
export function previewLookup(doc: Pick<PublicationDocument, 'layout' | 'previews'>, src: (path: string) => string) {
  const byFrame = new Map<string, string>();
  for (const p of doc.previews) if (p.thumbnailPath) byFrame.set(p.frameId, src(p.thumbnailPath));
  const byImage = new Map<string, string>();
  const original = new Map<string, string | null>();
  for (const page of doc.layout.pages) {
    for (const f of page.frames) {
      original.set(f.id, `${f.assetId}|${f.renditionId}`);
      const found = byFrame.get(f.id);
      if (found && f.assetId) byImage.set(`${f.assetId}|${f.renditionId}`, found);
    }
  }
  return (f: LayoutFrame): string | null => {
    const image = `${f.assetId}|${f.renditionId}`;
    if (original.get(f.id) === image) return byFrame.get(f.id) ?? null;
    return f.assetId ? (byImage.get(image) ?? null) : null;
  };
}


/**
 * The image of a frame drawn `drawnPx` device pixels on its longer side: the checked thumbnail, or
 * once the frame is larger than it, the photo's preview when the frame shows the photo itself (no
 * other rendition) and the cache has one. A frame without a checked thumbnail stays a placeholder.
 */
export function frameImage(frame: LayoutFrame, thumb: string | null, drawnPx: number, photos: ReadonlyMap<string, ProjectPhoto>): string | null {
  if (!thumb || drawnPx <= THUMB_EDGE || !frame.assetId || frame.renditionId) return thumb;
  return photos.get(frame.assetId)?.previewSrc || thumb;
}

export interface PhotoChoice {
  assetId: string;
  label: string;
  thumbSrc: string;
}

/**
 * The photos placed in a publication as the frame picker lists them: in the project's order, each
 * named by its frame number and file name, which stay the same whatever the pages hold; an asset
 * the project's photos do not name comes last, named by `unnamed` with its place among those.
 */
export function photoChoices(
  doc: Pick<PublicationDocument, 'layout'>,
  photos: ReadonlyMap<string, ProjectPhoto>,
  unnamed: (n: number) => string,
  t: Translate,
): PhotoChoice[] {
  const placed = new Set<string>();
  for (const p of doc.layout.pages) for (const f of p.frames) if (f.assetId) placed.add(f.assetId);
  const named: ProjectPhoto[] = [];
  const rest: string[] = [];
  for (const id of placed) {
    const photo = photos.get(id);
    if (photo) named.push(photo);
    else rest.push(id);
  }
  named.sort((a, b) => a.index - b.index);
  rest.sort();
  return [
    ...named.map((p) => ({ assetId: p.id, label: `${frameLabel(p.index, t)} · ${p.name}`, thumbSrc: p.thumbSrc })),
    ...rest.map((id, i) => ({ assetId: id, label: unnamed(i + 1), thumbSrc: '' })),
  ];
}
