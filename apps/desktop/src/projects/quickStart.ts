// The project templates and the quick start: one free sentence read as a title, a number of photos
// and a selection goal.

export interface ProjectTemplate {
  key: 'blank' | 'family-book' | 'street' | 'travel' | 'portfolio';
  label: string;
  titleHint: string;
  brief: string;
}

export const TEMPLATES: readonly ProjectTemplate[] = [
  { key: 'blank', label: '空白项目', titleHint: '', brief: '' },
  {
    key: 'family-book',
    label: '家庭摄影书',
    titleHint: '家的日常',
    brief: '克制的家庭日常，不要摆拍感；注重时间与成长痕迹，人物可以不正面出现。目标：一本可以按时间线翻阅的小书。',
  },
  {
    key: 'street',
    label: '街头纪实',
    titleHint: '街道切片',
    brief: '街头瞬间的诚实记录；关注人物与环境的张力、光影结构和偶然的呼应。避免过度摆布和后期痕迹。',
  },
  {
    key: 'travel',
    label: '旅行编辑',
    titleHint: '某地 · 几日',
    brief: '以地点与节奏为主线；地标只作锚点，重心放在当地生活质感和旅途中的意外瞬间。成组叙述，不做明信片合集。',
  },
  {
    key: 'portfolio',
    label: '作品集初选',
    titleHint: '年度作品集',
    brief: '从长期拍摄中选出代表性作品；主题一致性优先于数量，宁缺毋滥。每组之间要有呼吸和转折。',
  },
];

/** A template fills only the fields still empty; typed text is never replaced. */
export function applyTemplate(key: ProjectTemplate['key'], title: string, brief: string): { title: string; brief: string } {
  const tpl = TEMPLATES.find((x) => x.key === key);
  if (!tpl || tpl.key === 'blank') return { title, brief };
  return {
    title: title.trim() === '' ? tpl.titleHint : title,
    brief: brief.trim() === '' ? tpl.brief : brief,
  };
}

export interface QuickStart {
  title: string;
  count: number;
  goal: string;
}

export const DEFAULT_COUNT = 20;
export const DEFAULT_TITLE = '新项目';

const REQUEST_PHRASES = [/^我想?\s*[要做]/u, /^帮我\s*(?:做|创建)/u, /^制作\s*一?[个本]?/u, /^做一个?/u, /^创建\s*一?[个本]?/u];
const SENTENCE_END = /[。.!！?？\r\n]/u;

const cut = (text: string, n: number) => Array.from(text).slice(0, n).join('');

function readCount(text: string): number {
  const m = /(\d+)\s*张/u.exec(text) ?? /(?:选出|选择|选)(\d+)/u.exec(text);
  if (!m) return DEFAULT_COUNT;
  return Math.min(100, Math.max(1, Number(m[1])));
}

function readTitle(text: string): string {
  let rest = text;
  for (const phrase of REQUEST_PHRASES) {
    const m = phrase.exec(rest);
    if (m) {
      rest = rest.slice(m[0].length);
      break;
    }
  }
  rest = rest.trimStart().replace(/^关于/u, '');
  const end = SENTENCE_END.exec(rest);
  const title = (end ? rest.slice(0, end.index) : rest).trim();
  return Array.from(title).length > 2 ? cut(title, 40) : DEFAULT_TITLE;
}

/** Reads a description as typed. */
export function readQuickStart(description: string): QuickStart {
  const text = description.trim();
  return { title: readTitle(text), count: readCount(text), goal: cut(text, 1500) };
}

// Kept in the page's store of typed work (app/context.tsx), since the
// goal fills the agent's task form.
const KEPT_KEY = 'halvesta.quickStart';

/** Keeps the goal and count with the new project and asks its workspace to open the import. */
export function keepQuickStart(storage: Pick<Storage, 'setItem'>, projectId: string, read: QuickStart): void {
  storage.setItem(KEPT_KEY, JSON.stringify({ projectId, goal: read.goal, count: read.count, openImport: true }));
}

/** The goal and count the quick start kept for this project, if it made it. */
export function keptQuickStart(storage: Pick<Storage, 'getItem'>, projectId: string): { goal: string; count: number } | null {
  try {
    const kept = JSON.parse(storage.getItem(KEPT_KEY) ?? 'null') as { projectId?: unknown; goal?: unknown; count?: unknown } | null;
    if (!kept || kept.projectId !== projectId || typeof kept.goal !== 'string' || typeof kept.count !== 'number') return null;
    return { goal: kept.goal, count: kept.count };
  } catch {
    return null;
  }
}

/** True once for the project just made by the quick start: its workspace opens the import. */
export function takeImportRequest(storage: Pick<Storage, 'getItem' | 'setItem'>, projectId: string): boolean {
  try {
    const kept = JSON.parse(storage.getItem(KEPT_KEY) ?? 'null') as { projectId?: string; openImport?: boolean } | null;
    if (!kept || kept.projectId !== projectId || !kept.openImport) return false;
    storage.setItem(KEPT_KEY, JSON.stringify({ ...kept, openImport: false }));
    return true;
  } catch {
    return false;
  }
}
