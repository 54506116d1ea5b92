import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { HTML_LANG, LOCALE_KEY, applyLocale, initialLocale } from './locale';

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

describe('fonts by the page language', () => {
  const css = readFileSync(fileURLToPath(new URL('../styles.css', import.meta.url)), 'utf8');
  /** The font families of the rule whose selector is `selector`, in order. */
  const families = (selector: string) => {
    const at = css.indexOf(`${selector} {`);
    expect(at, selector).toBeGreaterThanOrEqual(0);
    const rule = css.slice(at, css.indexOf('}', at));
    const list = /font-family:\s*([^;]+);/.exec(rule)?.[1] ?? '';
    return list.split(',').map((f) => f.trim().replace(/^'|'$/g, ''));
  };
  const cjk = (f: string) => /CJK|PingFang|Hiragino|Gothic|Apple SD/.test(f);
  it.each([
    [HTML_LANG.en, (f: string) => !cjk(f) && f !== 'system-ui'],
    [HTML_LANG.ja, (f: string) => f === 'Noto Sans CJK JP'],
    [HTML_LANG.ko, (f: string) => f === 'Noto Sans CJK KR'],
    [HTML_LANG.zh, (f: string) => f === 'Noto Sans CJK SC'],
  ])('the page in %s names its own script\'s font before any other', (lang, ownFont) => {
    const list = lang === HTML_LANG.zh ? families(':root').filter((f) => f !== 'system-ui') : families(`:root:lang(${lang})`);
    expect(ownFont(list[0]), list.join()).toBe(true);
    expect(list.at(-1)).toBe('sans-serif');
  });

  it('lets the English page reach a CJK font only after its Latin ones and never through system-ui', () => {
    const list = families(`:root:lang(${HTML_LANG.en})`);
    expect(list).not.toContain('system-ui');
    expect(list.findIndex(cjk)).toBeGreaterThan(0);
    expect(list.slice(0, list.findIndex(cjk)).every((f) => !cjk(f))).toBe(true);
  });
});
