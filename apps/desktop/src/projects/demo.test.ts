import { describe, expect, it } from 'vitest';
import { makeTranslate } from '../i18n/dictionaries';
import { DEMO_BRIEF, DEMO_PROJECT_ID, shownBrief } from './demo';

describe('the demo project as shown', () => {
  it.each<[string, { id: string; brief: string }, 'zh' | 'en', RegExp]>([
    ['its seeded brief, as stored', { id: DEMO_PROJECT_ID, brief: DEMO_BRIEF }, 'zh', new RegExp(`^${DEMO_BRIEF}$`)],
    ['in the English page in English', { id: DEMO_PROJECT_ID, brief: DEMO_BRIEF }, 'en', /^Pick 8 of these winter images/],
    ['a brief the photographer wrote stays as written', { id: DEMO_PROJECT_ID, brief: '我的简介' }, 'en', /^我的简介$/],
    ['another project with the same brief keeps it', { id: 'p1', brief: DEMO_BRIEF }, 'en', /雪地/],
    ['a changed brief shows what is stored', { id: DEMO_PROJECT_ID, brief: '从这些冬日影像中选出 8 张照片。' }, 'en', /^从这些冬日影像/],
  ])('%s', (_name, project, locale, shown) => {
    expect(shownBrief(project, makeTranslate(locale).sentence)).toMatch(shown);
  });
});
