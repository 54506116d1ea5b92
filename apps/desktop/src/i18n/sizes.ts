// How sizes of files are shown: the same units in every language, decimal as a disk's size is
// written (1 MB = 10^6 bytes), like the core's own sentences about the store's files.

const KB = 1000;
const MB = 1000 * KB;
const GB = 1000 * MB;

/** A size in bytes as KB (whole, at least 1 for a non-empty file), MB or GB (one decimal), 1 KB = 1000 bytes. */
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
