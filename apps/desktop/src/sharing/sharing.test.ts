import { describe, expect, it } from 'vitest';
import { actionsFor, catalogPlans, figureRows, memoryTexts, readSharingStatus, shareRequest, statusSentence } from './sharing';

const shared = {
  authority: 'shared',
  project_id: 'p',
  promotionId: 'pr-1',
  state: 'completed',
  remote: {
    binding: { baseUrl: 'https://api.corvalen.app', userId: 'u', webUrl: 'https://review.corvalen.app', workspaceId: 'w' },
    manifestDigest: 'f'.repeat(64),
    projectId: 'c-1',
    webUrl: 'https://review.corvalen.app/shared#project=c-1',
  },
};

describe('sharing status', () => {
  it('reads the three authorities and what each offers', () => {
    const cases: [unknown, string, ReturnType<typeof actionsFor>, string | null][] = [
      [{ authority: 'local', project_id: 'p' }, '本地项目，尚未共享', { resume: true, abort: false, review: false }, null],
      [
        { authority: 'local-promoting', project_id: 'p', promotionId: 'x', state: 'uploading', remote: null },
        '正在上传预览，项目已冻结',
        { resume: true, abort: true, review: false },
        null,
      ],
      [
        { authority: 'local-promoting', project_id: 'p', promotionId: 'x', state: 'verifying', remote: { binding: shared.remote.binding } },
        '等待云端确认，项目已冻结',
        { resume: true, abort: true, review: false },
        null,
      ],
      [shared, '已共享：云端持有写入权威', { resume: false, abort: false, review: true }, shared.remote.webUrl],
    ];
    for (const [reply, sentence, actions, link] of cases) {
      const s = readSharingStatus(reply);
      expect(statusSentence(s)).toBe(sentence);
      expect(actionsFor(s)).toEqual(actions);
      expect(s.reviewLink).toBe(link);
    }
    expect(readSharingStatus(shared).serviceUrl).toBe('https://api.corvalen.app');
  });

  it('refuses an answer of another shape', () => {
    for (const bad of [null, [], { authority: 'cloud', project_id: 'p' }, { authority: 'local' }]) {
      expect(() => readSharingStatus(bad)).toThrow();
    }
  });

  it('builds the request with the addresses as typed and the consent given', () => {
    expect(shareRequest('p', 4, 'https://api.corvalen.app/', 'https://review.corvalen.app', 'abort', false)).toEqual({
      projectId: 'p',
      expectedRevision: 4,
      baseUrl: 'https://api.corvalen.app/',
      webUrl: 'https://review.corvalen.app',
      action: 'abort',
      previewUploadAuthorized: false,
    });
  });
});

describe('pass-through answers', () => {
  it('takes plans with a text id from either catalog form', () => {
    expect(catalogPlans({ plans: [{ id: 'studio', name: 'Studio', price: 38 }, { name: 'no id' }, 'x'] })).toEqual([
      { id: 'studio', name: 'Studio', price: '38' },
    ]);
    expect(catalogPlans([{ priceId: 'p_1' }])).toEqual([{ id: 'p_1', name: 'p_1', price: '' }]);
    expect(catalogPlans({ plans: 'none' })).toEqual([]);
    expect(catalogPlans(null)).toEqual([]);
  });

  it('shows plain figures and memory texts, never markup', () => {
    expect(figureRows({ photos: 42, plan: 'studio', nested: { a: 1 }, on: true })).toEqual([
      ['photos', '42'],
      ['plan', 'studio'],
      ['on', 'true'],
    ]);
    expect(figureRows([1, 2])).toEqual([]);
    expect(memoryTexts([{ id: 'm', text: '<b>清晨</b>' }, '逆光', { id: 2 }])).toEqual(['<b>清晨</b>', '逆光', '{"id":2}']);
    expect(memoryTexts({})).toEqual([]);
  });
});
