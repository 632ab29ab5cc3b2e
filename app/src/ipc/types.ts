// Records the page exchanges with the program, as far as the page reads them.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface CommandOutputResult {
  ok: boolean;
  status: number;
  stdout: string;
  stderr: string;
}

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

export interface WorkspaceRegistryAnswer {
  activeId: string;
  workspaces: WorkspaceInfo[];
}

export interface WorkspaceTemplate {
  id: string;
  title: string;
  description: string;
  prompt: string;
  createdAt: number;
  scope?: string;
  [key: string]: unknown;
}

export interface EngineStatus {
  host?: string;
  port?: number;
  running?: boolean;
  [key: string]: unknown;
}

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

export interface LogFileEntry {
  name: string;
  size: number;
  modified: number;
}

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

export interface ConfigFileContent<T> {
  path: string;
  exists: boolean;
  content: T | null;
}

export type ConfigScope = 'project' | 'global';
