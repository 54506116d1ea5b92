// The publication records the screens read: the list entry, the layout with its previews, the
// versions and the preflight report. Every reply is checked against these shapes before it is shown.
import * as c from '../api/check';
import { type Check, checked } from '../api/check';
import { ReplyMismatch } from '../api/errors';

/** A finite number of millimetres (or any other figure). */
export const mm: Check<number> = (v, p) => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  throw new ReplyMismatch(p, 'number');
};

export const PUBLICATION_STATES = ['draft', 'in_review', 'finalized', 'delivered'] as const;
export type PublicationState = (typeof PUBLICATION_STATES)[number];
export const PUBLICATION_TYPES = ['photobook', 'exhibition', 'portfolio'] as const;
export type PublicationType = (typeof PUBLICATION_TYPES)[number];

const state = c.oneOf(...PUBLICATION_STATES);

export const publicationEntry = c.record({
  id: c.nonEmpty,
  project_id: c.nonEmpty,
  pub_type: c.str,
  title: c.str,
  state,
  created_at: c.str,
  revision: c.unsigned,
});
export type PublicationEntry = ReturnType<typeof publicationEntry>;

const source = c.record({
  assetId: c.nonEmpty,
  renditionId: c.nullable(c.str),
  width: c.int,
  height: c.int,
  renditionWidth: c.nullable(c.int),
  renditionHeight: c.nullable(c.int),
});

export const layoutFrame = c.record({
  id: c.nonEmpty,
  xMm: mm,
  yMm: mm,
  widthMm: mm,
  heightMm: mm,
  fitMode: c.str,
  assetId: c.nullable(c.str),
  renditionId: c.nullable(c.str),
  cropX: mm,
  cropY: mm,
  cropZoom: mm,
  source: c.nullable(source),
});
export type LayoutFrame = ReturnType<typeof layoutFrame>;

export const layoutText = c.record({
  id: c.nonEmpty,
  xMm: mm,
  yMm: mm,
  widthMm: mm,
  heightMm: mm,
  contentJson: c.str,
  styleJson: c.nullable(c.str),
});
export type LayoutText = ReturnType<typeof layoutText>;

export const layoutPage = c.record({
  id: c.nonEmpty,
  pageNumber: c.int,
  side: c.str,
  widthMm: mm,
  heightMm: mm,
  marginMm: mm,
  bleedMm: mm,
  frames: c.list(layoutFrame),
  texts: c.list(layoutText),
});
export type LayoutPage = ReturnType<typeof layoutPage>;

export const layout = c.record({
  schemaVersion: c.int,
  publication: c.record({ id: c.nonEmpty, projectId: c.nonEmpty, title: c.str, pubType: c.str, specJson: c.str, state }),
  pages: c.list(layoutPage),
});
export type Layout = ReturnType<typeof layout>;

const framePreview = c.record({ frameId: c.nonEmpty, thumbnailPath: c.nullable(c.str) });

export const publicationDocument = c.record({ revision: c.unsigned, layout, previews: c.list(framePreview) });
export type PublicationDocument = ReturnType<typeof publicationDocument>;

export const versionInfo = c.record({
  id: c.nonEmpty,
  publicationId: c.nonEmpty,
  revision: c.unsigned,
  label: c.str,
  kind: c.oneOf('working', 'saved'),
  snapshotSha256: c.str,
  createdAt: c.str,
});
export type VersionInfo = ReturnType<typeof versionInfo>;

export const publicationVersion = c.record({ version: versionInfo, layout, previews: c.list(framePreview) });
export type PublicationVersion = ReturnType<typeof publicationVersion>;

const figure = c.nullable(mm);
export const preflightIssue = c.record({
  code: c.nonEmpty,
  severity: c.oneOf('blocking', 'warning', 'info'),
  pageNumber: c.nullable(c.int),
  frameId: c.nullable(c.str),
  textId: c.nullable(c.str),
  measured: figure,
  required: figure,
});
export type PreflightIssue = ReturnType<typeof preflightIssue>;

export const preflightReport = c.record({
  minPpi: c.int,
  pages: c.unsigned,
  frames: c.unsigned,
  texts: c.unsigned,
  blocking: c.unsigned,
  warnings: c.unsigned,
  infos: c.unsigned,
  truncated: c.bool,
  issues: c.list(preflightIssue),
});
export type PreflightReport = ReturnType<typeof preflightReport>;

export const exportReceipt = c.record({ path: c.nonEmpty, sha256: c.str, bytes: c.unsigned });
export type ExportReceipt = ReturnType<typeof exportReceipt>;

export { checked };
