// What the dashboard's header reports: the connection, the running operation's hint, and whether a
// new task may start now.

/** Labels of the operations during which no new task may start (the agent is being reached). */
const BLOCKING_LABELS = ['status.connecting', 'status.starting_engine', 'status.disconnecting'];

export interface NewTaskState {
  demoMode: boolean;
  hasClient: boolean;
  busy: boolean;
  busyLabel: string | null;
}

/**
 * A new task is refused without a client (outside demo mode) and while the engine is being
 * reached; a running turn does not block it; any other operation does while it runs.
 */
export function newTaskDisabled(s: NewTaskState): boolean {
  if (!s.demoMode && !s.hasClient) return true;
  if (s.busy && s.busyLabel === 'status.running') return false;
  if (s.busy && s.busyLabel !== null && BLOCKING_LABELS.includes(s.busyLabel)) return true;
  return s.busy;
}

/** The title of a New task or Run control that is off (undefined while it is on): the running
 *  operation, else that no agent is connected (the workspace's agent stopped, say), else busy. */
export function newTaskOffTitle(s: NewTaskState, hint: string | null, t: (key: string) => string): string | undefined {
  if (!newTaskDisabled(s)) return undefined;
  if (hint !== null) return hint;
  if (!s.demoMode && !s.hasClient) return t('status.disconnected');
  return 'Busy';
}

/** The running operation's text, or null when nothing runs or the operation has no label. */
export function busyHint(busy: boolean, busyLabel: string | null, t: (key: string) => string): string | null {
  return busy && busyLabel ? t(busyLabel) : null;
}

/** "Disconnected", or "Connected · <version>" with " · Live" while the event stream is live. */
export function headerStatus(
  connection: { hasClient: boolean; version: string | null; live: boolean },
  t: (key: string) => string,
): string {
  if (!connection.hasClient || !connection.version) return t('status.disconnected');
  const text = `${t('status.connected')} · ${connection.version}`;
  return connection.live ? `${text} · ${t('status.live')}` : text;
}

/** Labels of the operations that are on their way to a connection. */
const CONNECTING_LABELS = ['status.connecting', 'status.connecting_workspace', 'status.starting_engine', 'status.restarting_engine'];

export interface CardInput {
  connected: boolean;
  /** The run mode chosen, or null before one is (at start-up, say). */
  mode: 'host' | 'client' | null;
  /** The type of the workspace the header names, when the page knows it. */
  activeType: string | null;
  /** The start-up sequence runs, or a workspace is being connected. */
  starting: boolean;
  busy: boolean;
  busyLabel: string | null;
}

/**
 * What the status card says: the mode (the chosen one, else the one the named workspace will
 * take; null when neither is known) and the state, which is "connecting" while the page is on
 * its way to a connection rather than "disconnected".
 */
export function connectionCard(c: CardInput): { mode: 'host' | 'client' | null; state: 'connected' | 'connecting' | 'disconnected' } {
  const mode = c.mode ?? (c.activeType === 'remote' ? 'client' : c.activeType === null ? null : 'host');
  if (c.connected) return { mode, state: 'connected' };
  const reaching = c.starting || (c.busy && c.busyLabel !== null && CONNECTING_LABELS.includes(c.busyLabel));
  return { mode, state: reaching ? 'connecting' : 'disconnected' };
}
