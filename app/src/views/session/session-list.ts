// The session list of the store and the records loaded whole: the list (kept sorted, reconciled
// by id), a session's messages with their parts, a rename, and the agent's slash commands of the
// selected session.
import { batch, createSignal } from 'solid-js';
import { reconcile } from 'solid-js/store';
import { velkaConfigGet as ipcConfigGet } from '../../ipc/ipc-api';
import { normalizeDirectoryPath } from '../../lib/helpers';
import type { MessageEntry, SessionRecord } from '../../lib/session-types';
import { compareIds, sortSessions } from './order';
import type { SessionContext } from './session-state';

export function createSessionList({ opts, state, setState }: SessionContext) {
  const configGet = opts.velkaConfigGet ?? ipcConfigGet;

  // Counts the list's changes: the bus subscriptions follow it and read the ids from the plain
  // list, not through the store, which made a proxy of every one of thousands of sessions.
  const [listChanges, setListChanges] = createSignal(0);
  // One row per session: a list that names an id twice (two records of one session) keeps the
  // one changed last. Given both, the keyed merge below would keep both, and every view of the
  // list would show the session twice under two titles.
  const setSessions = (list: SessionRecord[]) => {
    const seen = new Set<string>();
    const once = sortSessions(list).filter((s) => !seen.has(s.id) && seen.add(s.id));
    setState('sessions', reconcile(once, { key: 'id' }));
    setListChanges((n) => n + 1);
  };
  const upsertSession = (s: SessionRecord) => {
    const at = state.sessions.findIndex((x) => x.id === s.id);
    const next = at >= 0 ? state.sessions.map((x, i) => (i === at ? s : x)) : [...state.sessions, s];
    setSessions(next);
  };

  const storeMessages = (sessionId: string, list: MessageEntry[]) =>
    batch(() => {
      const infos = list.filter((m) => m?.info && m.info.id != null).map((m) => m.info);
      infos.sort((a, b) => compareIds(a.id, b.id));
      setState('messages', sessionId, reconcile(infos, { key: 'id' }));
      for (const m of list) {
        if (!m?.info || m.info.id == null) continue;
        const parts = (m.parts ?? []).filter((p) => p && p.id != null).sort((a, b) => compareIds(a.id, b.id));
        setState('parts', m.info.id, reconcile(parts, { key: 'id' }));
      }
    });

  // Lists can answer out of order on a busy machine: only the newest one asked for is kept, so
  // a list asked for before a session was created cannot drop it again.
  let listRuns = 0;
  async function loadSessions(directory: string | null | undefined) {
    const client = opts.client();
    if (!client) return;
    const run = ++listRuns;
    const list = (await client.session.list()) ?? [];
    if (run !== listRuns) return;
    const want = normalizeDirectoryPath(directory);
    const kept = list.length === 0 ? list : list.filter((s) => normalizeDirectoryPath(s.directory) === want);
    setSessions(kept);
  }

  async function loadAvailableCommands() {
    const id = opts.selectedSessionId();
    if (!id) {
      setState('availableCommands', []);
      return;
    }
    try {
      const value = await configGet(id, 'commands');
      const list = Array.isArray(value)
        ? value
            .filter((c) => c && typeof c.name === 'string')
            .map((c) => ({ name: c.name as string, description: typeof c.description === 'string' ? c.description : '' }))
        : [];
      setState('availableCommands', list);
    } catch (e) {
      console.warn('[Session] Failed to load available commands:', e);
      setState('availableCommands', []);
    }
  }

  async function renameSession(sessionId: string, name: string) {
    const client = opts.client();
    if (!client) return;
    const title = name.trim();
    if (title === '') throw new Error(opts.t('session.name_required'));
    const updated = await client.session.update({ sessionId, title });
    if (updated && typeof updated === 'object') upsertSession(updated);
  }

  return { listChanges, setSessions, upsertSession, storeMessages, loadSessions, loadAvailableCommands, renameSession };
}

export type SessionList = ReturnType<typeof createSessionList>;
