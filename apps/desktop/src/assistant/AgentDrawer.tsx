import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ProjectView } from '../api/client';
import { ClientFailure } from '../api/errors';
import { concerns } from '../api/events';
import { newId } from '../api/ids';
import {
  AI_CHANGED, type AiSettings, type BudgetIssue, type Budget, CHAT_PENDING, CHAT_REFUSED, CHAT_TASK_RUNNING, CHAT_UNCONFIRMED,
  DETAIL_UNAVAILABLE, LIVE_STATES, RECOVERY_UNAVAILABLE, REFUSE_EMPTY, SETTINGS_FAILED, STATE_LABELS, TIME_LIMITS, type TaskForm,
  defaultBudget, detailPolicyOffered, hasLetterOrDigit, imagesAllowed, initialForm, isHosted, maySend, readChatJob, readCount,
  readiness, recoveryOffered, resumeBudget, stoppedOnTime, suggestions, answersNewest, startSource,
  MEND_WORDS, configurationDetail, mend, IMAGES_NEED, SPENT, explainStop, spent,
  SCOPE_EMPTY, SCOPE_HINT, scopeUnusable, SPENT_WORK, costLines, mayRetry, IMAGES_USED, imagesUsed,
  MODEL_WAITING, modelWaiting, stoppedWaitingForModel, type StartEstimate, readEstimate, estimateWords, SCOPE_FIRST, scopeWords,
} from './agent';
import type { GuiCommand } from '../api/client';
import { fill } from '../i18n/dictionaries';
import { draftsOfTask, draftsOutcome } from './drafts';
import { TOOLS_CALLED, calledTools } from './tools';
import { SelectionDraftReview } from './SelectionDraftReview';
import { keptQuickStart } from '../projects/quickStart';
import { type ChatMessage, appendChat, growAnswer } from '../workspace/state';
import { useApp } from '../app/context';
import { describeFailure } from '../app/failure';
import { VisionRecovery } from './VisionRecovery';
import { AgentProjectRecheck, AgentTaskDrafts } from './AgentTaskDrafts';
import { AgentTaskConsulted, ContinuingDraft } from './AgentTaskConsulted';
import { frozenSentence, useFrozen } from '../sharing/authority';

/** A task as the agent projection shows it; only the members the drawer reads. */
interface TaskView {
  id: string;
  goal: string;
  state: string;
  reason: string;
  conversation?: boolean;
  messages?: { role?: string; kind?: string; content?: string; body?: string; text?: string }[];
  budget: Budget;
  usage: { modelTurns: number; toolCalls: number; inputEstimate?: number; outputEstimate?: number; costMinorUsd?: number; cloudImages?: number };
  elapsedMs: number;
  budgetIssue: BudgetIssue | null;
  cost?: unknown;
  modelWait?: unknown;
  modelFailure?: unknown;
  visionRecovery?: unknown;
  queueCancellation?: unknown;
  question?: string | null;
  finalDraftIds?: string[];
  photoJudgments?: unknown[];
  inspectedPhotos?: unknown[];
  memoryTrace?: unknown;
  creativeReferences?: unknown[];
  draftLineage?: unknown[];
  boardDrafts?: { id?: unknown; title?: unknown }[];
  canvasSource?: { boardId?: unknown } | null;
  continuation?: unknown;
  toolNames?: string[];
  createdAt: string;
}

// What the drawer keeps per project while the interface runs.
const forms = new Map<string, TaskForm>();
const chats = new Map<string, ChatMessage[]>();

interface Unconfirmed {
  requestId: string;
  text: string;
  history: ChatMessage[];
}

const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function tasksOf(projection: unknown): TaskView[] {
  const tasks = listOf((projection as { tasks?: unknown } | null)?.tasks).filter(
    (x): x is TaskView => typeof x === 'object' && x !== null && typeof (x as TaskView).id === 'string' && typeof (x as TaskView).state === 'string',
  );
  // the newest ten, oldest first
  return [...tasks].sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0)).slice(-10);
}

function messageText(m: NonNullable<TaskView['messages']>[number]): string {
  return m.content ?? m.body ?? m.text ?? '';
}

/** The board the drawer was opened over, as the start command's `sourceBoard` takes it. */
interface SourceBoard {
  boardId: string;
  revision: number;
  selectedNodeIds: string[];
  title: string;
}

const boardTitle = (b: { title?: unknown }) => (typeof b.title === 'string' ? b.title : '');

export function AgentDrawer({
  project,
  selectedIds,
  boardId = null,
  onOpenBoard,
  onEdit,
  onClose,
}: {
  project: ProjectView;
  selectedIds: string[];
  /** The board open in the canvas view: a task sent from there starts from it. */
  boardId?: string | null;
  onOpenBoard?: (boardId: string) => void;
  /** A formal edit of the workspace (the draft commands), so its grid, history and undo follow. */
  onEdit?: (command: GuiCommand) => Promise<void>;
  onClose: () => void;
}) {
  const { client, t, kept } = useApp();
  const projectId = project.id;
  const [mode, setMode] = useState<'task' | 'chat'>('task');
  const [form, setFormState] = useState<TaskForm>(() => forms.get(projectId) ?? initialForm(keptQuickStart(kept, projectId)));
  const [settings, setSettings] = useState<AiSettings | null>(null);
  const [settingsFailed, setSettingsFailed] = useState(false);
  const [tasks, setTasks] = useState<TaskView[]>([]);
  const [drafts, setDrafts] = useState<unknown[]>([]);
  const [sending, setSending] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [chat, setChatState] = useState<ChatMessage[]>(() => chats.get(projectId) ?? []);
  const [message, setMessage] = useState('');
  const [unconfirmed, setUnconfirmed] = useState<Unconfirmed | null>(null);
  const [source, setSource] = useState<SourceBoard | null>(null);
  const [reviewing, setReviewing] = useState<string | null>(null);
  const [scopeHint, setScopeHint] = useState(false);
  const [estimate, setEstimate] = useState<StartEstimate | null>(null);
  const scopeBox = useRef<HTMLInputElement>(null);
  const drawerBox = useRef<HTMLElement>(null);
  const [loaded, setLoaded] = useState(false);
  // once open with its tasks, the drawer shows its end: the newest task and the input below it
  useEffect(() => {
    const box = drawerBox.current;
    if (loaded && box) box.scrollTop = box.scrollHeight;
  }, [loaded]);
  const settingsRef = useRef<AiSettings | null>(null);
  settingsRef.current = settings;

  const setForm = useCallback(
    (change: Partial<TaskForm>) =>
      setFormState((f) => {
        const next = { ...f, ...change };
        forms.set(projectId, next);
        return next;
      }),
    [projectId],
  );
  const setChat = useCallback(
    (next: (h: ChatMessage[]) => ChatMessage[]) =>
      setChatState((h) => {
        const value = next(h);
        chats.set(projectId, value);
        return value;
      }),
    [projectId],
  );

  const readProjection = useCallback(async () => {
    try {
      const projection = await client.agent.query(projectId);
      setTasks(tasksOf(projection));
      setDrafts(listOf((projection as { drafts?: unknown } | null)?.drafts));
      setLoaded(true);
    } catch {
      // the next read tries again; the list stays as it was
    }
  }, [client, projectId]);
  const readSettings = useCallback(async () => {
    try {
      setSettings((await client.agent.aiConfig(projectId)) as AiSettings);
      setSettingsFailed(false);
    } catch {
      setSettingsFailed(true);
    }
  }, [client, projectId]);

  // the board open under the drawer, at its current revision; an agent's own draft board is no source
  const readSource = useCallback(async (): Promise<SourceBoard | null> => {
    if (!boardId) return null;
    try {
      const snap = await client.canvas.getSnapshot(projectId, boardId);
      const b = snap.board;
      return b.owning_task_id === null ? { boardId: b.id, revision: b.revision, selectedNodeIds: [], title: b.title } : null;
    } catch {
      return null;
    }
  }, [client, projectId, boardId]);
  useEffect(() => {
    let live = true;
    void readSource().then((s) => live && setSource(s));
    return () => {
      live = false;
    };
  }, [readSource]);

  // the projection every second (in the background too, and again on focus), the settings every 15 s
  useEffect(() => {
    void readProjection();
    void readSettings();
    const projection = window.setInterval(() => void readProjection(), 1000);
    const config = window.setInterval(() => void readSettings(), 15000);
    const onFocus = () => void readProjection();
    window.addEventListener('focus', onFocus);
    return () => {
      window.clearInterval(projection);
      window.clearInterval(config);
      window.removeEventListener('focus', onFocus);
    };
  }, [readProjection, readSettings]);

  // the events make the projection read at once; with the hosted account a sign-in change drops the
  // agent data and reads the settings again
  useEffect(() => {
    const unlisteners: (() => void)[] = [];
    let gone = false;
    const keep = (p: Promise<() => void>) =>
      p.then((f) => (gone ? f() : unlisteners.push(f))).catch(() => {});
    for (const event of ['agent:task:updated', 'draft:updated'])
      keep(client.listen(event, (payload) => {
        if (concerns(payload, projectId)) void readProjection();
      }));
    keep(client.listen('cloud-login-updated', () => {
      if (!settingsRef.current || !isHosted(settingsRef.current)) return;
      setTasks([]);
      setSettings(null);
      void readSettings().then(readProjection);
    }));
    return () => {
      gone = true;
      for (const f of unlisteners) f();
    };
  }, [client, projectId, readProjection, readSettings]);

  const why = settings ? readiness(settings) : settingsFailed ? SETTINGS_FAILED : null;
  const ready = settings !== null && why === null;
  const fix = settings ? mend(settings) : null;
  const detail = settings ? configurationDetail(settings) : null;
  // no task can start: 发送 stays disabled and says why
  const sendBlocked = sending || !ready;
  // a task of a project being shared, or shared, is refused by the promotion gate: none starts
  const frozen = useFrozen();
  const blockedReason = why ? t.sentence(why) : undefined;
  const newest = tasks[tasks.length - 1];
  const taskRunning = tasks.some((x) => LIVE_STATES.has(x.state));
  const withImages = settings ? imagesAllowed(settings, project.photos.length) : false;
  const sendState = {
    sending,
    ready,
    taskStates: tasks.map((x) => x.state),
    goal: form.goal,
    targetCount: form.targetCount,
    limitToSelection: form.limitToSelection,
    selectedCount: selectedIds.length,
  };
  const canSend = maySend(sendState);

  const fail = (e: unknown) => setNotice(describeFailure(e, t));
  const scopeWrong = scopeUnusable(form.limitToSelection, selectedIds.length);

  /** Settings read again before a request reaches the model; null (and the notice says why) when the drawer is not ready. */
  const freshSettings = async (): Promise<AiSettings | null> => {
    let fresh: AiSettings;
    try {
      fresh = (await client.agent.aiConfig(projectId)) as AiSettings;
    } catch {
      setNotice(SETTINGS_FAILED);
      return null;
    }
    setSettings(fresh);
    const unready = readiness(fresh);
    if (unready) {
      setNotice(unready);
      return null;
    }
    return fresh;
  };

  /** A failed task delegated again by the core, with the failed task's selection and scope, whatever the page selects now. */
  const retryTask = async (task: TaskView) => {
    if (sending || taskRunning) return;
    setSending(true);
    setNotice(null);
    try {
      if (!(await freshSettings())) return;
      await client.agent.retry(projectId, task.id);
      void readProjection();
    } catch (e) {
      fail(e);
    } finally {
      setSending(false);
    }
  };

  /** The start command of the form over the photos it names, with that image quota and consent. */
  const startCommand = useCallback(async (quota: number, consentId: number | null): Promise<Record<string, unknown>> => {
    let expectedAccountId: string | null = null;
    try {
      expectedAccountId = (await client.cloud.status()).user?.id ?? null;
    } catch {
      // not signed in as far as this request knows
    }
    const from = form.continuation ? null : await readSource();
    const sourceBoard = from ? { boardId: from.boardId, revision: from.revision, selectedNodeIds: from.selectedNodeIds } : null;
    const allowed = new Set(form.limitToSelection ? selectedIds : project.photos.map((p) => p.id));
    const command: Record<string, unknown> = {
      type: 'StartConversation',
      expectedAccountId,
      goal: form.goal.trim(),
      targetCount: form.targetCount,
      selectedPhotoIds: form.limitToSelection ? selectedIds : [],
      focusPhotoIds: selectedIds.filter((id) => allowed.has(id)).slice(0, 500),
      budget: defaultBudget(form.timeLimit, quota),
      consentId,
      ...startSource(form, sourceBoard),
    };
    if (form.queuedRecovery) command.allowQueuedRecovery = true;
    if (form.detailInspection) command.detailPhotoIds = selectedIds.filter((id) => allowed.has(id));
    return command;
  }, [client, form, readSource, selectedIds, project.photos]);

  // before a task starts, the core's estimate of whether it can finish within its limits
  const answering = answersNewest(newest?.state, form);
  const startRef = useRef(startCommand);
  startRef.current = startCommand;
  const selectionKey = selectedIds.join(',');
  useEffect(() => {
    setEstimate(null);
    if (mode !== 'task' || !ready || taskRunning || answering || scopeWrong || !hasLetterOrDigit(form.goal)) return;
    let live = true;
    const timer = window.setTimeout(() => {
      void startRef.current(withImages ? form.imageQuota : 0, null)
        .then((command) => client.agent.estimate(projectId, command))
        .then((reply) => live && setEstimate(readEstimate(reply)))
        .catch(() => {
          // no estimate: nothing is said before the start
        });
    }, 500);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [client, projectId, mode, ready, taskRunning, answering, scopeWrong, withImages, form, selectionKey, project.photos.length, source?.revision]);
  const estimateLines = estimateWords(estimate);
  // which photos a task will see when the project holds more than one task takes
  const scope = scopeWords(form.limitToSelection, project.photos, project.loading?.photoCount ?? project.photos.length);

  /** Sends the form's goal. */
  const sendTask = async () => {
    const goal = form.goal;
    if (!canSend) {
      if (scopeWrong) setNotice(SCOPE_EMPTY);
      return;
    }
    if (!hasLetterOrDigit(goal)) return setNotice(REFUSE_EMPTY);
    setSending(true);
    setNotice(null);
    try {
      const fresh = await freshSettings();
      if (!fresh) return;
      if (answersNewest(newest?.state, form)) {
        if (form.queuedRecovery) return setNotice(RECOVERY_UNAVAILABLE);
        await client.agent.request(projectId, { type: 'SubmitFeedback', taskId: newest.id, answer: goal });
      } else {
        const quota = imagesAllowed(fresh, project.photos.length) ? form.imageQuota : 0;
        if (form.queuedRecovery && !(quota > 0 && isHosted(fresh) && recoveryOffered(fresh))) return setNotice(RECOVERY_UNAVAILABLE);
        const allowed = new Set(form.limitToSelection ? selectedIds : project.photos.map((p) => p.id));
        const detail = selectedIds.filter((id) => allowed.has(id));
        if (form.detailInspection && !(quota > 0 && detail.length >= 1 && detail.length <= 4 && detailPolicyOffered(fresh)))
          return setNotice(DETAIL_UNAVAILABLE);
        let consentId: number | null = null;
        if (quota > 0) {
          if (fresh.consentProvider !== settings?.consentProvider) return setNotice(AI_CHANGED);
          consentId = (await client.agent.setConsent(projectId, 'task', fresh.consentProvider ?? null, quota)).id;
        }
        await client.agent.request(projectId, await startCommand(quota, consentId));
      }
      setForm({ goal: '', queuedRecovery: false, detailInspection: false, continuation: null });
      setScopeHint(false);
      void readProjection();
    } catch (e) {
      fail(e);
    } finally {
      setSending(false);
    }
  };

  const control = async (command: Record<string, unknown>, after?: () => void) => {
    setNotice(null);
    try {
      await client.agent.request(projectId, command);
      after?.();
      void readProjection();
    } catch (e) {
      fail(e);
    }
  };

  // ---- chat ----

  const sendChat = async (text: string, history: ChatMessage[], requestId: string) => {
    setSending(true);
    setChat(() => history);
    try {
      const answer = await client.agent.chat(
        history.map((m) => ({ role: m.role, content: m.content })),
        (fragment) => setChat((h) => growAnswer(h, fragment)),
        requestId,
      );
      setChat((h) => {
        const last = h[h.length - 1];
        return last?.role === 'assistant' ? [...h.slice(0, -1), { role: 'assistant', content: answer }] : appendChat(h, { role: 'assistant', content: answer });
      });
    } catch (e) {
      if (e instanceof ClientFailure && e.code === 'AI_RESULT_UNKNOWN') {
        setUnconfirmed({ requestId, text, history });
        setNotice(CHAT_UNCONFIRMED);
      } else {
        setChat(() => history.slice(0, -1));
        setMessage(text);
        fail(e);
      }
    } finally {
      setSending(false);
    }
  };

  const chatSend = () => {
    if (sending || unconfirmed) return;
    if (!hasLetterOrDigit(message)) return setNotice(REFUSE_EMPTY);
    if (!ready) return setNotice(why ?? SETTINGS_FAILED);
    setNotice(null);
    const text = message;
    setMessage('');
    void sendChat(text, appendChat(chat, { role: 'user', content: text }), newId());
  };

  const check = async () => {
    if (!unconfirmed) return;
    try {
      const result = readChatJob(await client.agent.chatJob(unconfirmed.requestId));
      switch (result.kind) {
        case 'answer':
          setChat((h) => {
            const last = h[h.length - 1];
            const base = last?.role === 'assistant' ? h.slice(0, -1) : h;
            return appendChat(base, { role: 'assistant', content: result.text });
          });
          setUnconfirmed(null);
          setNotice(null);
          break;
        case 'pending':
          setNotice(CHAT_PENDING);
          break;
        case 'unknown':
          setNotice(CHAT_UNCONFIRMED);
          break;
        case 'refused':
          setChat(() => unconfirmed.history.slice(0, -1));
          setMessage(unconfirmed.text);
          setUnconfirmed(null);
          setNotice(CHAT_REFUSED);
      }
    } catch (e) {
      fail(e);
    }
  };

  const offered = useMemo(() => suggestions(project.brief), [project.brief]);
  // the titles of the project's drafts, so that a reference names its draft rather than its id
  const titles = useMemo(() => {
    const m = new Map<string, string>();
    for (const d of drafts as { id?: unknown; title?: unknown }[]) if (typeof d?.id === 'string') m.set(d.id, boardTitle(d));
    for (const task of tasks) for (const b of task.boardDrafts ?? []) if (typeof b?.id === 'string') m.set(b.id, boardTitle(b));
    return m;
  }, [drafts, tasks]);
  // the boards' titles, for the row that names the board a task started from
  const [boardTitles, setBoardTitles] = useState<ReadonlyMap<string, string>>(new Map());
  const sourceIds = tasks.map((x) => (typeof x.canvasSource?.boardId === 'string' ? x.canvasSource.boardId : '')).filter((id) => id !== '').join(',');
  useEffect(() => {
    if (sourceIds === '') return;
    let live = true;
    void client.canvas.listBoards(projectId).then(
      (boards) => live && setBoardTitles(new Map(boards.map((b) => [b.id, b.title]))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, projectId, sourceIds]);
  const showImagesNeed = settings !== null && ready && !withImages && project.photos.length > 0 && !isHosted(settings);
  const stoppedBudget = newest && (newest.state === 'paused' || newest.state === 'interrupted') && !newest.visionRecovery
    ? resumeBudget(newest, form.timeLimit * 60) : null;

  // a refusal or failure stands beside the send button, where the photographer looks after sending
  const noticeLine = (
    <p className={notice ? 'agent-notice agent-refusal' : 'agent-notice'} role={notice ? 'alert' : 'status'} data-testid="agent-notice">
      {notice ? t.sentence(notice) : ''}
    </p>
  );

  return (
    <aside ref={drawerBox} className="agent-drawer" data-agent-drawer data-testid="agent-drawer">
      <header className="modal-head">
        <h2>{t('nav.ai')}</h2>
        <div className="segmented" role="tablist">
          <button role="tab" aria-selected={mode === 'task'} onClick={() => setMode('task')}>{t.sentence('任务模式')}</button>
          <button role="tab" aria-selected={mode === 'chat'} onClick={() => setMode('chat')}>{t.sentence('聊天模式')}</button>
        </div>
        <button className="icon" aria-label={t('common.cancel')} onClick={onClose}>×</button>
      </header>
      {why ? <p className="muted" id="agent-readiness" data-testid="agent-readiness">{t.sentence(why)}</p> : null}
      {detail ? <p className="muted" data-testid="agent-readiness-detail">{detail}</p> : null}
      {fix ? (
        <div className="agent-mend" data-testid="agent-mend">
          <p>
            {t.sentence(MEND_WORDS[fix][0])}
            {fix === 'sign-in' ? (
              <>
                {' '}
                <button className="primary" onClick={() => void client.cloud.open().catch(fail)} data-testid="agent-sign-in">{t.sentence('登录')}</button>
              </>
            ) : null}
          </p>
          <p className="muted" data-testid="agent-mend-other">{t.sentence(MEND_WORDS[fix][1])}</p>
        </div>
      ) : null}

      {mode === 'task' ? (
        <>
          {tasks.length === 0 ? (
            <div className="agent-suggestions">
              {offered.map((s) => (
                <button key={s.label} onClick={() => setForm({ goal: s.goal, targetCount: readCount(s.goal, form.targetCount) })}>
                  {t.sentence(s.label)}
                </button>
              ))}
            </div>
          ) : (
            <ol className="agent-tasks" data-testid="agent-tasks">
              {tasks.map((task) => {
                const messages = listOf(task.messages) as NonNullable<TaskView['messages']>;
                const produced = [
                  [t.sentence('草案'), task.finalDraftIds?.length ?? 0],
                  [t.sentence('判断'), task.photoJudgments?.length ?? 0],
                  [t.sentence('精查照片'), task.inspectedPhotos?.length ?? 0],
                  [t.sentence('参考'), task.creativeReferences?.length ?? 0],
                ].filter(([, n]) => (n as number) > 0);
                const quiet = task.conversation && task.state === 'completed' && produced.length === 0;
                return (
                  <li key={task.id} data-testid="agent-task">
                    {messages.length > 0 ? messages.map((m, i) => <p key={i} className={m.role === 'assistant' ? 'muted' : ''}>{messageText(m)}</p>) : <p>{task.goal}</p>}
                    {task.question ? <p className="agent-question">{task.question}</p> : null}
                    {!quiet ? (
                      <p className="agent-state">
                        <span data-testid="agent-state">{t.sentence(STATE_LABELS[task.state] ?? task.state)}</span>
                        {produced.map(([label, n]) => <span key={label as string} className="count"> · {label} {n}</span>)}
                      </p>
                    ) : null}
                    {typeof task.canvasSource?.boardId === 'string' ? (
                      <p className="muted" data-testid="agent-task-origin" data-board-id={task.canvasSource.boardId}>
                        {fill(t.sentence('出自画布“{title}”'), { title: boardTitles.get(task.canvasSource.boardId) ?? t.sentence('画布') })}
                      </p>
                    ) : null}
                    <ModelWaiting task={task} />
                    <TaskStop task={task} drafts={drafts} ownKey={settings !== null && !isHosted(settings)} resumable={task === newest && stoppedBudget !== null} />
                    {!quiet ? <TaskSpent task={task} /> : null}
                    <ToolsCalled names={task.toolNames} />
                    {draftsOfTask(drafts, task.id).map((d) => (
                      <div key={d.id} className="agent-draft" data-testid="agent-draft">
                        <button aria-expanded={reviewing === d.id} onClick={() => setReviewing(reviewing === d.id ? null : d.id)}>
                          {t.sentence(reviewing === d.id ? '收起草案' : '审核草案')} · {d.title || t.sentence('选片草案')}
                        </button>
                        {reviewing === d.id && onEdit ? (
                          <SelectionDraftReview key={`${d.id}:${d.revision}`} project={project} draft={d}
                            onEdit={async (command) => { await onEdit(command); void readProjection(); }} />
                        ) : null}
                      </div>
                    ))}
                    {(task.boardDrafts ?? []).map((b) => typeof b?.id === 'string' ? (
                      <div key={b.id} className="agent-draft" data-testid="agent-board-draft">
                        <button disabled={!onOpenBoard} onClick={() => { onOpenBoard?.(b.id as string); onClose(); }}>
                          {t.sentence('审核画布草案')} · {boardTitle(b) || t.sentence('画布方案')}
                        </button>
                      </div>
                    ) : null)}
                    <VisionRecovery projectId={projectId} taskId={task.id} state={task.state} recovery={task.visionRecovery}
                      cancellation={task.queueCancellation} onQueried={() => void readProjection()} />
                    <AgentTaskDrafts projectId={projectId} task={task} onChanged={() => void readProjection()} />
                    <AgentTaskConsulted task={task} drafts={drafts} titles={titles} continuing={form.continuation}
                      onRevise={(reference) => setForm({ continuation: reference })} />
                    {task === newest ? (
                      <div className="agent-controls">
                        {LIVE_STATES.has(task.state) ? <button onClick={() => void control({ type: 'PauseTask', taskId: task.id })}>{t.sentence('暂停')}</button> : null}
                        {(task.state === 'paused' || task.state === 'interrupted') && !task.visionRecovery ? (
                          stoppedBudget ? (
                            <button onClick={() => void control({ type: 'ResumeTask', taskId: task.id, budget: stoppedBudget })}>
                              {t.sentence(stoppedWaitingForModel(task) ? '再试一次' : stoppedOnTime(task) ? '延长时间并继续' : '继续')}
                            </button>
                          ) : (
                            <button onClick={() => {
                              setForm({ goal: task.goal });
                              setScopeHint(true);
                              scopeBox.current?.scrollIntoView({ block: 'nearest' });
                              scopeBox.current?.focus();
                            }}>{t.sentence('调整照片范围')}</button>
                          )
                        ) : null}
                        {mayRetry(task) ? (
                          <button className="primary" data-testid="agent-retry" disabled={sending || taskRunning || !ready || !!frozen} onClick={() => void retryTask(task)}>
                            {t.sentence('再试一次')}
                          </button>
                        ) : null}
                        {!['completed', 'failed', 'cancelled'].includes(task.state) ? (
                          <button onClick={() => void control({ type: 'CancelTask', taskId: task.id }, () => void readSettings())}>{t.sentence('取消任务')}</button>
                        ) : null}
                        {task.state === 'review_ready' || task.state === 'stale' ? (
                          <button onClick={() => void control({ type: 'CloseTask', taskId: task.id })}>{t.sentence('结束本轮')}</button>
                        ) : null}
                      </div>
                    ) : null}
                  </li>
                );
              })}
            </ol>
          )}
          <AgentProjectRecheck projectId={projectId} tasks={tasks} onChanged={() => void readProjection()} />
          <form className="agent-form" onSubmit={(e) => { e.preventDefault(); void sendTask(); }}>
            {!form.continuation && source ? (
              <p className="agent-continuing" data-testid="agent-source-board">{fill(t.sentence('从画布“{title}”出发：结果是一块新的画布草案，可逐项审核后合并'), { title: source.title })}</p>
            ) : null}
            {form.continuation ? <ContinuingDraft titles={titles} reference={form.continuation} onClear={() => setForm({ continuation: null })} /> : null}
            <textarea
              aria-label={t.sentence('目标')}
              value={form.goal}
              placeholder={t.sentence('写下你想怎么选片，或想了解的问题')}
              onChange={(e) => { setNotice(null); setForm({ goal: e.target.value, targetCount: readCount(e.target.value, form.targetCount) }); }}
            />
            <label>
              {t.sentence('目标张数')}
              <input type="number" min={1} max={500} data-testid="agent-count" value={form.targetCount}
                onChange={(e) => setForm({ targetCount: Number(e.target.value) })} />
            </label>
            <label>
              <input ref={scopeBox} type="checkbox" checked={form.limitToSelection} data-testid="agent-limit-selection"
                onChange={(e) => { setNotice(null); setForm({ limitToSelection: e.target.checked }); }} />
              {t.sentence('只用选中的照片')}
            </label>
            {scope && !answering ? <p className="muted" role="note" data-testid="agent-scope">{fill(t.sentence(SCOPE_FIRST), scope)}</p> : null}
            {scopeWrong ? <p className="agent-refusal" role="alert" data-testid="agent-scope-empty">{t.sentence(SCOPE_EMPTY)}</p> : null}
            {scopeHint && !scopeWrong ? <p className="muted" data-testid="agent-scope-hint">{fill(t.sentence(SCOPE_HINT), { count: selectedIds.length })}</p> : null}
            <label>
              {t.sentence('时间上限')}
              <select value={form.timeLimit} onChange={(e) => setForm({ timeLimit: Number(e.target.value) })}>
                {TIME_LIMITS.map((m) => <option key={m} value={m}>{t.sentence('{minutes} 分钟').replace('{minutes}', String(m))}</option>)}
              </select>
            </label>
            {withImages ? (
              <label>
                {t.sentence('图像额度')}
                <input type="number" min={0} value={form.imageQuota} onChange={(e) => setForm({ imageQuota: Math.max(0, Math.floor(Number(e.target.value) || 0)) })} />
              </label>
            ) : null}
            {showImagesNeed ? <p className="muted" data-testid="agent-images-need">{t.sentence(IMAGES_NEED)}</p> : null}
            {settings && isHosted(settings) ? (
              <label>
                <input type="checkbox" checked={form.queuedRecovery} onChange={(e) => setForm({ queuedRecovery: e.target.checked })} />
                {t.sentence('服务恢复后继续')}
              </label>
            ) : null}
            {selectedIds.length >= 1 && selectedIds.length <= 4 ? (
              <label>
                <input type="checkbox" checked={form.detailInspection} onChange={(e) => setForm({ detailInspection: e.target.checked })} />
                {t.sentence('精查所选照片')}
              </label>
            ) : null}
            {estimateLines ? (
              <div className={estimate?.fits ? 'muted agent-estimate' : 'agent-refusal agent-estimate'} role="status" data-testid="agent-estimate"
                data-fits={estimate?.fits ? 'as-requested' : 'no'}>
                {estimateLines.map((l) => <p key={l.text}>{fill(t.sentence(l.text), l.vars)}</p>)}
              </div>
            ) : null}
            {noticeLine}
            <button type="submit" disabled={sendBlocked || !!frozen} title={frozen ? t.sentence(frozenSentence(frozen)) : blockedReason}
              aria-describedby={why ? 'agent-readiness' : undefined}>{t.sentence('发送')}</button>
          </form>
        </>
      ) : (
        <div className="agent-chat">
          {taskRunning ? <p className="muted">{t.sentence(CHAT_TASK_RUNNING)}</p> : null}
          <ol className="agent-messages" data-testid="agent-chat">
            {chat.map((m, i) => <li key={i} className={m.role} data-role={m.role}>{m.content}</li>)}
          </ol>
          {unconfirmed ? <button onClick={() => void check()}>{t.sentence('核对结果')}</button> : null}
          <form className="agent-form" onSubmit={(e) => { e.preventDefault(); chatSend(); }}>
            <textarea aria-label={t.sentence('消息')} value={message} onChange={(e) => setMessage(e.target.value)} />
            {noticeLine}
            <button type="submit" disabled={sendBlocked} title={blockedReason} aria-describedby={why ? 'agent-readiness' : undefined}>{t.sentence('发送')}</button>
          </form>
        </div>
      )}
    </aside>
  );
}

/** Why the task stopped and the next step, in the photographer's words. */
function TaskStop({ task, resumable, drafts, ownKey }: { task: TaskView; resumable: boolean; drafts: unknown[]; ownKey: boolean }) {
  const { t } = useApp();
  const own = draftsOfTask(drafts, task.id);
  const hasDrafts = own.length > 0 || (task.finalDraftIds?.length ?? 0) > 0 || (task.boardDrafts?.length ?? 0) > 0;
  const words = explainStop({ ...task, ownKey, hasDrafts, drafts: draftsOutcome(own) }, resumable);
  if (!words) return null;
  return (
    <p className="agent-stop" data-testid="agent-stop">
      <span data-testid="agent-stop-why">{fill(t.sentence(words.why), words.vars)}</span>{' '}
      {words.money ? <><span data-testid="agent-stop-money">{fill(t.sentence(words.money), words.vars)}</span>{' '}</> : null}
      <span className="muted" data-testid="agent-stop-next">{fill(t.sentence(words.next), words.vars)}</span>
    </p>
  );
}

/** While the task's round waits for the model: how long so far, against the round's time-out. */
function ModelWaiting({ task }: { task: TaskView }) {
  const { t } = useApp();
  const waiting = modelWaiting(task);
  if (!waiting) return null;
  return <p className="muted agent-waiting" role="status" data-testid="agent-model-wait">{fill(t.sentence(MODEL_WAITING), waiting)}</p>;
}

/** The tools the task called, each named once with its count. */
function ToolsCalled({ names }: { names: unknown }) {
  const { t } = useApp();
  const tools = calledTools(names);
  if (tools.length === 0) return null;
  return (
    <p className="muted agent-tools" data-testid="agent-tools">
      {t.sentence(TOOLS_CALLED)}
      {tools.map((x, i) => (
        <span key={x.name} data-tool={x.name}>{i > 0 ? ' · ' : ''}{t.sentence(x.label)}{x.count > 1 ? ` ×${x.count}` : ''}</span>
      ))}
    </p>
  );
}

/** What the task used against its budget; with the cost told apart, what was spent against the limit in force and what is only reserved. */
function TaskSpent({ task }: { task: TaskView }) {
  const { t } = useApp();
  const lines = costLines(task);
  const images = imagesUsed(task);
  const imageLine = images ? <p className="muted agent-spent" data-testid="agent-images-used">{fill(t.sentence(IMAGES_USED), images)}</p> : null;
  if (lines.length === 0)
    return (
      <>
        <p className="muted agent-spent" data-testid="agent-spent">{fill(t.sentence(SPENT), { ...spent(task) })}</p>
        {imageLine}
      </>
    );
  const [billed, ...rest] = lines;
  return (
    <div className="agent-cost" data-testid="agent-cost">
      {imageLine}
      <p className="muted agent-spent" data-testid="agent-spent">
        {fill(t.sentence(SPENT_WORK), { ...spent(task) })} · <span data-testid="agent-billed">{fill(t.sentence(billed.text), billed.vars)}</span>
      </p>
      {rest.map((l) => <p key={l.text} className="muted agent-spent" data-testid={l.text.startsWith('另有') ? 'agent-reserved' : 'agent-limit'}>{fill(t.sentence(l.text), l.vars)}</p>)}
    </div>
  );
}
