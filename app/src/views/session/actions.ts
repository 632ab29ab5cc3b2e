// The session actions: new task, send (with the automatic title), models, export, rename,
// and interrupt. State shared with the screen lives here as signals.
import { batch, createSignal, type Accessor } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { velkaConfigGet, velkaConfigSet, velkaInterrupt, velkaWorkspaceConfigGet } from '../../ipc/ipc-api';
import { logger } from '../../logs/logger';
import type { ModelRef } from '../../lib/helpers';
import type { ClientFacade } from '../../lib/client';
import { bannerText, messageOf, withTimeout } from '../../lib/errors';
import { isRecoverableModelError, pickDefaultModel, type AvailableModel } from '../../lib/models';
import { agentNotRunning, newTaskFailure } from './send-failure';
import { lastUserModel, reduceTodo, withResolvedModel, type SessionModelState, type SessionStore } from './store';

export const GENERAL_NOTICE_MS = 2400;
export const INTERRUPT_NOTICE_MS = 3000;

export interface ActiveWorkspace {
  id: string;
  name?: string;
  folder: string;
  type?: string;
}

export interface SessionActionDeps {
  client: Accessor<ClientFacade | null>;
  store: SessionStore;
  selectedSessionId: Accessor<string | null>;
  workspace: Accessor<ActiveWorkspace | null>;
  /** The workspace's agent was found not running (a new task or a prompt was refused). */
  onAgentNotRunning?: () => void;
  setView: (view: 'session' | 'dashboard') => void;
  setTab?: (tab: string) => void;
  modelState: Accessor<SessionModelState>;
  setModelState: (fn: (prev: SessionModelState) => SessionModelState) => void;
  t: (key: string) => string;
  setError: (text: string | null) => void;
  variant?: Accessor<string | null>;
  /** The stored default model (new sessions and templates use it); kept here when absent. */
  defaultModel?: { get: Accessor<ModelRef>; set: (model: ModelRef) => void };
  /** Stops the skills and plugins refreshes in flight before a session is created. */
  abortRefreshes?: () => void;
  ipc?: Partial<{
    configGet: typeof velkaConfigGet;
    configSet: typeof velkaConfigSet;
    interrupt: typeof velkaInterrupt;
    workspaceConfigGet: typeof velkaWorkspaceConfigGet;
  }>;
  download?: (name: string, text: string) => void;
}

export function autoTitle(text: string): string {
  const t = text.replace(/\n/g, ' ').trim();
  return t.length > 30 ? `${t.slice(0, 27)}...` : t;
}

export function exportFileName(session: { id: string; title?: string | null; slug?: string | null }): string {
  const base = (session.title || session.slug || session.id)
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 80);
  return `session-${base === '' ? session.id : base}.json`;
}

export function downloadJson(name: string, text: string) {
  const blob = new Blob([text], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

const UNTITLED = new Set(['Untitled', '未命名']);

export function createSessionActions(deps: SessionActionDeps) {
  const ipc = {
    configGet: deps.ipc?.configGet ?? velkaConfigGet,
    configSet: deps.ipc?.configSet ?? velkaConfigSet,
    interrupt: deps.ipc?.interrupt ?? velkaInterrupt,
    workspaceConfigGet: deps.ipc?.workspaceConfigGet ?? velkaWorkspaceConfigGet,
  };
  const [prompt, setPrompt] = createSignal('');
  const [lastPromptSent, setLastPromptSent] = createSignal('');
  const [busy, setBusy] = createSignal(false);
  const [busyLabel, setBusyLabel] = createSignal<string | null>(null);
  const [busyStartedAt, setBusyStartedAt] = createSignal<number | null>(null);
  const [ownDefaultModel, setOwnDefaultModel] = createSignal<ModelRef>({ modelID: 'default' });
  const defaultModel = deps.defaultModel?.get ?? ownDefaultModel;
  const setDefaultModel = deps.defaultModel?.set ?? setOwnDefaultModel;
  const [availableModels, setAvailableModels] = createSignal<AvailableModel[]>([]);
  const [creatingSession, setCreatingSession] = createSignal(false);
  const [notice, setNoticeSignal] = createSignal<string | null>(null);
  // Why the last prompt could not be sent; its text went back into the composer.
  const [sendError, setSendError] = createSignal<string | null>(null);
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  const setNotice = (text: string | null, ms = GENERAL_NOTICE_MS) => {
    clearTimeout(noticeTimer);
    setNoticeSignal(text);
    if (text) noticeTimer = setTimeout(() => setNoticeSignal(null), ms);
  };

  const runAction = createRunAction({
    setBusy: (on) =>
      batch(() => {
        setBusy(on);
        setBusyStartedAt(on ? Date.now() : null);
      }),
    setLabel: setBusyLabel,
    setError: deps.setError,
    failureText: (e) => bannerText(e, deps.t('app.unknown_error')),
  });

  const selectedSessionModel = (): ModelRef => {
    const id = deps.selectedSessionId();
    if (!id) return defaultModel();
    const st = deps.modelState();
    return st.overrides[id] ?? st.resolved[id] ?? lastUserModel(deps.store.messages()) ?? defaultModel();
  };

  async function sendMessage() {
    const text = prompt().trim();
    if (text === '') return;
    const client = deps.client();
    const S = deps.selectedSessionId();
    if (!client || !S) return;
    setLastPromptSent(text);
    setPrompt('');
    setSendError(null);
    // A prompt the agent never took goes back into the box (before anything typed since), with
    // the reason beside it, so nothing typed is lost; a failure after it was sent is an error.
    // eslint-disable-next-line solid/reactivity -- the send's work, run once when it is called
    await runAction('status.running', async () => {
      const model = selectedSessionModel();
      const ws = deps.workspace();
      try {
        deps.store.setTodos([]);
        logger.info('[sendMessage] Sending prompt', {
          sessionId: S,
          workspaceId: ws?.id,
          workspaceName: ws?.name,
          workspaceType: ws?.type,
          directory: ws?.folder,
          model,
        });
        await client.session.promptAsync({ sessionId: S, model, variant: deps.variant?.() ?? null, parts: [{ type: 'text', text }] });
      } catch (e) {
        const typed = prompt();
        setPrompt(typed.trim() === '' ? text : `${text}\n${typed}`);
        setSendError(messageOf(e));
        if (agentNotRunning(messageOf(e))) deps.onAgentNotRunning?.();
        return;
      }
      // A session not listed yet (its list still on the way) has no title of the user's either.
      const session = deps.store.state.sessions.find((s) => s.id === S);
      if (!session || !session.title || UNTITLED.has(session.title)) {
        try {
          const list = await client.session.messages({ sessionId: S });
          if (Array.isArray(list) && list.filter((m) => m?.info?.role === 'user').length === 1) {
            const title = autoTitle(text);
            await deps.store.renameSession(S, title);
            logger.info('[Auto-title] Session renamed', { sessionId: S, title });
          }
        } catch (e) {
          logger.warn('[Auto-title] Failed to auto-rename session', { error: messageOf(e) });
        }
      }
      deps.setModelState((prev) => withResolvedModel(prev, S, model));
      try {
        await deps.store.loadSessions(ws?.folder);
      } catch {
        // the list is reloaded with the next change
      }
    });
  }

  async function refreshAvailableModels() {
    const ws = deps.workspace();
    if (!ws) return;
    try {
      const answer = (await ipc.workspaceConfigGet(ws.id, 'models')) as { currentModelId?: string; availableModels?: unknown } | null;
      const list = Array.isArray(answer?.availableModels) ? (answer!.availableModels as AvailableModel[]) : [];
      batch(() => {
        setAvailableModels(list);
        setDefaultModel(pickDefaultModel(defaultModel(), list, answer?.currentModelId ?? null));
      });
    } catch (e) {
      if (!isRecoverableModelError(messageOf(e))) setAvailableModels([]);
    }
  }

  /**
   * A new session (a new task, a template's run) starts on the default model: the agent is told
   * before the first prompt goes in, and the composer shows it. The agent's own choice stands
   * when there is no default yet ("default"), when the agent lists no models, or when the default
   * is not among them (chosen against another agent); it is also left unasked when it already
   * is the default. A refusal is shown as a notice. Answers the model the session starts on,
   * or null when the agent's choice stands.
   */
  async function startWithDefaultModel(sessionId: string): Promise<ModelRef | null> {
    // The list (and with it the default) may still be on its way for a workspace just connected.
    if (availableModels().length === 0) await refreshAvailableModels();
    const model = defaultModel();
    if (model.modelID === 'default' || !availableModels().some((m) => m.id === model.modelID)) return null;
    if (deps.modelState().resolved[sessionId]?.modelID !== model.modelID) {
      logger.debug('[startWithDefaultModel] Setting model:', { sessionId, model: model.modelID });
      try {
        await ipc.configSet({ sessionId, key: 'model', value: model.modelID });
      } catch (e) {
        logger.error('[startWithDefaultModel] Failed to set model:', e);
        setNotice(messageOf(e));
        return null;
      }
    }
    deps.setModelState((prev) => withResolvedModel(prev, sessionId, model));
    return model;
  }

  // The new task being made: a second press meanwhile (a double click) waits for that one
  // instead of making a second session.
  let creating: Promise<boolean> | null = null;
  /** True once the new session is open (a prompt typed before is then on its way into it). */
  function createSessionAndOpen(): Promise<boolean> {
    if (creating) return creating;
    const run = createSessionOnce();
    creating = run;
    const done = () => {
      if (creating === run) creating = null;
    };
    run.then(done, done);
    return run;
  }

  async function createSessionOnce(): Promise<boolean> {
    const directory = (deps.workspace()?.folder ?? '').trim();
    if (directory === '') {
      console.warn('[createSessionAndOpen] No workspace directory selected');
      deps.setError(deps.t('app.no_workspace_selected'));
      return false;
    }
    const client = deps.client();
    if (!client) return false;
    deps.abortRefreshes?.();
    await new Promise((r) => setTimeout(r, 50));
    setCreatingSession(true);
    // eslint-disable-next-line solid/reactivity -- the new task's work, run once when it is called
    const opened = await runAction('status.creating_task', async () => {
      try {
        await withTimeout(client.global.health(), 3000, 'health');
      } catch {
        throw new Error(deps.t('app.connection_lost'));
      }
      const created = await client.session.create({ directory }).catch((e: unknown) => {
        if (agentNotRunning(messageOf(e))) deps.onAgentNotRunning?.();
        throw newTaskFailure(e, deps.workspace()?.type === 'remote', deps.t);
      });
      refreshAvailableModels().catch((e) => console.warn('[createOrShowSession] Failed to refresh available models:', e));
      setBusyLabel('status.loading_session');
      await withTimeout(deps.store.loadSessions(directory), 12_000, 'session.list');
      // A session that could not be opened (its reason is shown) leaves the one before it
      // selected: the view must not open on that one, or a prompt typed there would run in it.
      if (!(await deps.store.selectSession(created.id))) return false;
      await startWithDefaultModel(created.id);
      deps.setView('session');
      if (prompt().trim() !== '') setTimeout(() => void sendMessage(), 0);
      return true;
    });
    setCreatingSession(false);
    return opened ?? false;
  }

  /** A session picked in the session view's sidebar. The view is left as it is: the sidebar is
   *  part of it, and a user who went back while the session loaded stays where they went. */
  async function selectFromSidebar(sessionId: string) {
    try {
      await deps.store.selectSession(sessionId);
    } catch (e) {
      deps.setError(messageOf(e));
    }
  }

  async function saveSession(sessionId: string): Promise<string> {
    const client = deps.client();
    if (!client) throw new Error('Not connected to a server');
    const session = await client.session.get({ sessionId });
    if (!session) throw new Error('Session not found');
    const messages = await client.session.messages({ sessionId });
    let todos: unknown[] = [];
    try {
      const t = await client.session.todo({ sessionId });
      todos = Array.isArray(t) ? t.map(reduceTodo) : [];
    } catch {
      todos = [];
    }
    const name = exportFileName(session);
    const body = { session, messages, todos, exportedAt: new Date().toISOString(), source: 'sorvanti' };
    (deps.download ?? downloadJson)(name, JSON.stringify(body, null, 2));
    return name;
  }

  async function interruptSession() {
    const S = deps.selectedSessionId();
    if (!S) {
      setNotice(deps.t('session.no_session'), INTERRUPT_NOTICE_MS);
      return;
    }
    try {
      console.log('[Session] Interrupting session:', S);
      await ipc.interrupt(S);
      console.log('[Session] Interrupt signal sent successfully');
    } catch (e) {
      console.error('[Session] Failed to interrupt:', e);
      setNotice(`${deps.t('session.interrupt_failed')}: ${messageOf(e)}`, INTERRUPT_NOTICE_MS);
    }
  }

  /** The session's model choice: the label shows it at once; a refusal puts the agent's model back. */
  async function applySessionModel(ref: ModelRef): Promise<boolean> {
    const S = deps.selectedSessionId();
    if (!S) return false;
    deps.setModelState((prev) => ({ ...prev, overrides: { ...prev.overrides, [S]: ref } }));
    logger.debug('[applyModelSelection] Setting model:', { sessionId: S, model: ref.modelID });
    try {
      await ipc.configSet({ sessionId: S, key: 'model', value: ref.modelID });
      logger.debug('[applyModelSelection] Model set successfully');
      return true;
    } catch (e) {
      logger.error('[applyModelSelection] Failed to set model:', e);
      deps.setModelState((prev) => {
        if (prev.overrides[S]?.modelID !== ref.modelID) return prev;
        const overrides = { ...prev.overrides };
        delete overrides[S];
        return { ...prev, overrides };
      });
      setNotice(messageOf(e));
      return false;
    }
  }

  return {
    prompt,
    setPrompt,
    lastPromptSent,
    busy,
    busyLabel,
    busyStartedAt,
    defaultModel,
    setDefaultModel,
    availableModels,
    setAvailableModels,
    creatingSession,
    notice,
    setNotice,
    sendError,
    clearSendError: () => setSendError(null),
    selectedSessionModel,
    sendMessage,
    refreshAvailableModels,
    startWithDefaultModel,
    createSessionAndOpen,
    selectFromSidebar,
    saveSession,
    interruptSession,
    applySessionModel,
  };
}

export type SessionActions = ReturnType<typeof createSessionActions>;
