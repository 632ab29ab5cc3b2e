// Records the page exchanges with the program. The answers are written as the program writes
// them, every key (the command map holds their keys to the program's, tests/commands-map.test.ts);
// they are object types, not interfaces, so that a view may read them as its own looser records.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type CommandOutputResult = {
  ok: boolean;
  status: number;
  stdout: string;
  stderr: string;
};

export interface WorkspaceInfo {
  id: string;
  name?: string;
  path?: string;
  workspaceType?: string;
  baseUrl?: string | null;
  directory?: string | null;
  displayName?: string | null;
  [key: string]: unknown;
}

export type WorkspaceRegistryAnswer = {
  activeId: string;
  workspaces: WorkspaceInfo[];
};

export type WorkspaceTemplate = {
  id: string;
  title: string;
  description: string;
  prompt: string;
  createdAt: number;
};

export type EngineStatus = {
  running: boolean;
  workspaceId: string;
  host: string;
  port: number;
  pid: number | null;
  sessionCount: number;
  mode: string;
};

export type EngineDoctorReport = {
  found: boolean;
  inPath: boolean;
  resolvedPath: string | null;
  version: string | null;
  supportsServe: boolean;
  notes: string[];
  serveHelpStatus: number | null;
  serveHelpStdout: string | null;
  serveHelpStderr: string | null;
};

export type AuthAnswer = { authenticated: boolean };

export interface EngineWorkspaceStartRequest {
  workspaceId: string;
  workspacePath: string;
  mode?: string;
  baseUrl?: string | null;
}

export interface PromptFileInput {
  [key: string]: unknown;
}

export interface QuestionAnswerInput {
  [key: string]: unknown;
}

export type LogFileEntry = {
  name: string;
  size: number;
  modified: number;
};

export interface KestrovaPlugin {
  name: string;
  enabled?: boolean;
  commands?: unknown[];
  hooks?: Record<string, unknown>;
  agents?: unknown[];
  [key: string]: unknown;
}

export interface NameValue {
  name: string;
  value: string;
}

export interface KestrovaMcpServer {
  name: string;
  command: string;
  args?: string[];
  env?: NameValue[];
  enabled?: boolean;
  [key: string]: unknown;
}

export interface KestrovaConfig {
  version?: number;
  providers?: Record<string, unknown>;
  plugins?: KestrovaPlugin[];
  mcpServers?: KestrovaMcpServer[];
  commands?: unknown[];
  hooks?: Record<string, unknown>;
  agents?: unknown[];
  [key: string]: unknown;
}

export type ConfigFileContent<T> = {
  path: string;
  exists: boolean;
  content: T | null;
};

export type ConfigScope = 'project' | 'global';

// ---- sessions ----

export type VelkaConnectResult = {
  connected: boolean;
  sessionId: string | null;
  directory: string | null;
};

export type SessionRecord = {
  id: string;
  title: string | null;
  directory: string;
  createdAt: number;
  updatedAt: number;
  status: string;
  modelId: string | null;
  modeId: string | null;
  /** The agent server the session lives on, when the user named it (a remote workspace's). */
  baseUrl?: string;
  /** The id the agent knows the session by, when the session is kept under another. */
  agentSessionId?: string;
};

export type MessageRecord = {
  id: string;
  sessionId: string;
  role: string;
  createdAt: number;
  completedAt: number | null;
  parentId: string | null;
  modelId: string | null;
  providerId: string | null;
  mode: string | null;
  agent: string | null;
  path: { cwd: string; root: string } | null;
  cost: number | null;
  tokens: {
    input: number;
    output: number;
    reasoning: number;
    cache: { read: number; write: number } | null;
  } | null;
  metadata: Json;
};

/** agentId, subAgentId and taskId are left out when the part has none. */
export type PartRecord = {
  id: string;
  messageId: string;
  sessionId: string;
  type: string;
  text: string | null;
  // A tool part's state and a part's payload are the agent's own values.
  state: Json;
  payload: Json;
  updatedAt: number;
  agentId?: string;
  subAgentId?: string;
  taskId?: string;
};

export type MessageWithParts = {
  info: MessageRecord;
  parts: PartRecord[];
};

export type PermissionRecord = {
  id: string;
  sessionId: string;
  tool: string | null;
  title: string | null;
  options: {
    optionId: string;
    label: string | null;
    description: string | null;
    metadata: { [key: string]: Json } | null;
  }[];
  status: string;
  createdAt: number;
  metadata: Json;
};

export type SaveState = { error: string | null; folder: string };

/** What the program set aside of a damaged session journal at start (no files: nothing). */
export type SetAsideHistory = {
  files: string[];
  folder: string;
  /** `lost`: the program has no record of the session (its start was lost with the damage). */
  sessions: { id: string; title: string | null; lost: boolean }[];
  since: number | null;
};

export type CalendarEvent = {
  id: number;
  eventId: string;
  sessionId: string;
  workspacePath: string;
  workspaceName: string | null;
  eventType: string;
  status: string;
  timestamp: number;
  taskId: string | null;
  instanceId: string | null;
  triggerType: string | null;
  taskName: string | null;
  sessionTitle: string | null;
  startedAt: number | null;
  completedAt: number | null;
  duration: number | null;
};

// ---- workspaces ----

export type UserProfile = {
  userId: string;
  userName: string;
  email: string;
  avatar: string;
  methodId: string;
};

/** The workspace's settings file; userProfile is left out when there is none. */
export type WorkspaceSettingsFile = {
  version: number;
  workspace: { name: string | null; createdAt: number | null; preset: string | null } | null;
  authorizedRoots: string[];
  userProfile?: UserProfile;
};

// ---- scheduler ----

/** Keys without a value are left out. */
export type ScheduledTask = {
  id: string;
  name: string;
  workspaceId: string;
  workspacePath: string;
  workspaceName: string;
  userPrompt: string;
  frequency: string;
  timeHour: number;
  timeMinute: number;
  weekdays?: number[];
  dayOfMonth?: number;
  cronExpression: string;
  status: string;
  executionStatus: string;
  createdAt: number;
  lastRunAt?: number;
  nextRunAt?: number;
  latestSessionId?: string;
  runCount: number;
  failCount: number;
  retryEnabled: boolean;
  retryCount: number;
  currentRetryCount: number;
  read: boolean;
};

/** Keys without a value are left out. */
export type TaskInstance = {
  id: string;
  taskId: string;
  instanceName: string;
  configSnapshot: {
    name: string;
    workspaceId: string;
    workspacePath: string;
    workspaceName: string;
    userPrompt: string;
    cronExpression: string;
  };
  status: string;
  sessionId?: string;
  startedAt: number;
  completedAt?: number;
  errorMessage?: string;
  retryNumber: number;
  triggerType: string;
};

// ---- skills and maintenance ----

export type LocalSkill = { name: string; path: string; description: string | null };

export type UpdaterEnvironment = {
  supported: boolean;
  reason: string | null;
  executablePath: string | null;
  appBundlePath: string | null;
};

export type CacheReset = { removed: string[]; missing: string[]; errors: string[] };
