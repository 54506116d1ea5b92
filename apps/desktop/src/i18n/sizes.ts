// How sizes of files are shown: the same units in every language, and the units the core's own
// sentences use (a full disk's, an export's refusal): decimal ones, so a figure is never a MiB
// count under the name MB.

const KB = 1000;
const MB = 1000 * KB;
const GB = 1000 * MB;

/** A size in bytes as KB (10^3, whole, at least 1 for a non-empty file), MB (10^6) or GB (10^9), one decimal. */
export function fileSize(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${bytes > 0 ? Math.max(1, Math.round(bytes / KB)) : 0} KB`;
}

/**
 * What an export's receipt counts: the bytes written, except for the sidecar folder, whose receipt
 * counts the photos' record files written beside its manifest.
 */
export const EXPORT_FILES = '{count} 张照片的编辑记录和 manifest.json';
export function exportedAmount(format: string, bytes: number, sentence: (s: string) => string): string {
  return format === 'sidecar' ? sentence(EXPORT_FILES).replace('{count}', String(bytes)) : fileSize(bytes);
}
