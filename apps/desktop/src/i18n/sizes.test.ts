import { describe, expect, it } from 'vitest';
import { makeTranslate } from './dictionaries';
import { exportedAmount, fileSize } from './sizes';

describe('sizes of files', () => {
  it.each([
    [0, '0 KB'],
    [100, '1 KB'],
    [500 * 1000, '500 KB'],
    [1000 * 1000, '1.0 MB'],
    [907_700_000, '907.7 MB'],
    // a mebibyte count is never shown as that many MB
    [907.7 * 1024 * 1024, '951.8 MB'],
    [1024 * 1024, '1.0 MB'],
    [121 * 500 * 1000, '60.5 MB'],
    [3 * 1000 ** 3, '3.0 GB'],
    [999_499, '999 KB'],
    // the file of 951.8 MB as the disk counts it, never its MiB figure (907.7) written as MB
    [951_800_000, '951.8 MB'],
    [3 * 1024 ** 3, '3.2 GB'],
  ])('%i bytes are %s', (bytes, text) => {
    expect(fileSize(bytes)).toBe(text);
  });

  it('a sidecar folder export counts its files, never as a size in bytes', () => {
    const zh = makeTranslate('zh');
    expect(exportedAmount('sidecar', 120, zh.sentence)).toBe('120 张照片的编辑记录和 manifest.json');
    expect(exportedAmount('sidecar', 120, makeTranslate('en').sentence)).toBe('the editing records of 120 photos and manifest.json');
    expect(exportedAmount('shared', 121 * 500 * 1000, zh.sentence)).toBe('60.5 MB');
    expect(exportedAmount('json', 120, zh.sentence)).toBe('1 KB');
  });
});
