// Loading a session whole: opening one (connect, then its messages, model, todo list, status,
// slash commands and permissions) and loading one afresh after a break in the event stream, again
// when its turn ends if a chunk of it may show twice.
import { velkaConnect as ipcConnect, velkaConfigGet as ipcConfigGet } from '../../ipc/ipc-api';
import { parseModelRef as parseRef, type ModelRef } from '../../lib/helpers';
import { messageOf, withTimeout } from '../../lib/errors';
import type { SessionStatus, TodoItem } from '../../lib/session-types';
import type { Permissions } from './permissions';
import { agentNotRunning } from './send-failure';
import type { SessionList } from './session-list';
import { lastUserModel, reduceTodo, REFRESH_TRIES, REFRESH_WAIT, withResolvedModel, type SessionContext } from './session-state';

let selectionRuns = 0;

export function createSessionLoading(
  { opts, state, setState, now }: SessionContext,
  { storeMessages, loadAvailableCommands }: SessionList,
  { refreshPendingPermissions }: Permissions,
) {
  const configGet = opts.velkaConfigGet ?? ipcConfigGet;
  const connect = opts.velkaConnect ?? ipcConnect;
  const parseModel = opts.parseModelRef ?? parseRef;
  const lastModel = opts.lastUserModelFromMessages ?? lastUserModel;

  // Sessions loaded afresh while a turn may still run. A streamed chunk that came after the
  // messages were read may already be in them (events go out a moment after the store has the
  // text), and would then show twice: such a session is loaded once more when its turn ends,
  // which no chunk of that turn follows.
  const reloadWhenIdle = new Set<string>();

  // The newest reload asked for of each session: an older answer that comes later is dropped.
  const refreshRuns = new Map<string, number>();
  // Sessions to which no part has been applied since a reload stored their messages.
  const quietSinceReload = new Set<string>();
  function partApplied(sessionId: string) {
    quietSinceReload.delete(sessionId);
  }

  /** Loads a session's messages, todo list and status afresh, without connecting it again:
   *  after a break in the event stream, whose events in between are lost. The messages are asked
   *  for again when an answer does not come in time, since a session whose turn ended in the
   *  break has no later event that would load it. */
  async function refreshSession(sessionId: string) {
    const client = opts.client();
    if (!client) return;
    reloadWhenIdle.add(sessionId);
    const run = (refreshRuns.get(sessionId) ?? 0) + 1;
    refreshRuns.set(sessionId, run);
    const newest = () => refreshRuns.get(sessionId) === run;
    let loaded: unknown;
    for (let attempt = 1; ; attempt++) {
      try {
        loaded = await withTimeout(client.session.messages({ sessionId }), REFRESH_WAIT, 'session.messages');
        break;
      } catch (e) {
        // A newer reload of the session is under way: its outcome is the one that counts.
        if (!newest()) return;
        if (attempt >= REFRESH_TRIES) throw e;
      }
    }
    if (!newest()) return;
    // What arrived before the answer is in it: applied first, then replaced by the stored state.
    opts.beforeRefresh?.();
    storeMessages(sessionId, Array.isArray(loaded) ? loaded : []);
    quietSinceReload.add(sessionId);
    try {
      const t = await withTimeout(client.session.todo({ sessionId }), 8000, 'session.todo');
      if (newest()) setState('todos', sessionId, Array.isArray(t) ? t.map(reduceTodo) : []);
    } catch {
      // the todo list stays as it was
    }
    try {
      const rec = await withTimeout(client.session.get({ sessionId }), 3000, 'session.get');
      if (typeof rec?.status === 'string' && newest()) {
        const running = rec.status.trim().toLowerCase() === 'running';
        setState('sessionStatus', sessionId, running ? 'running' : 'idle');
        // Over before the messages were read, the turn left nothing to load again. A turn that
        // ended after they were read sent parts meanwhile, which may be in them too: its end,
        // still to be applied, loads the session once more.
        if (!running && quietSinceReload.has(sessionId)) reloadWhenIdle.delete(sessionId);
      }
    } catch {
      // the status stays as it was
    }
  }

  function turnEnded(sessionId: string) {
    if (!reloadWhenIdle.delete(sessionId)) return;
    refreshSession(sessionId).catch(() => undefined);
  }

  /** Opens a session: true when it is the selected one at the end, false when it could not be
   *  opened (the reason is shown) or a later selection took over. */
  async function selectSession(sessionId: string): Promise<boolean> {
    const run = ++selectionRuns;
    const started = now();
    const step = (what: string) => console.log(`[selectSession run ${run}] ${what} (+${now() - started}ms)`);
    const client = opts.client();
    if (!client) return false;
    const session = state.sessions.find((s) => s.id === sessionId);
    if (!session) {
      opts.setError(opts.t('session.not_found_in_store', { id: sessionId }));
      return false;
    }
    step('connect');
    try {
      await connect({
        url: opts.baseUrl?.() ?? null,
        directory: session.directory ?? null,
        sessionId,
        workspaceId: opts.localWorkspaceId?.() ?? null,
      });
    } catch (e) {
      // A later selection has taken over: its outcome is the one shown.
      if (run !== selectionRuns) return false;
      const reason = messageOf(e);
      if (agentNotRunning(reason)) {
        opts.onAgentNotRunning?.();
        opts.setError(opts.t('session.agent_stopped_not_opened'));
      } else {
        opts.setError(opts.t('session.connect_failed', { reason }));
      }
      return false;
    }
    // Checked before the selection is made: a run that a later one overtook while connecting
    // must not make its session the selected one.
    if (run !== selectionRuns) return false;
    opts.setSelectedSessionId(sessionId);
    opts.setError(null);
    const stale = () => run !== selectionRuns || opts.selectedSessionId() !== sessionId;

    try {
      await withTimeout(client.global.health(), 3000, 'health');
    } catch {
      throw new Error(opts.t('app.connection_lost'));
    }
    step('messages');
    const loaded = await withTimeout(client.session.messages({ sessionId }), 12_000, 'session.messages');
    if (stale()) return false;
    storeMessages(sessionId, Array.isArray(loaded) ? loaded : []);

    let model: ModelRef | null = null;
    try {
      const v = await configGet(sessionId, 'model');
      if (typeof v === 'string') model = parseModel(v);
    } catch {
      // the model falls back to the one of the last user message
    }
    if (!model) model = lastModel(Array.isArray(loaded) ? loaded : []);
    if (stale()) return false;
    if (model && opts.setSessionModelState) {
      const m = model;
      opts.setSessionModelState((prev) => withResolvedModel(prev, sessionId, m));
    }

    step('todos');
    let items: TodoItem[];
    try {
      const t = await withTimeout(client.session.todo({ sessionId }), 8000, 'session.todo');
      items = Array.isArray(t) ? t.map(reduceTodo) : [];
    } catch {
      items = [];
    }
    if (stale()) return false;
    setState('todos', sessionId, items);

    step('status');
    let status: SessionStatus = 'idle';
    try {
      const rec = await withTimeout(client.session.get({ sessionId }), 3000, 'session.get');
      if (typeof rec?.status === 'string' && rec.status.trim().toLowerCase() === 'running') status = 'running';
    } catch {
      status = 'idle';
    }
    if (stale()) return false;
    setState('sessionStatus', sessionId, status);

    try {
      await withTimeout(loadAvailableCommands(), 5000, 'loadAvailableCommands');
    } catch (e) {
      console.warn('[selectSession] commands not loaded', e);
    }
    if (stale()) return false;
    try {
      await withTimeout(refreshPendingPermissions(), 6000, 'permission.list');
    } catch (e) {
      console.warn('[selectSession] permissions not loaded', e);
    }
    step('done');
    return true;
  }

  return { refreshSession, turnEnded, partApplied, selectSession };
}
