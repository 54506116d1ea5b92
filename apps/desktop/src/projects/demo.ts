// The demo project as the page shows it: while its brief is still the seeded one (which the model
// reads as stored) the page shows it in the page's language; a brief the photographer wrote is shown
// as written.

export const DEMO_PROJECT_ID = 'demo-first-walk';
/** The brief the demo project is seeded with. */
export const DEMO_BRIEF = '从这些冬日影像中选出 8 张照片，突出雪地的光线变化与动物的自然状态，编排一组节奏舒缓的漫游影像。';

export function shownBrief(project: { id: string; brief: string }, sentence: (zh: string) => string): string {
  return project.id === DEMO_PROJECT_ID && project.brief === DEMO_BRIEF ? sentence(DEMO_BRIEF) : project.brief;
}
