import { describe, expect, it } from 'vitest';
import { applyTemplate, keepQuickStart, readQuickStart, takeImportRequest } from './quickStart';

describe('quick start', () => {
  it.each([
    ['帮我做一本北海道冬天的书，选出 12 张。', '一本北海道冬天的书，选出 12 张', 12],
    ['  夏日家庭摄影集，选出 20 张，突出自然互动。 ', '夏日家庭摄影集，选出 20 张，突出自然互动', 20],
    ['街头一年，挑 250 张', '街头一年，挑 250 张', 100],
    ['海边的周末，0 张也行', '海边的周末，0 张也行', 1],
    ['城市夜色的纪录', '城市夜色的纪录', 20],
    ['选出8个最好的瞬间', '选出8个最好的瞬间', 8],
    ['春游照片选择15吧', '春游照片选择15吧', 15],
    ['我想做关于老街的故事！其余随意', '老街的故事', 20],
    ['我要 京都的秋天', '京都的秋天', 20],
    ['制作一本毕业纪念册\n30 张', '毕业纪念册', 30],
    ['创建一个家庭年鉴?', '家庭年鉴', 20],
    ['做一个旅行回顾。', '旅行回顾', 20],
    ['帮我创建婚礼精选', '婚礼精选', 20],
    ['帮我做一本', '新项目', 20],
    ['我想做 猫猫', '新项目', 20],
    ['', '新项目', 20],
  ])('%j reads %j and %i', (text, title, count) => {
    const read = readQuickStart(text);
    expect(read.title).toBe(title);
    expect(read.count).toBe(count);
    expect(read.goal).toBe(text.trim());
  });

  it('cuts the title at 40 characters and the goal at 1500', () => {
    const long = '山'.repeat(2000);
    const read = readQuickStart(long);
    expect(read.title).toBe('山'.repeat(40));
    expect(read.goal).toBe('山'.repeat(1500));
  });

  it('takes the count written before 张 over one after 选', () => {
    expect(readQuickStart('选3组，每组 6 张').count).toBe(6);
  });
});

describe('project templates', () => {
  it.each([
    ['street', '', '', '街道切片', true],
    ['street', '我的街头', '', '我的街头', true],
    ['street', '我的街头', '已写好的说明', '我的街头', false],
    ['blank', '', '', '', false],
    ['travel', '   ', '', '某地 · 几日', true],
  ] as const)('%s over title %j and brief %j', (key, title, brief, wantTitle, filledBrief) => {
    const out = applyTemplate(key, title, brief);
    expect(out.title).toBe(wantTitle);
    if (filledBrief) expect(out.brief).not.toBe(brief);
    else expect(out.brief).toBe(brief);
  });
});

describe('kept quick start', () => {
  it('asks the new project, and only it, to open the import once', () => {
    const data = new Map<string, string>();
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    keepQuickStart(storage, 'p1', readQuickStart('帮我做一本北海道冬天的书，选出 12 张。'));
    expect(takeImportRequest(storage, 'p2')).toBe(false);
    expect(takeImportRequest(storage, 'p1')).toBe(true);
    expect(takeImportRequest(storage, 'p1')).toBe(false);
    expect(JSON.parse(data.get('halvesta.quickStart')!)).toMatchObject({ projectId: 'p1', count: 12, goal: '帮我做一本北海道冬天的书，选出 12 张。' });
  });
});
