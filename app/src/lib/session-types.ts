// The session records as the program answers them.

/** A JSON object of the agent's own, whose fields are checked where they are read. */
export type AgentObject = { readonly [key: string]: unknown };

/** An agent's field when it is a text, else undefined. */
export const textOf = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

/** An agent's field when it is a JSON object, else undefined. */
export const objectOf = (value: unknown): AgentObject | undefined =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as AgentObject) : undefined;
export interface SessionRecord {
  id: string;
  title?: string | null;
  slug?: string | null;
  directory?: string | null;
  createdAt?: number | null;
  updatedAt?: number | null;
  status?: string | null;
  modelId?: string | null;
  modeId?: string | null;
  [key: string]: unknown;
}

export interface MessageRecord {
  id: string;
  sessionId: string;
  role: string;
  createdAt?: number;
  modelId?: string | null;
  modelID?: string | null;
  [key: string]: unknown;
}

export interface PartRecord {
  id: string;
  messageId: string;
  sessionId: string;
  type: string;
  text?: string | null;
  // The agent's own JSON for the part's kind, read field by field where it is shown.
  state?: AgentObject;
  payload?: AgentObject;
  tool?: string;
  args?: AgentObject;
  reason?: string;
  agentId?: string | null;
  agent_id?: string | null;
  subAgentId?: string | null;
  taskId?: string | null;
  task_id?: string | null;
  agent_info?: { task_id?: string } | null;
  updatedAt?: number;
  [key: string]: unknown;
}

export interface MessageEntry {
  info: MessageRecord;
  parts: PartRecord[];
}

export interface TodoItem {
  id: string;
  content: string;
  status: string;
  priority: string;
}

export type SessionStatus = 'idle' | 'running' | 'retry';
