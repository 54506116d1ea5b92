// The edits of a publication waiting for "保存", kept in the page's storage as they are made, so
// that a reload, "← 出版物", another screen or a core that stopped loses none of them. They stay
// until a save is answered or the photographer gives them up ("放弃修改"); the next opening of the
// publication shows them again, laid over the layout it reads then. The store is the page's store of
// typed work (app/context.tsx), in the browser mode never the browser's storage, so that edits
// planted there are never laid over a publication.
import * as c from '../api/check';
import { type KeyValueStore, storedTargets } from '../api/outbox';
import { ALIGNS, type Edit, MAX_OPERATIONS, type Pending } from './edits';
import { type Layout, mm } from './records';

export const DRAFT_KEY_PREFIX = 'halvesta.publication.draft.v1.';

const finite = mm;
const box = { xMm: finite, yMm: finite, widthMm: finite, heightMm: finite };
const textState = { textId: c.nonEmpty, ...box, text: c.str, sizePt: finite, align: c.oneOf(...ALIGNS) };
const dataOf: Record<Edit['type'], c.Check<unknown>> = {
  UpdateFrame: c.record({
    frameId: c.nonEmpty, ...box, fitMode: c.str, cropX: finite, cropY: finite, cropZoom: finite,
    assetId: c.nullable(c.str), renditionId: c.nullable(c.str),
  }),
  UpdatePage: c.record({ pageId: c.nonEmpty, widthMm: finite, heightMm: finite, marginMm: finite, bleedMm: finite }),
  AddText: c.record({ ...textState, pageId: c.nonEmpty }),
  UpdateText: c.record(textState),
  DeleteText: c.record({ textId: c.nonEmpty }),
};

/** One stored edit as it was made, or null when it is not one (a damaged or foreign entry). */
function readEdit(v: unknown): Edit | null {
  const type = (v as { type?: unknown } | null)?.type;
  if (typeof type !== 'string' || !(type in dataOf)) return null;
  try {
    return { type, data: c.checked(dataOf[type as Edit['type']], (v as { data?: unknown }).data) } as Edit;
  } catch {
    return null;
  }
}

export interface Draft {
  /** The publication's revision the edits were last made on. */
  revision: number;
  edits: Pending;
}

export const draftKey = (publicationId: string) => DRAFT_KEY_PREFIX + publicationId;

/** The kept edits of a publication of `projectId`; null when none are kept (or none can be read). */
export function readDraft(storage: KeyValueStore, projectId: string, publicationId: string): Draft | null {
  let text: string | null;
  try {
    text = storage.getItem(draftKey(publicationId));
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as { schemaVersion?: unknown; projectId?: unknown; revision?: unknown; edits?: unknown };
    if (v.schemaVersion !== 1 || v.projectId !== projectId || !Number.isInteger(v.revision) || !Array.isArray(v.edits)) return null;
    const edits = v.edits.slice(0, MAX_OPERATIONS).map(readEdit).filter((e): e is Edit => e !== null);
    return edits.length > 0 ? { revision: v.revision as number, edits } : null;
  } catch {
    return null;
  }
}

/**
 * Keeps the edits (none: the entry goes). False when the storage refused them: the page must then
 * ask before they could be lost.
 */
export function writeDraft(storage: KeyValueStore, projectId: string, publicationId: string, revision: number, edits: Pending): boolean {
  try {
    if (edits.length === 0) storage.removeItem(draftKey(publicationId));
    else storage.setItem(draftKey(publicationId), JSON.stringify({ schemaVersion: 1, projectId, publicationId, revision, edits }));
    return true;
  } catch {
    return false;
  }
}

/**
 * The kept edits that still apply to `layout`: a frame, page or text box removed meanwhile (another
 * window, a restored version) takes its edit with it, and a new box the layout already holds (its
 * save was stored, its answer lost) is not added twice.
 */
export function fitDraft(layout: Layout, edits: Pending): Pending {
  const pages = new Set(layout.pages.map((p) => p.id));
  const frames = new Set(layout.pages.flatMap((p) => p.frames.map((f) => f.id)));
  const texts = new Set(layout.pages.flatMap((p) => p.texts.map((t) => t.id)));
  return edits.filter((e) => {
    switch (e.type) {
      case 'UpdateFrame':
        return frames.has(e.data.frameId);
      case 'UpdatePage':
        return pages.has(e.data.pageId);
      case 'AddText':
        return pages.has(e.data.pageId) && !texts.has(e.data.textId);
      default:
        return texts.has(e.data.textId);
    }
  });
}

/** The publications of a project with kept edits that `store` reads (for the list's mark); `listing` names the keys. */
export const draftedPublications = (listing: Storage, store: KeyValueStore, projectId: string): Set<string> =>
  new Set(storedTargets(listing, store, DRAFT_KEY_PREFIX, projectId).filter((id) => readDraft(store, projectId, id) !== null));
