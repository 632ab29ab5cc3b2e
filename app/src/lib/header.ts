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
