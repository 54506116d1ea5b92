import { describe, expect, it, vi } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { LOCALE_KEY, applyLocale, initialLocale } from './locale';

describe('language', () => {
  it.each([
    [null, 'zh-TW', 'zh'],
    [null, 'zh-CN', 'zh'],
    [null, 'ja-JP', 'ja'],
    [null, 'KO', 'ko'],
    [null, 'pt-BR', 'en'],
    [null, '', 'en'],
    ['fr', 'ja', 'ja'],
    ['ko', 'en-US', 'ko'],
    ['ZH', 'en-US', 'en'],
  ])('stored %j with browser %j gives %j', (stored, browser, locale) => {
    const s = new MemoryStore();
    if (stored !== null) s.setItem(LOCALE_KEY, stored);
    expect(initialLocale(s, browser)).toBe(locale);
  });

  it('stores a change, sets the page language and tells the native menu', async () => {
    const s = new MemoryStore();
    const doc = { documentElement: { lang: 'zh-CN' } };
    const native = vi.fn(async () => {});
    await applyLocale('ja', s, doc, native);
    expect([s.getItem(LOCALE_KEY), doc.documentElement.lang]).toEqual(['ja', 'ja']);
    expect(native).toHaveBeenCalledWith('ja');
  });

  it('applies the language found at start without storing it', async () => {
    const s = new MemoryStore();
    const doc = { documentElement: { lang: 'zh-CN' } };
    await applyLocale('ko', s, doc, async () => {}, false);
    expect([s.getItem(LOCALE_KEY), doc.documentElement.lang]).toEqual([null, 'ko']);
  });
});
