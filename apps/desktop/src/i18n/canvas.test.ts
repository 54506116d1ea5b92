import { describe, expect, it } from 'vitest';
import { READ_ONLY } from '../canvas/access';
import { CANVAS_SENTENCES } from './canvas';
import { DICTIONARIES, makeTranslate } from './dictionaries';

describe('canvas texts', () => {
  it.each(['en', 'ja', 'ko'] as const)('%s carries every canvas sentence the view shows', (locale) => {
    expect(CANVAS_SENTENCES).toContain(READ_ONLY);
    for (const s of CANVAS_SENTENCES) expect(DICTIONARIES[locale].sentences[s], s).toBeTruthy();
  });

  it('names the tools and the tab in each language, with the revision filled in', () => {
    expect(makeTranslate('zh')('canvas.tab')).toBe('画布');
    expect(makeTranslate('zh')('canvas.tool.ink')).toBe('笔迹');
    expect(makeTranslate('en')('canvas.confirmPending')).toBe('Confirm last change');
    expect(makeTranslate('ja')('canvas.revision', { revision: 7 })).toBe('リビジョン 7');
  });
});
