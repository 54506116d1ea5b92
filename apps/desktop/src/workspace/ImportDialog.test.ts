import { describe, expect, it } from 'vitest';
import type { ImportJob } from '../api/check';
import { failureSentence, progressLine } from './ImportDialog';

const job = (status: ImportJob['status'], completed: number, total: number): ImportJob => ({
  jobId: 'j',
  projectId: 'p',
  status,
  completed,
  total,
  imported: 0,
  skipped: 0,
  changes: [],
  failures: [],
});

describe('import progress line', () => {
  it.each([
    [null, '正在导入 · …'],
    [job('running', 0, 0), '正在扫描图库 · 0 / 0'],
    [job('running', 2, 5), '正在导入 · 2 / 5'],
    [job('completed', 5, 5), '导入完成 · 5 / 5'],
    [job('cancelled', 2, 5), '已取消；已完成照片保留 · 2 / 5'],
  ])('%j', (j, line) => expect(progressLine(j)).toBe(line));
});

describe('failed files', () => {
  it.each([
    ['照片格式不受支持', '照片格式不受支持'],
    ['sqlite: database is locked', '无法读取这张照片，请确认文件完整且格式受支持。'],
    ['', '无法读取这张照片，请确认文件完整且格式受支持。'],
  ])('%j reads %j', (message, sentence) => {
    expect(failureSentence({ path: '/p/a.jpg', code: 'IMPORT_FAILED', message })).toBe(sentence);
  });
});
