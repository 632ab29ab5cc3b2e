// The command map: every command of the program the page may call, with the thread it runs on,
// its argument keys in the order the program reads them, and the types of its arguments and
// its answer. `invoke` (./bridge.ts) takes its types from here. The program's build writes its
// own rows as JSON (build folder, commands.json) and tests/commands-map.test.ts compares the two,
// so a command added, renamed or given another argument on one side fails until the other follows.
import type {
  CommandOutputResult,
  ConfigFileContent,
  ConfigScope,
  EngineStatus,
  EngineWorkspaceStartRequest,
  KestrovaConfig,
  LogFileEntry,
  PromptFileInput,
  QuestionAnswerInput,
  WorkspaceRegistryAnswer,
  WorkspaceTemplate,
} from './types';

/** `ui`: runs at once on the program's command thread; `task`: runs as a task. */
export type Thread = 'ui' | 'task';

declare const types: unique symbol;
/** One row of the map. The argument and answer types exist for the compiler only. */
export interface Row<A, R> {
  readonly thread: Thread;
  readonly args: readonly string[];
  readonly [types]?: { args: A; answer: R };
}

// The keys listed must be keys of the argument type, so a renamed key fails to compile here.
function row<A extends object = Record<never, never>, R = null>(
  thread: Thread,
  args: readonly (keyof A & string)[] = [],
): Row<A, R> {
  return { thread, args };
}

type Opt<T> = T | null;

export const COMMAND_MAP = {
  // ---- logs ----
  log_list_files: row<Record<never, never>, LogFileEntry[]>('ui'),
  log_read_file: row<{ request: { filename: string; offset: Opt<number>; limit: Opt<number> } }, string>('ui', [
    'request',
  ]),
  log_clear: row('ui'),
  log_write_frontend: row<{ request: { level: string; message: string; context?: unknown } }>('task', ['request']),
  log_get_path: row<Record<never, never>, string>('ui'),

  // ---- engine and sign-in ----
  engine_workspace_start: row<{ request: EngineWorkspaceStartRequest }, EngineStatus>('task', ['request']),
  engine_workspace_stop: row<{ workspaceId: string }>('task', ['workspaceId']),
  engine_workspace_info: row<{ workspaceId: string }, EngineStatus | null>('task', ['workspaceId']),
  engine_workspace_list_all: row<Record<never, never>, EngineStatus[]>('task'),
  engine_doctor: row<{ preferSidecar: boolean }, unknown>('task', ['preferSidecar']),
  engine_install: row<Record<never, never>, CommandOutputResult>('ui'),
  auth_is_authorized: row<Record<never, never>, { authenticated: boolean }>('task'),

  // ---- sessions, agent settings and the calendar ----
  velka_connect: row<{ input: { url: Opt<string>; directory: Opt<string>; sessionId: Opt<string> } }, unknown>('task', [
    'input',
  ]),
  velka_disconnect: row('task'),
  velka_prompt: row<{ sessionId: Opt<string>; text: string; files: Opt<PromptFileInput[]> }, unknown>('task', [
    'sessionId',
    'text',
    'files',
  ]),
  velka_interrupt: row<{ sessionId: string }, unknown>('task', ['sessionId']),
  velka_permission_respond: row<{ requestId: string; optionId: string; sessionId?: Opt<string> }, unknown>('task', [
    'requestId',
    'optionId',
    'sessionId',
  ]),
  velka_question_respond: row<{ sessionId: string; questionId: string; answers: QuestionAnswerInput[] }, unknown>(
    'task',
    ['sessionId', 'questionId', 'answers'],
  ),
  velka_permission_list: row<Record<never, never>, unknown[]>('task'),
  velka_config_get: row<{ sessionId: string; key: string }, unknown>('task', ['sessionId', 'key']),
  velka_workspace_config_get: row<{ workspaceId: string; key: string }, unknown>('task', ['workspaceId', 'key']),
  velka_config_set: row<{ input: { sessionId: string; key: string; value: unknown } }, unknown>('task', ['input']),
  velka_session_list: row<Record<never, never>, unknown[]>('task'),
  velka_store_save_state: row<Record<never, never>, { error: string | null; folder: string }>('task'),
  velka_session_get: row<{ sessionId: string }, unknown>('task', ['sessionId']),
  velka_session_create: row<
    { input: { directory: string; title: Opt<string>; baseUrl: Opt<string> } },
    { id: string; [key: string]: unknown }
  >('task', ['input']),
  velka_session_update: row<{ sessionId: string; title: Opt<string> }, unknown>('task', ['sessionId', 'title']),
  velka_session_messages: row<{ sessionId: string }, unknown[]>('task', ['sessionId']),
  velka_session_todo: row<{ sessionId: string }, unknown[]>('task', ['sessionId']),
  calendar_query_events: row<
    { startTimestamp: number; endTimestamp: number; workspacePaths: Opt<string[]> },
    unknown[]
  >('task', ['startTimestamp', 'endTimestamp', 'workspacePaths']),

  // ---- workspaces and templates ----
  workspace_bootstrap: row<Record<never, never>, WorkspaceRegistryAnswer>('ui'),
  workspace_set_active: row<{ workspaceId: string }, unknown>('ui', ['workspaceId']),
  workspace_create: row<{ folderPath: string; name: string; preset: string }, WorkspaceRegistryAnswer>('ui', [
    'folderPath',
    'name',
    'preset',
  ]),
  workspace_create_remote: row<
    { baseUrl: string; directory: Opt<string>; displayName: Opt<string> },
    WorkspaceRegistryAnswer
  >('ui', ['baseUrl', 'directory', 'displayName']),
  workspace_update_remote: row<
    { workspaceId: string; baseUrl: Opt<string>; directory: Opt<string>; displayName: Opt<string> },
    WorkspaceRegistryAnswer
  >('ui', ['workspaceId', 'baseUrl', 'directory', 'displayName']),
  workspace_forget: row<{ workspaceId: string }, WorkspaceRegistryAnswer>('ui', ['workspaceId']),
  workspace_add_authorized_root: row<{ workspacePath: string; folderPath: string }, CommandOutputResult>('ui', [
    'workspacePath',
    'folderPath',
  ]),
  workspace_template_list: row<{ workspacePath: string }, WorkspaceTemplate[]>('ui', ['workspacePath']),
  workspace_template_write: row<{ workspacePath: string; template: WorkspaceTemplate }, unknown>('ui', [
    'workspacePath',
    'template',
  ]),
  workspace_template_delete: row<{ workspacePath: string; templateId: string }, unknown>('ui', [
    'workspacePath',
    'templateId',
  ]),
  global_template_list: row<Record<never, never>, WorkspaceTemplate[]>('ui'),
  global_template_write: row<{ template: WorkspaceTemplate }, unknown>('ui', ['template']),
  global_template_delete: row<{ templateId: string }, unknown>('ui', ['templateId']),
  workspace_kestrova_read: row<{ workspacePath: string }, unknown>('ui', ['workspacePath']),
  workspace_kestrova_write: row<{ workspacePath: string; config: unknown }, unknown>('ui', ['workspacePath', 'config']),

  // ---- scheduler ----
  scheduler_create: row<{ input: unknown }, unknown>('task', ['input']),
  scheduler_list: row<Record<never, never>, unknown[]>('task'),
  scheduler_get: row<{ taskId: string }, unknown>('task', ['taskId']),
  scheduler_update: row<{ taskId: string; updates: unknown }, unknown>('task', ['taskId', 'updates']),
  scheduler_delete: row<{ taskId: string }, unknown>('task', ['taskId']),
  scheduler_mark_read: row<{ taskId: string }, unknown>('task', ['taskId']),
  scheduler_manual_trigger: row<{ taskId: string }, unknown>('task', ['taskId']),
  scheduler_list_instances: row<{ taskId: Opt<string> }, unknown[]>('task', ['taskId']),
  scheduler_get_instance: row<{ instanceId: string }, unknown>('task', ['instanceId']),
  scheduler_stop_instance: row<{ instanceId: string }, unknown>('task', ['instanceId']),

  // ---- skills, agent configuration, maintenance and profile ----
  install_market_skill: row<{ input: { projectDir: string; skillName: string; downloadUrl: string } }, CommandOutputResult>(
    'task',
    ['input'],
  ),
  fetch_market_skills: row<Record<never, never>, unknown>('task'),
  list_local_skills: row<{ projectDir: string }, unknown[]>('ui', ['projectDir']),
  import_skill: row<{ projectDir: string; sourceDir: string; overwrite: boolean }, CommandOutputResult>('ui', [
    'projectDir',
    'sourceDir',
    'overwrite',
  ]),
  install_skill_template: row<
    { projectDir: string; name: string; content: string; overwrite: boolean },
    CommandOutputResult
  >('ui', ['projectDir', 'name', 'content', 'overwrite']),
  uninstall_skill: row<{ projectDir: string; name: string }, CommandOutputResult>('ui', ['projectDir', 'name']),
  opkg_install: row<{ projectDir: string; package: string }, CommandOutputResult>('ui', ['projectDir', 'package']),
  read_kestrova_config: row<{ scope: ConfigScope; projectDir: string }, ConfigFileContent<KestrovaConfig>>('ui', [
    'scope',
    'projectDir',
  ]),
  write_kestrova_config: row<{ scope: ConfigScope; projectDir: string; content: KestrovaConfig }, CommandOutputResult>(
    'ui',
    ['scope', 'projectDir', 'content'],
  ),
  updater_environment: row<Record<never, never>, unknown>('ui'),
  reset_kestrova_state: row<{ mode: 'onboarding' | 'all' }, unknown>('ui', ['mode']),
  reset_dovuduvo_cache: row<Record<never, never>, unknown>('ui'),
  velka_mcp_auth: row<{ projectDir: string; serverName: string }, CommandOutputResult>('ui', ['projectDir', 'serverName']),
  get_user_profile: row<Record<never, never>, unknown>('task'),
} as const;

export type CommandMap = typeof COMMAND_MAP;
export type CommandName = keyof CommandMap;
export type CommandArgs<N extends CommandName> = CommandMap[N] extends Row<infer A, unknown> ? A : never;
export type CommandAnswer<N extends CommandName> = CommandMap[N] extends Row<object, infer R> ? R : never;

/** The framework's own commands ("plugin:<plugin>|<command>"): not in the program's rows. */
export type PluginCommandName = `plugin:${string}|${string}`;
export type InvokeName = CommandName | PluginCommandName;

export const COMMAND_NAMES = Object.keys(COMMAND_MAP) as CommandName[];

const known = new Set<string>(COMMAND_NAMES);

export function isCommandName(name: string): name is CommandName {
  return known.has(name);
}

export function isInvokeName(name: string): name is InvokeName {
  return known.has(name) || /^plugin:[a-z0-9_-]+\|[a-z0-9_]+$/.test(name);
}
