import { beforeEach, describe, expect, it } from 'vitest';
import { Client } from '../api/client';
import { FakeShell, MemoryStore, failure, reject } from '../testing/fakes';
import { dismissSuggestion, excludeEvidence, hypothesisCommand, rememberSuggestion } from './panel';
import { MemorySender } from './sender';

let shell: FakeShell;
let client: Client;
let sender: MemorySender;

const receipt = ({ request }: Record<string, unknown>) => {
  const r = request as { requestId: string };
  return { ok: true, data: { requestId: r.requestId, changed: true, memoryRevision: 3 }, error: null, requestId: r.requestId };
};
const refused = (code: string, message: string) => ({ request }: Record<string, unknown>) => {
  const r = request as { requestId: string };
  return { ok: false, data: null, error: { code, message, retryable: false }, requestId: r.requestId };
};
const idsSent = () => shell.callsOf('execute_memory_command').map((c) => (c.args.request as { requestId: string }).requestId);

beforeEach(() => {
  shell = new FakeShell();
  client = new Client(shell, new MemoryStore());
  sender = new MemorySender((p, command, id) => client.memory.receipt(p, command, id));
});

describe('memory requests from the screens', () => {
  it('sends each new request under a fresh id with the project and the command', async () => {
    shell.on('execute_memory_command', receipt);
    const confirm = hypothesisCommand('confirm', 7);
    expect(await sender.run('p', confirm)).toEqual({ requestId: idsSent()[0], changed: true, memoryRevision: 3 });
    await sender.run('p', confirm);
    await sender.run('p', excludeEvidence(4, true));
    const [a, b, c] = idsSent();
    expect(new Set([a, b, c]).size).toBe(3);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(shell.calls[2].args).toEqual({ request: { requestId: c, projectId: 'p', command: { type: 'SetEvidenceExcluded', evidenceId: 4, excluded: true } } });
  });

  it('resends a request whose outcome is unknown under the same id, and only that one', async () => {
    // the client repeats a lost call once itself; both lost, the screen's next send keeps the id
    shell.on('execute_memory_command', reject(new Error('lost')), reject(new Error('lost')), receipt);
    const correct = hypothesisCommand('correct', 7, '偏暖');
    expect((await failure(sender.run('p', correct))).message).toBe('lost');
    expect(sender.kept('p', correct)).toBe(idsSent()[0]);
    await sender.run('p', hypothesisCommand('correct', 7, '偏冷'));
    await sender.run('p', correct);
    const [first, repeat, other, resent] = idsSent();
    expect([repeat, resent]).toEqual([first, first]);
    expect(other).not.toBe(first);
    expect(sender.kept('p', correct)).toBeUndefined();
    // once answered, the same command is a new request again
    await sender.run('p', correct);
    expect(idsSent()[4]).not.toBe(first);
  });

  it('drops the id of a request the core refused, and shows the refusal sentence', async () => {
    shell.on('execute_memory_command', refused('INVALID_TRANSITION', '该假设不能确认，请先恢复有效证据'), receipt);
    const confirm = hypothesisCommand('confirm', 7);
    const f = await failure<{ message: string; code: string }>(sender.run('p', confirm));
    expect([f.message, f.code]).toEqual(['该假设不能确认，请先恢复有效证据', 'INVALID_TRANSITION']);
    expect(sender.kept('p', confirm)).toBeUndefined();
    await sender.run('p', confirm);
    expect(idsSent()[1]).not.toBe(idsSent()[0]);
  });

  it('refuses a receipt that is not one', async () => {
    shell.on('execute_memory_command', ({ request }) => ({ ok: true, data: { requestId: (request as { requestId: string }).requestId }, error: null, requestId: null }));
    const f = await failure<{ message: string; code?: string }>(sender.run('p', hypothesisCommand('retire', 1)));
    expect([f.message, f.code]).toEqual(['记忆操作失败', undefined]);
  });
});

describe('memory suggestions', () => {
  it.each([
    ['signed in', 'u-1'],
    ['signed out', null],
  ])('are saved and dismissed for the account the client knows (%s)', (_what, account) => {
    expect(rememberSuggestion('t1', 'pp1', '偏暖色调', account)).toEqual({
      type: 'RememberPreference', taskId: 't1', proposalId: 'pp1', statement: '偏暖色调', expectedAccountId: account,
    });
    expect(dismissSuggestion('t1', 'pp1', account)).toEqual({ type: 'DismissPreferenceProposal', taskId: 't1', proposalId: 'pp1', expectedAccountId: account });
  });

  it('shows the gate refusal of a changed account as its sentence', async () => {
    shell.on('execute_memory_command', reject({ code: 'AUTH_REQUIRED', message: '账户已改变，请重新打开这条建议', retriable: false }));
    const f = await failure<{ message: string }>(sender.run('p', rememberSuggestion('t1', 'pp1', 'x', 'u-2')));
    expect(f.message).toBe('请先登录。');
    expect(shell.callsOf('execute_memory_command')).toHaveLength(1);
  });
});
