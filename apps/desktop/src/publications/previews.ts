// Which preview a frame shows: the checked preview the core gave for it, or, for a frame whose
// photo was changed but not yet saved, the preview of another frame showing that photo.
import type { LayoutFrame, PublicationDocument } from './records';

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

