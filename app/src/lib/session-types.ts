// The session records as the program answers them.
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
  /* eslint-disable @typescript-eslint/no-explicit-any -- parts.ts and part-view.tsx read these
     free-form fields without narrowing; `unknown` here needs a check at each of their reads */
  state?: any;
  payload?: any;
  tool?: string;
  args?: any;
  /* eslint-enable @typescript-eslint/no-explicit-any */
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
