import { describe, expect, it } from 'vitest';
import { NO_KEYRING, isTechnical, toFailure, userSentence } from './errors';

describe('user sentence of a failure', () => {
  it.each([
    ['DATABASE', '本地数据库操作失败：error returned from database: (code: 5) database is locked', '无法保存更改，请重试。'],
    ['DATABASE', '', '无法保存更改，请重试。'],
    ['INTERNAL', '项目不存在', '服务暂时不可用，请稍后重试。'],
    ['CLOUD_PROTOCOL', 'x', '暂时无法连接，请稍后重试。'],
    ['CLOUD_CONFIG', 'x', '服务暂时不可用，请稍后重试。'],
    ['CONFIG_INVALID', 'x', '服务暂时不可用，请稍后重试。'],
    ['AUTH_REQUIRED', 'x', '请先登录。'],
    ['UNAUTHORIZED', 'x', '请先登录。'],
    ['KEYCHAIN_ERROR', 'x', '无法读取登录信息，请重新登录。'],
    ['NOT_IMPLEMENTED', 'x', '此功能暂不可用。'],
  ])('code %s gives its fixed sentence whatever the message', (code, message, sentence) => {
    expect(userSentence({ code, message })).toBe(sentence);
  });

  it.each([
    ['KEYCHAIN_ERROR', NO_KEYRING, NO_KEYRING],
    ['KEYCHAIN_ERROR', '无法读取登录钥匙串', '无法读取登录信息，请重新登录。'],
    ['KEYCHAIN_ERROR', '钥匙串写入失败：locked', '无法读取登录信息，请重新登录。'],
  ])('a machine without a keyring is told so; a refusing keyring keeps the fixed sentence (%s %s)', (code, message, sentence) => {
    expect(userSentence({ code, message })).toBe(sentence);
  });

  it.each([
    ['项目不存在或已归档', '项目不存在或已归档'],
    ['FOREIGN KEY constraint failed', '操作未完成，请重试。'],
    ['CHECK constraint failed: rating', '操作未完成，请重试。'],
    ['SQLite said no', '操作未完成，请重试。'],
    ['invalid JSON at line 1', '操作未完成，请重试。'],
    ['upstream answered HTTP 502', '操作未完成，请重试。'],
    ['missing API key', '操作未完成，请重试。'],
    ['set the base URL first', '操作未完成，请重试。'],
    ['the provider refused', '操作未完成，请重试。'],
    ['thread panic', '操作未完成，请重试。'],
    ['命令幂等键冲突', '操作未完成，请重试。'],
    ['反序列化失败', '操作未完成，请重试。'],
    ['   ', '操作未完成，请重试。'],
  ])('message %j is shown as %j', (message, sentence) => {
    expect(userSentence({ code: 'INVALID_INPUT', message })).toBe(sentence);
  });

  it('matches technical words only as whole words', () => {
    expect(isTechnical('jsonl export')).toBe(false);
    expect(isTechnical('stacked prints')).toBe(false);
    expect(isTechnical('HTTP/2 upgrade')).toBe(false);
    expect(isTechnical('a stack overflow')).toBe(true);
  });

  it('uses the operation fallback for a reply that failed its check, and for technical text', () => {
    expect(userSentence({ message: '选区需包含 1–1000 张不同照片', fromCheck: true }, '任务请求失败')).toBe('任务请求失败');
    expect(userSentence({ message: 'mock provider down' }, '记忆操作失败')).toBe('记忆操作失败');
  });

  it('turns rejections of every form into failures with the sentence and the code', () => {
    const coded = toFailure({ code: 'REVISION_CONFLICT', message: '项目已被修改', retriable: true, currentRevision: 9 });
    expect([coded.message, coded.code, coded.currentRevision]).toEqual(['项目已被修改', 'REVISION_CONFLICT', 9]);
    const text = toFailure('Command get_project not found');
    expect([text.message, text.code]).toEqual(['Command get_project not found', undefined]);
    // an object without the error form is an unknown failure
    expect(toFailure({ code: 'DATABASE', message: 'x' }).message).toBe('操作未完成，请重试。');
    expect(toFailure(undefined).message).toBe('操作未完成，请重试。');
  });
});
