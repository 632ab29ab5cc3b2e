// The agent's events applied to the store: sessions listed, changed and removed, run statuses,
// messages and their parts (a streamed text by its delta), todo lists and permission requests;
// one bus subscription per listed session, rebuilt whenever the list changes.
import { batch, createComputed, createRoot } from 'solid-js';
import { reconcile, unwrap } from 'solid-js/store';
import type { MessageRecord, PartRecord, SessionRecord } from '../../lib/session-types';
import type { SessionEvent } from './event-queue';
import { upsertById } from './order';
import type { Permissions } from './permissions';
import type { SessionList } from './session-list';
import {
  jsonField,
  MAX_EVENTS,
  normalizeSessionStatus,
  placeholderMessage,
  userModelOf,
  withResolvedModel,
  type SessionContext,
} from './session-state';

export function createEventApplier(
  { opts, state, setState, now }: SessionContext,
  { listChanges, setSessions, upsertSession }: SessionList,
  { refreshPendingPermissions }: Permissions,
  turnEnded: (sessionId: string) => void,
  partApplied: (sessionId: string) => void,
) {
  function applyEvent(event: SessionEvent) {
    const type = event?.type;
    // The agent's JSON as it came: each field is checked before it is used.
    const props: Record<string, unknown> = event?.properties ?? {};
    if (type === 'server.connected') opts.setSseConnected?.(true);
    if (opts.developerMode?.()) {
      setState('events', (prev) => [{ type, properties: event.properties }, ...prev].slice(0, MAX_EVENTS));
    }
    if ((type === 'session.updated' || type === 'session.created') && props.info && typeof props.info === 'object') {
      upsertSession(props.info as SessionRecord);
    }
    const deleted = jsonField(props.info, 'id');
    if (type === 'session.deleted' && deleted != null) {
      setSessions(state.sessions.filter((s) => s.id !== deleted));
    }
    if (type === 'session.status' && typeof event.sessionId === 'string') {
      const status = normalizeSessionStatus(event.status);
      setState('sessionStatus', event.sessionId, status);
      if (status === 'idle') turnEnded(event.sessionId);
    }
    if (type === 'session.idle' && typeof props.sessionId === 'string') {
      setState('sessionStatus', props.sessionId, 'idle');
      turnEnded(props.sessionId);
    }
    if (type === 'message.updated' && props.info && typeof props.info === 'object') {
      const info = props.info as MessageRecord;
      const model = userModelOf(info);
      if (model && opts.setSessionModelState) {
        opts.setSessionModelState((prev) => withResolvedModel(prev, info.sessionId, model));
      }
      setState('messages', info.sessionId, (list) => upsertById(list ?? [], info));
    }
    const { sessionId, messageId, partID } = props;
    if (type === 'message.removed' && typeof sessionId === 'string' && typeof messageId === 'string') {
      batch(() => {
        setState('messages', sessionId, (list) => (list ?? []).filter((m) => m.id !== messageId));
        setState('parts', messageId, []);
      });
    }
    if (type === 'message.part.updated' && props.part && typeof props.part === 'object') {
      applyPart(props.part as PartRecord, typeof props.delta === 'string' ? props.delta : undefined);
    }
    if (type === 'message.part.removed' && typeof messageId === 'string' && partID != null) {
      setState('parts', messageId, (list) => (list ?? []).filter((p) => p.id !== partID));
    }
    if (type === 'todo.updated' && typeof event.sessionId === 'string' && Array.isArray(props.todos)) {
      setState('todos', event.sessionId, props.todos);
    }
    if (type === 'permission.asked' || type === 'permission.replied') {
      refreshPendingPermissions().catch(() => undefined);
    }
  }

  function applyPart(part: PartRecord, delta: string | undefined) {
    const S = part.sessionId;
    const M = part.messageId;
    partApplied(S);
    batch(() => {
      const list = state.messages[S];
      if (!list || !list.some((m) => m.id === M)) {
        setState('messages', S, (l) => upsertById(l ?? [], placeholderMessage(part, now())));
      }
      const parts = state.parts[M];
      if (delta !== undefined && part.type === 'text' && parts) {
        const at = parts.findIndex((p) => p.id === part.id);
        if (at >= 0 && typeof parts[at].text === 'string') {
          setState('parts', M, at, 'text', (t) => (t as string) + delta);
          return;
        }
      }
      const at = parts ? parts.findIndex((p) => p.id === part.id) : -1;
      if (at >= 0) setState('parts', M, at, reconcile(part));
      else setState('parts', M, (l) => upsertById(l ?? [], part));
    });
  }

  // One bus subscription per listed session; rebuilt whenever the list changes.
  let unsubscribe: (() => void)[] = [];
  const disposeSubscriptions = () => {
    for (const off of unsubscribe) off();
    unsubscribe = [];
  };
  if (opts.bus) {
    const bus = opts.bus;
    createRoot((dispose) => {
      createComputed(() => {
        listChanges();
        const ids = unwrap(state.sessions).map((s) => s.id);
        disposeSubscriptions();
        unsubscribe = ids.map((id) => bus.on(id, applyEvent));
      });
      return dispose;
    });
  }

  return { applyEvent, dispose: disposeSubscriptions };
}
