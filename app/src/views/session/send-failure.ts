// Why a prompt was not sent, read from the program's refusal: its texts name the session by its
// internal id ("Session sess-4-5 not connected", with the reason a new start of the agent failed
// after a colon), which says nothing to a user. The session view words them in the interface
// language and offers what the user can do.

export type SendFailure =
  /** The session's agent has gone (ended, or could not be started again: `cause`). */
  | { kind: 'agent-stopped'; cause: string | null }
  | { kind: 'other'; text: string };

const NOT_CONNECTED = /^Session \S+ not connected(?::\s*([\s\S]*))?$/;

// The program's refusal of a session of a local workspace whose agent is not running (stopped,
// or never started): it tries no other agent in its place.
const NOT_RUNNING = /(^|: )The agent of this workspace is not running$/;

/** Whether a refusal says that the local workspace's agent is not running. */
export function agentNotRunning(text: string): boolean {
  return NOT_RUNNING.test(text.trim());
}

export function sendFailureOf(text: string): SendFailure {
  const m = NOT_CONNECTED.exec(text.trim());
  if (!m) return { kind: 'other', text };
  const cause = (m[1] ?? '').trim();
  return { kind: 'agent-stopped', cause: cause === '' || agentNotRunning(cause) ? null : cause };
}

// Nothing answered at the agent's address (the program's text names the server, also one that
// took the connection and said nothing in time, or is the client's own "connection error: ..."):
// its process has stopped, or the server is down.
const UNREACHABLE = /(^|: )connection error: |^Cannot reach the agent server at /;

/** A new task whose session could not be made because the workspace's agent cannot be reached:
 *  what happened, in the interface language (a local agent can be started again; a remote
 *  server only tried again); any other failure as it is. */
export function newTaskFailure(e: unknown, remote: boolean, t: (key: string) => string): unknown {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : null;
  if (text === null || !(UNREACHABLE.test(text) || agentNotRunning(text))) return e;
  return new Error(t(remote ? 'session.server_unreachable_new_task' : 'session.agent_stopped_new_task'));
}
