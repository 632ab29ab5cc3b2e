// The session area, created once under the root and handed down by context: the event bus fed
// by the program's four session events (one reactive batch per animation frame), the session
// store, the session actions and the client of the connected workspace.
import { createSignal, onCleanup, type JSX } from 'solid-js';
import { setOnEventsResumed } from '../ipc/bridge';
import { useEvent } from '../lib/events';
import { useI18n } from '../lib/i18n/context';
import { storeContext } from '../lib/store';
import { logger } from '../logs/logger';
import { useAppState } from './app-state';
import { createSessionActions, type ActiveWorkspace, type SessionActionDeps } from '../views/session/actions';
import { createClient, type ClientFacade } from '../lib/client';
import { agentChangeOf, agentStateOf, connectActiveWorkspace, localWorkspaceId, type AgentChange } from '../views/session/connection';
import { engineWorkspaceInfo } from '../ipc/ipc-api';
import { messageOf } from '../lib/errors';
import { createEventBus, type EventBus } from '../views/session/event-bus';
import { EventQueue, SESSION_EVENT_NAMES, type SessionEvent } from '../views/session/event-queue';
import { createSessionStore, type SessionModelState } from '../views/session/store';

export interface GlobalSDK {
  url: string;
  client: ClientFacade;
  event: EventBus<SessionEvent>;
}

export function createSessionArea(defaultModel?: SessionActionDeps['defaultModel']) {
  const app = useAppState();
  const { t } = useI18n();
  const bus = createEventBus<SessionEvent>();
  const queue = new EventQueue(bus);
  for (const name of SESSION_EVENT_NAMES) {
    useEvent(name, (payload) => {
      if (name === 'session:status') logger.trace('session:status', payload);
      queue.ingest(payload);
    });
  }
  onCleanup(() => queue.flush());

  const [client, setClient] = createSignal<ClientFacade | null>(null);
  const [baseUrl, setBaseUrl] = createSignal<string | null>(null);
  const [workspace, setWorkspace] = createSignal<ActiveWorkspace | null>(null);
  const [selectedSessionId, setSelectedSessionId] = createSignal<string | null>(null);
  const [modelState, setModelState] = createSignal<SessionModelState>({ overrides: {}, resolved: {} });
  const [connecting, setConnecting] = createSignal(false);
  // Set when the user disconnected: nothing connects again until a workspace is connected.
  let dropped = false;

  const store = createSessionStore({
    client,
    selectedSessionId,
    setSelectedSessionId,
    sessionModelState: modelState,
    setSessionModelState: (fn) => setModelState(fn),
    developerMode: app.developerMode,
    setError: app.setError,
    t,
    setSseConnected: (on) => app.setConnection('live', on),
    baseUrl,
    localWorkspaceId: () => localWorkspaceId(workspace()),
    onAgentNotRunning: () => agentChanged({ kind: 'ended', reason: '' }),
    bus,
    beforeRefresh: () => queue.flush(),
  });

  const actions = createSessionActions({
    client,
    store,
    selectedSessionId,
    workspace,
    onAgentNotRunning: () => agentChanged({ kind: 'ended', reason: '' }),
    setView: (v) => app.setView(v),
    modelState,
    setModelState: (fn) => setModelState(fn),
    t,
    setError: app.setError,
    defaultModel,
  });

  /** Connects a workspace whose engine runs at baseUrl, and loads its sessions. */
  async function useWorkspace(ws: ActiveWorkspace, url: string) {
    dropped = false;
    setWorkspace(ws);
    setBaseUrl(url);
    setClient(createClient(url, localWorkspaceId(ws)));
    app.setConnection('version', 'velka');
    await store.loadSessions(ws.folder);
    await store.refreshPendingPermissions().catch(() => undefined);
    void actions.refreshAvailableModels();
  }

  /** The connection was dropped (the engine stopped): no client, so no new task, until the next
   *  workspace is connected. */
  function dropWorkspace() {
    dropped = true;
    setClient(null);
    setBaseUrl(null);
    setWorkspace(null);
  }

  /** Connects the active workspace when nothing is connected yet (and the user did not
   *  disconnect it). */
  async function ensureConnected(): Promise<boolean> {
    if (client()) return true;
    if (connecting() || dropped) return false;
    setConnecting(true);
    try {
      const c = await connectActiveWorkspace();
      await useWorkspace(c.workspace, c.baseUrl);
      return true;
    } catch (e) {
      app.setError(messageOf(e));
      return false;
    } finally {
      setConnecting(false);
    }
  }

  // The workspace's agent ended (the program saw its process end): the connection is reported
  // lost until the agent serves again, which the next prompt, new task or session opened brings
  // about.
  let agentLost = false;
  function agentChanged(change: AgentChange | null) {
    if (!change || !client()) return;
    if (change.kind === 'ended') {
      if (agentLost) return;
      agentLost = true;
      logger.warn('[SessionArea] The workspace agent ended', { reason: change.reason });
      app.setConnection('version', null);
      app.setConnection('live', false);
    } else if (agentLost) {
      agentLost = false;
      logger.info('[SessionArea] The workspace agent serves again');
      app.setConnection('version', 'velka');
    }
  }
  // eslint-disable-next-line solid/reactivity -- an event listener: it reads the workspace as each event comes
  bus.listen(({ details }) => agentChanged(agentChangeOf(details, workspace()?.folder)));

  // The program closes an event stream that falls too far behind, and the page opens it again:
  // the events in between are lost. A reader in a session stays there, and the agent's state,
  // the session's list, permissions and open session are loaded afresh; anywhere else the page
  // loads itself again.
  // eslint-disable-next-line solid/reactivity -- a listener of the event stream's reopening, not a tracked scope
  setOnEventsResumed(() => {
    const id = selectedSessionId();
    if (app.view() !== 'session' || !id || !client()) {
      window.location.reload();
      return;
    }
    logger.warn('Event stream resumed: reloading the session', { sessionId: id });
    void (async () => {
      try {
        const ws = workspace();
        if (ws) agentChanged(agentStateOf(await engineWorkspaceInfo(ws.id)));
        await store.loadSessions(ws?.folder);
        await store.refreshPendingPermissions();
        if (selectedSessionId() === id) await store.refreshSession(id);
      } catch (e) {
        app.setError(messageOf(e));
      }
    })();
  });
  onCleanup(() => setOnEventsResumed(() => window.location.reload()));

  const sdk: GlobalSDK = { url: '', client: createClient(), event: bus };

  return {
    sdk,
    bus,
    queue,
    client,
    baseUrl,
    workspace,
    selectedSessionId,
    setSelectedSessionId,
    modelState,
    setModelState,
    store,
    actions,
    connecting,
    useWorkspace,
    dropWorkspace,
    ensureConnected,
  };
}

export type SessionArea = ReturnType<typeof createSessionArea>;
export const [SessionAreaProvider, useSessionArea] = storeContext<SessionArea>('Session area');

export function SessionArea(props: { defaultModel?: SessionActionDeps['defaultModel']; children: JSX.Element }) {
  return <SessionAreaProvider value={createSessionArea(props.defaultModel)}>{props.children}</SessionAreaProvider>;
}

export function useGlobalSDK(): GlobalSDK {
  try {
    return useSessionArea().sdk;
  } catch {
    throw new Error('Global SDK context is missing');
  }
}
