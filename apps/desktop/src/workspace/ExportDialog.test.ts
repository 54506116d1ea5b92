import { describe, expect, it } from 'vitest';
import { fill, makeTranslate } from '../i18n/dictionaries';
import { LARGE_EXPORT, nextProgress, progressSentence } from './ExportDialog';
import { fileSize } from '../i18n/sizes';

describe('the export dialog', () => {
  it('writes sizes in MB below a gigabyte and GB above', () => {
    expect(fileSize(LARGE_EXPORT)).toBe('50.0 MB');
    expect(fileSize(397e6)).toBe('397.0 MB');
    expect(fileSize(2.5e9)).toBe('2.5 GB');
  });

  it('says a long export’s size and progress in the chosen language', () => {
    const s = makeTranslate('en').sentence;
    expect(fill(s('文件约 {size}，写出需要一些时间'), { size: fileSize(397e6) })).toBe('The file will be about 397.0 MB; writing it takes a while');
    expect(fill(s('已写入 {written}，共约 {estimate}'), { written: '1.0 MB', estimate: '4.0 MB' })).toBe('1.0 MB written of about 4.0 MB');
  });

  it('keeps the total first told while the bytes flow, and says only what is written once past it', () => {
    let p = nextProgress(null, 1e6, 300e6);
    for (const [written, told] of [[100e6, 300e6], [290e6, 300e6], [310e6, 310e6]]) p = nextProgress(p, written, told);
    expect(p).toEqual({ written: 310e6, estimate: 300e6 });
    const cases = [
      ['zh', { written: 290e6, estimate: 300e6 }, '已写入 290.0 MB，共约 300.0 MB'],
      ['zh', { written: 310e6, estimate: 300e6 }, '已写入 310.0 MB，超出了估计'],
      ['en', { written: 310e6, estimate: 300e6 }, '310.0 MB written, more than estimated'],
      ['ja', { written: 310e6, estimate: 300e6 }, '310.0 MB 書き出し済み（見積もりを超えています）'],
      ['ko', { written: 310e6, estimate: 300e6 }, '310.0 MB 씀 (예상보다 많음)'],
    ] as const;
    for (const [locale, progress, line] of cases) expect(progressSentence(progress, makeTranslate(locale).sentence)).toBe(line);
  });
});
