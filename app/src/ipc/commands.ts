// The command map: every command of the program the page may call, with the thread it runs on,
// its argument keys in the order the program reads them, the keys of its answer when that is a
// record (or a list of records, or a record or null), and the types of its arguments and its
// answer. `invoke` (./bridge.ts) takes its types from here. The program's build writes its own
// rows as JSON (build folder, commands.json) and tests/commands-map.test.ts compares the two, so a
// command added, renamed or given another argument or answer key on one side fails until the
// other follows.
import type {
  AuthAnswer,
  CacheReset,
  CalendarEvent,
  CommandOutputResult,
  ConfigFileContent,
  ConfigScope,
  EngineDoctorReport,
  EngineStatus,
  EngineWorkspaceStartRequest,
  KestrovaConfig,
  LocalSkill,
  LogFileEntry,
  MessageWithParts,
  PermissionRecord,
  PromptFileInput,
  QuestionAnswerInput,
  SaveState,
  SetAsideHistory,
  ScheduledTask,
  SessionRecord,
  TaskInstance,
  UpdaterEnvironment,
  UserProfile,
  VelkaConnectResult,
  WorkspaceRegistryAnswer,
  WorkspaceSettingsFile,
  WorkspaceTemplate,
} from './types';

/** `ui`: runs at once on the program's command thread; `task`: runs as a task. */
export type Thread = 'ui' | 'task';

declare const types: unique symbol;
/** One row of the map. The argument and answer types exist for the compiler only. */
export interface Row<A, R> {
  readonly thread: Thread;
  readonly args: readonly string[];
  /** The answer's keys in the order the program writes them; null for an answer that is no record. */
  readonly answer: readonly string[] | null;
  readonly [types]?: { args: A; answer: R };
}

/** The record an answer is made of: the answer itself, or each item of a list, without null. */
type AnswerRecord<R> = Exclude<R extends readonly (infer I)[] ? I : R, null>;
/** Every key of T among K; otherwise names the keys left out. */
type Covers<T, K extends readonly unknown[]> = [Exclude<keyof T, K[number]>] extends [never]
  ? unknown
  : { readonly keysLeftOut: Exclude<keyof T, K[number]> };

interface RowWithAnswer<A, R> extends Row<A, R> {
  /** The answer's keys: each a key of the answer's record, and all of them. */
  answers<K extends readonly (keyof AnswerRecord<R> & string)[]>(...keys: K & Covers<AnswerRecord<R>, K>): Row<A, R>;
}

// The keys listed must be keys of the argument type, so a renamed key fails to compile here.
function row<A extends object = Record<never, never>, R = null>(
  thread: Thread,
  args: readonly (keyof A & string)[] = [],
): RowWithAnswer<A, R> {
  return {
    thread,
    args,
    answer: null,
    answers: (...keys) => ({ thread, args, answer: keys }),
  };
}

type Opt<T> = T | null;

// The keys of the records several commands answer with, in written order.
const OUTPUT = ['ok', 'status', 'stdout', 'stderr'] as const;
const ENGINE_STATUS = ['running', 'workspaceId', 'host', 'port', 'pid', 'sessionCount', 'mode'] as const;
const CONNECTED = ['connected', 'sessionId', 'directory'] as const;
const SESSION = [
  'id',
  'title',
  'directory',
  'createdAt',
  'updatedAt',
  'status',
  'modelId',
  'modeId',
  'baseUrl',
  'agentSessionId',
] as const;
const REGISTRY = ['activeId', 'workspaces'] as const;
const TEMPLATE = ['id', 'title', 'description', 'prompt', 'createdAt'] as const;
const TASK = [
  'id',
  'name',
  'workspaceId',
  'workspacePath',
  'workspaceName',
  'userPrompt',
  'frequency',
  'timeHour',
  'timeMinute',
  'weekdays',
  'dayOfMonth',
  'cronExpression',
  'status',
  'executionStatus',
  'createdAt',
  'lastRunAt',
  'nextRunAt',
  'latestSessionId',
  'runCount',
  'failCount',
  'retryEnabled',
  'retryCount',
  'currentRetryCount',
  'read',
] as const;
const RUN = [
  'id',
  'taskId',
  'instanceName',
  'configSnapshot',
  'status',
  'sessionId',
  'startedAt',
  'completedAt',
  'errorMessage',
  'retryNumber',
  'triggerType',
] as const;

export const COMMAND_MAP = {
  // ---- logs ----
  log_list_files: row<Record<never, never>, LogFileEntry[]>('ui').answers('name', 'size', 'modified'),
  log_read_file: row<{ request: { filename: string; offset: Opt<number>; limit: Opt<number> } }, string>('ui', [
    'request',
  ]),
  log_clear: row('ui'),
  log_write_frontend: row<{ request: { level: string; message: string; context?: unknown } }>('task', ['request']),
  log_get_path: row<Record<never, never>, string>('ui'),

  // ---- engine and sign-in ----
  engine_workspace_start: row<{ request: EngineWorkspaceStartRequest }, EngineStatus>('task', ['request']).answers(
    ...ENGINE_STATUS,
  ),
  engine_workspace_stop: row<{ workspaceId: string }>('task', ['workspaceId']),
  engine_workspace_info: row<{ workspaceId: string }, EngineStatus | null>('task', ['workspaceId']).answers(
    ...ENGINE_STATUS,
  ),
  engine_workspace_list_all: row<Record<never, never>, EngineStatus[]>('task').answers(...ENGINE_STATUS),
  engine_doctor: row<{ preferSidecar: boolean }, EngineDoctorReport>('task', ['preferSidecar']).answers(
    'found',
    'inPath',
    'resolvedPath',
    'version',
    'supportsServe',
    'notes',
    'serveHelpStatus',
    'serveHelpStdout',
    'serveHelpStderr',
  ),
  engine_install: row<Record<never, never>, CommandOutputResult>('ui').answers(...OUTPUT),
  auth_is_authorized: row<Record<never, never>, AuthAnswer>('task').answers('authenticated'),

  // ---- sessions, agent settings and the calendar ----
  velka_connect: row<
    { input: { url: Opt<string>; directory: Opt<string>; sessionId: Opt<string>; workspaceId: Opt<string> } },
    VelkaConnectResult
  >('task', ['input']).answers(...CONNECTED),
  velka_disconnect: row<Record<never, never>, VelkaConnectResult>('task').answers(...CONNECTED),
  velka_prompt: row<{ sessionId: Opt<string>; text: string; files: Opt<PromptFileInput[]> }>('task', [
    'sessionId',
    'text',
    'files',
  ]),
  velka_interrupt: row<{ sessionId: string }>('task', ['sessionId']),
  velka_permission_respond: row<{ requestId: string; optionId: string; sessionId?: Opt<string> }>('task', [
    'requestId',
    'optionId',
    'sessionId',
  ]),
  velka_question_respond: row<{ sessionId: string; questionId: string; answers: QuestionAnswerInput[] }>('task', [
    'sessionId',
    'questionId',
    'answers',
  ]),
  velka_permission_list: row<Record<never, never>, PermissionRecord[]>('task').answers(
    'id',
    'sessionId',
    'tool',
    'title',
    'options',
    'status',
    'createdAt',
    'metadata',
  ),
  // The agent's setting, the to-do items and the market's list are passed on as they came: the
  // page reads them tolerantly.
  velka_config_get: row<{ sessionId: string; key: string }, unknown>('task', ['sessionId', 'key']),
  velka_workspace_config_get: row<{ workspaceId: string; key: string }, unknown>('task', ['workspaceId', 'key']),
  velka_config_set: row<{ input: { sessionId: string; key: string; value: unknown } }>('task', ['input']),
  velka_session_list: row<Record<never, never>, SessionRecord[]>('task').answers(...SESSION),
  velka_store_save_state: row<Record<never, never>, SaveState>('task').answers('error', 'folder'),
  velka_store_set_aside: row<Record<never, never>, SetAsideHistory>('task').answers('files', 'folder', 'sessions', 'since'),
  velka_store_set_aside_dismiss: row<Record<never, never>, null>('task'),
  velka_session_get: row<{ sessionId: string }, SessionRecord | null>('task', ['sessionId']).answers(...SESSION),
  velka_session_create: row<{ input: { directory: string; title: Opt<string>; baseUrl: Opt<string>; workspaceId: Opt<string> } }, SessionRecord>(
    'task',
    ['input'],
  ).answers(...SESSION),
  velka_session_update: row<{ sessionId: string; title: Opt<string> }, SessionRecord>('task', [
    'sessionId',
    'title',
  ]).answers(...SESSION),
  velka_session_messages: row<{ sessionId: string }, MessageWithParts[]>('task', ['sessionId']).answers(
    'info',
    'parts',
  ),
  velka_session_todo: row<{ sessionId: string }, unknown[]>('task', ['sessionId']),
  calendar_query_events: row<
    { startTimestamp: number; endTimestamp: number; workspacePaths: Opt<string[]> },
    CalendarEvent[]
  >('task', ['startTimestamp', 'endTimestamp', 'workspacePaths']).answers(
    'id',
    'eventId',
    'sessionId',
    'workspacePath',
    'workspaceName',
    'eventType',
    'status',
    'timestamp',
    'taskId',
    'instanceId',
    'triggerType',
    'taskName',
    'sessionTitle',
    'startedAt',
    'completedAt',
    'duration',
  ),

  // ---- workspaces and templates ----
  workspace_bootstrap: row<Record<never, never>, WorkspaceRegistryAnswer>('ui').answers(...REGISTRY),
  workspace_set_active: row<{ workspaceId: string }, WorkspaceRegistryAnswer>('ui', ['workspaceId']).answers(
    ...REGISTRY,
  ),
  workspace_create: row<{ folderPath: string; name: string; preset: string }, WorkspaceRegistryAnswer>('ui', [
    'folderPath',
    'name',
    'preset',
  ]).answers(...REGISTRY),
  workspace_create_remote: row<
    { baseUrl: string; directory: Opt<string>; displayName: Opt<string> },
    WorkspaceRegistryAnswer
  >('ui', ['baseUrl', 'directory', 'displayName']).answers(...REGISTRY),
  workspace_update_remote: row<
    { workspaceId: string; baseUrl: Opt<string>; directory: Opt<string>; displayName: Opt<string> },
    WorkspaceRegistryAnswer
  >('ui', ['workspaceId', 'baseUrl', 'directory', 'displayName']).answers(...REGISTRY),
  workspace_forget: row<{ workspaceId: string }, WorkspaceRegistryAnswer>('ui', ['workspaceId']).answers(...REGISTRY),
  workspace_add_authorized_root: row<{ workspacePath: string; folderPath: string }, CommandOutputResult>('ui', [
    'workspacePath',
    'folderPath',
  ]).answers(...OUTPUT),
  workspace_template_list: row<{ workspacePath: string }, WorkspaceTemplate[]>('ui', ['workspacePath']).answers(
    ...TEMPLATE,
  ),
  workspace_template_write: row<{ workspacePath: string; template: WorkspaceTemplate }, CommandOutputResult>('ui', [
    'workspacePath',
    'template',
  ]).answers(...OUTPUT),
  workspace_template_delete: row<{ workspacePath: string; templateId: string }, CommandOutputResult>('ui', [
    'workspacePath',
    'templateId',
  ]).answers(...OUTPUT),
  global_template_list: row<Record<never, never>, WorkspaceTemplate[]>('ui').answers(...TEMPLATE),
  global_template_write: row<{ template: WorkspaceTemplate }, CommandOutputResult>('ui', ['template']).answers(
    ...OUTPUT,
  ),
  global_template_delete: row<{ templateId: string }, CommandOutputResult>('ui', ['templateId']).answers(...OUTPUT),
  workspace_kestrova_read: row<{ workspacePath: string }, WorkspaceSettingsFile>('ui', ['workspacePath']).answers(
    'version',
    'workspace',
    'authorizedRoots',
    'userProfile',
  ),
  workspace_kestrova_write: row<{ workspacePath: string; config: unknown }, CommandOutputResult>('ui', [
    'workspacePath',
    'config',
  ]).answers(...OUTPUT),

  // ---- scheduler ----
  scheduler_create: row<{ input: unknown }, ScheduledTask>('task', ['input']).answers(...TASK),
  scheduler_list: row<Record<never, never>, ScheduledTask[]>('task').answers(...TASK),
  scheduler_get: row<{ taskId: string }, ScheduledTask | null>('task', ['taskId']).answers(...TASK),
  scheduler_update: row<{ taskId: string; updates: unknown }, ScheduledTask>('task', ['taskId', 'updates']).answers(
    ...TASK,
  ),
  scheduler_delete: row<{ taskId: string }>('task', ['taskId']),
  scheduler_mark_read: row<{ taskId: string }>('task', ['taskId']),
  scheduler_manual_trigger: row<{ taskId: string }>('task', ['taskId']),
  scheduler_list_instances: row<{ taskId: Opt<string> }, TaskInstance[]>('task', ['taskId']).answers(...RUN),
  scheduler_get_instance: row<{ instanceId: string }, TaskInstance | null>('task', ['instanceId']).answers(...RUN),
  scheduler_stop_instance: row<{ instanceId: string }>('task', ['instanceId']),

  // ---- skills, agent configuration, maintenance and profile ----
  install_market_skill: row<{ input: { projectDir: string; skillName: string; downloadUrl: string } }, CommandOutputResult>(
    'task',
    ['input'],
  ).answers(...OUTPUT),
  fetch_market_skills: row<Record<never, never>, unknown>('task'),
  list_local_skills: row<{ projectDir: string }, LocalSkill[]>('ui', ['projectDir']).answers(
    'name',
    'path',
    'description',
  ),
  import_skill: row<{ projectDir: string; sourceDir: string; overwrite: boolean }, CommandOutputResult>('ui', [
    'projectDir',
    'sourceDir',
    'overwrite',
  ]).answers(...OUTPUT),
  install_skill_template: row<
    { projectDir: string; name: string; content: string; overwrite: boolean },
    CommandOutputResult
  >('ui', ['projectDir', 'name', 'content', 'overwrite']).answers(...OUTPUT),
  uninstall_skill: row<{ projectDir: string; name: string }, CommandOutputResult>('ui', ['projectDir', 'name']).answers(
    ...OUTPUT,
  ),
  opkg_install: row<{ projectDir: string; package: string }, CommandOutputResult>('ui', ['projectDir', 'package']).answers(
    ...OUTPUT,
  ),
  read_kestrova_config: row<{ scope: ConfigScope; projectDir: string }, ConfigFileContent<KestrovaConfig>>('ui', [
    'scope',
    'projectDir',
  ]).answers('path', 'exists', 'content'),
  write_kestrova_config: row<{ scope: ConfigScope; projectDir: string; content: KestrovaConfig }, CommandOutputResult>(
    'ui',
    ['scope', 'projectDir', 'content'],
  ).answers(...OUTPUT),
  updater_environment: row<Record<never, never>, UpdaterEnvironment>('ui').answers(
    'supported',
    'reason',
    'executablePath',
    'appBundlePath',
  ),
  reset_kestrova_state: row<{ mode: 'onboarding' | 'all' }>('ui', ['mode']),
  reset_dovuduvo_cache: row<Record<never, never>, CacheReset>('ui').answers('removed', 'missing', 'errors'),
  velka_mcp_auth: row<{ projectDir: string; serverName: string }, CommandOutputResult>('ui', [
    'projectDir',
    'serverName',
  ]).answers(...OUTPUT),
  get_user_profile: row<Record<never, never>, UserProfile | null>('task').answers(
    'userId',
    'userName',
    'email',
    'avatar',
    'methodId',
  ),
} as const;

export type CommandMap = typeof COMMAND_MAP;
export type CommandName = keyof CommandMap;
export type CommandArgs<N extends CommandName> = CommandMap[N] extends Row<infer A, unknown> ? A : never;
export type CommandAnswer<N extends CommandName> = CommandMap[N] extends Row<object, infer R> ? R : never;

/**
 * The framework's own commands ("plugin:<plugin>|<command>") the page calls: not in the program's
 * rows. `invoke` takes no other plugin command, and each must be one the program answers and lets
 * the page call (tests/commands-map.test.ts).
 */
export const PLUGIN_COMMANDS = [
  'plugin:app|version',
  'plugin:asset|convert',
  'plugin:dialog|open',
  'plugin:fs|read_file',
  'plugin:opener|open_path',
  'plugin:opener|open_url',
  'plugin:opener|reveal_item_in_dir',
  'plugin:path|join',
  'plugin:path|resolve_directory',
  'plugin:process|restart',
  'plugin:resources|close',
  'plugin:updater|check',
  'plugin:updater|download',
  'plugin:updater|download_and_install',
  'plugin:updater|install',
] as const;
export type PluginCommandName = (typeof PLUGIN_COMMANDS)[number];
export type InvokeName = CommandName | PluginCommandName;

export const COMMAND_NAMES = Object.keys(COMMAND_MAP) as CommandName[];

const known = new Set<string>(COMMAND_NAMES);

export function isCommandName(name: string): name is CommandName {
  return known.has(name);
}

export function isInvokeName(name: string): name is InvokeName {
  return known.has(name) || /^plugin:[a-z0-9_-]+\|[a-z0-9_]+$/.test(name);
}
