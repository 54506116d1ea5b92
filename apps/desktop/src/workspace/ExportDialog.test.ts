import { describe, expect, it } from 'vitest';
import { fill, makeTranslate } from '../i18n/dictionaries';
import { LARGE_EXPORT } from './ExportDialog';
import { fileSize } from '../i18n/sizes';

describe('the export dialog', () => {
  it('writes sizes in MB below a gigabyte and GB above', () => {
    expect(fileSize(LARGE_EXPORT)).toBe('52.4 MB');
    expect(fileSize(397 * 1000 ** 2)).toBe('397.0 MB');
    expect(fileSize(2.5 * 1000 ** 3)).toBe('2.5 GB');
  });

  it('says a long export’s size and progress in the chosen language', () => {
    const s = makeTranslate('en').sentence;
    expect(fill(s('文件约 {size}，写出需要一些时间'), { size: fileSize(397 * 1000 ** 2) })).toBe('The file will be about 397.0 MB; writing it takes a while');
    expect(fill(s('已写入 {written}，共约 {estimate}'), { written: '1.0 MB', estimate: '4.0 MB' })).toBe('1.0 MB written of about 4.0 MB');
  });
});
