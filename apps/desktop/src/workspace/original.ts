// The pixels that stand for a photo at full size, as the core answers "get_original_photo": the
// original file itself when it can be shown, else a preview in its place.
import { useEffect, useState } from 'react';
import type { PhotoView } from '../api/client';
import { useApp } from '../app/context';

export interface FullSize {
  src: string;
  /** The original's own pixels (else a preview standing in for them). */
  original: boolean;
}

/** The address for a reply of "get_original_photo", or null when the reply is not one. */
export function fullSizeOf(reply: unknown, assetSrc: (path: string) => string): FullSize | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { kind, path, dataUrl } = reply as { kind?: unknown; path?: unknown; dataUrl?: unknown };
  if (kind === 'embedded_preview') return typeof dataUrl === 'string' && dataUrl.startsWith('data:image/') ? { src: dataUrl, original: false } : null;
  if ((kind === 'original' || kind === 'derived_preview' || kind === 'display_managed') && typeof path === 'string' && path !== '') {
    return { src: assetSrc(path), original: kind === 'original' };
  }
  return null;
}

/**
 * The photo at full size once the core has answered, null until then and when it cannot say (the
 * preview is shown meanwhile). A source that fails to load is reported by `failed`, and the photo
 * falls back to its preview.
 */
export function useFullSize(projectId: string, photo: PhotoView): { full: FullSize | null; failed: () => void } {
  const { client } = useApp();
  const [answer, setAnswer] = useState<{ id: string; full: FullSize | null }>({ id: '', full: null });
  useEffect(() => {
    let gone = false;
    client.projects
      .originalLoader(projectId, photo.id)
      .then((reply) => !gone && setAnswer({ id: photo.id, full: fullSizeOf(reply, (p) => client.assetSrc(p)) }))
      .catch(() => !gone && setAnswer({ id: photo.id, full: null }));
    return () => {
      gone = true;
    };
  }, [client, projectId, photo.id]);
  const full = answer.id === photo.id ? answer.full : null;
  return { full, failed: () => setAnswer((a) => (a.id === photo.id ? { id: a.id, full: null } : a)) };
}
