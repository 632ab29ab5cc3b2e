// One thin wrapper per command of the program, each building the command's exact argument
// object (typed by the command map, ./commands.ts). Optional keys are sent as explicit null;
// answers and failures pass through unchanged (no retries, no time-outs, no logging here).
import { invoke } from './bridge';
import type {
  ConfigScope,
  EngineWorkspaceStartRequest,
  KestrovaConfig,
  PromptFileInput,
  QuestionAnswerInput,
  WorkspaceTemplate,
} from './types';

const opt = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);

// ---- workspaces and templates ----
export const workspaceBootstrap = () => invoke('workspace_bootstrap', {});
export const workspaceSetActive = (workspaceId: string) => invoke('workspace_set_active', { workspaceId });
export const workspaceCreate = (a: { folderPath: string; name: string; preset: string }) =>
  invoke('workspace_create', { folderPath: a.folderPath, name: a.name, preset: a.preset });
export const workspaceCreateRemote = (a: { baseUrl: string; directory?: string | null; displayName?: string | null }) =>
  invoke('workspace_create_remote', {
    baseUrl: a.baseUrl,
    directory: opt(a.directory),
    displayName: opt(a.displayName),
  });
export const workspaceUpdateRemote = (a: {
  workspaceId: string;
  baseUrl?: string | null;
  directory?: string | null;
  displayName?: string | null;
}) =>
  invoke('workspace_update_remote', {
    workspaceId: a.workspaceId,
    baseUrl: opt(a.baseUrl),
    directory: opt(a.directory),
    displayName: opt(a.displayName),
  });
export const workspaceForget = (workspaceId: string) =>
  invoke('workspace_forget', { workspaceId });
export const workspaceAddAuthorizedRoot = (a: { workspacePath: string; folderPath: string }) =>
  invoke('workspace_add_authorized_root', { workspacePath: a.workspacePath, folderPath: a.folderPath });
export const workspaceKestrovaRead = (a: { workspacePath: string }) =>
  invoke('workspace_kestrova_read', { workspacePath: a.workspacePath });
export const workspaceKestrovaWrite = (a: { workspacePath: string; config: unknown }) =>
  invoke('workspace_kestrova_write', { workspacePath: a.workspacePath, config: a.config });
export const workspaceTemplateList = (a: { workspacePath: string }) =>
  invoke('workspace_template_list', { workspacePath: a.workspacePath });
export const workspaceTemplateWrite = (a: { workspacePath: string; template: WorkspaceTemplate }) =>
  invoke('workspace_template_write', { workspacePath: a.workspacePath, template: a.template });
export const workspaceTemplateDelete = (a: { workspacePath: string; templateId: string }) =>
  invoke('workspace_template_delete', { workspacePath: a.workspacePath, templateId: a.templateId });
export const globalTemplateList = () => invoke('global_template_list', {});
export const globalTemplateWrite = (a: { template: WorkspaceTemplate }) =>
  invoke('global_template_write', { template: a.template });
export const globalTemplateDelete = (a: { templateId: string }) =>
  invoke('global_template_delete', { templateId: a.templateId });

// ---- engine and sign-in ----
export const engineDoctor = (options?: { preferSidecar?: boolean }) =>
  invoke('engine_doctor', { preferSidecar: options?.preferSidecar ?? false });
export const engineInstall = () => invoke('engine_install', {});
export const engineWorkspaceStart = (a: EngineWorkspaceStartRequest) =>
  invoke('engine_workspace_start', {
    request: { workspaceId: a.workspaceId, workspacePath: a.workspacePath, mode: a.mode, baseUrl: a.baseUrl },
  });
export const engineWorkspaceStop = (workspaceId: string) => invoke('engine_workspace_stop', { workspaceId });
export const engineWorkspaceInfo = (workspaceId: string) =>
  invoke('engine_workspace_info', { workspaceId });
export const engineWorkspaceListAll = () => invoke('engine_workspace_list_all', {});
export const authIsAuthorized = () => invoke('auth_is_authorized', {});

// ---- sessions, agent settings and the calendar ----
export const velkaConnect = (a: { url?: string | null; directory?: string | null; sessionId?: string | null; workspaceId?: string | null }) =>
  invoke('velka_connect', {
    input: { url: opt(a.url), directory: opt(a.directory), sessionId: opt(a.sessionId), workspaceId: opt(a.workspaceId) },
  });
export const velkaDisconnect = () => invoke('velka_disconnect', {});
export const velkaPrompt = (a: { sessionId?: string | null; text: string; files?: PromptFileInput[] | null }) =>
  invoke('velka_prompt', { sessionId: opt(a.sessionId), text: a.text, files: opt(a.files) });
export const velkaInterrupt = (sessionId: string) => invoke('velka_interrupt', { sessionId });
export const velkaSessionList = () => invoke('velka_session_list', {});
export const velkaStoreSaveState = () => invoke('velka_store_save_state', {});
export const velkaStoreSetAside = () => invoke('velka_store_set_aside', {});
export const velkaStoreSetAsideDismiss = () => invoke('velka_store_set_aside_dismiss', {});
export const velkaSessionGet = (sessionId: string) => invoke('velka_session_get', { sessionId });
export const velkaSessionCreate = (a: { directory: string; title?: string | null; baseUrl?: string | null; workspaceId?: string | null }) =>
  invoke('velka_session_create', {
    input: { directory: a.directory, title: opt(a.title), baseUrl: opt(a.baseUrl), workspaceId: opt(a.workspaceId) },
  });
export const velkaSessionUpdate = (a: { sessionId: string; title?: string | null }) =>
  invoke('velka_session_update', { sessionId: a.sessionId, title: opt(a.title) });
export const velkaSessionMessages = (sessionId: string) => invoke('velka_session_messages', { sessionId });
export const velkaSessionTodo = (sessionId: string) => invoke('velka_session_todo', { sessionId });
export const velkaPermissionList = () => invoke('velka_permission_list', {});
export const velkaPermissionRespond = (a: { requestId: string; optionId: string; sessionId?: string | null }) =>
  invoke('velka_permission_respond', { requestId: a.requestId, optionId: a.optionId, sessionId: opt(a.sessionId) });
export const velkaQuestionRespond = (a: { sessionId: string; questionId: string; answers: QuestionAnswerInput[] }) =>
  invoke('velka_question_respond', { sessionId: a.sessionId, questionId: a.questionId, answers: a.answers });
export const velkaConfigGet = (sessionId: string, key: string) => invoke('velka_config_get', { sessionId, key });
export const velkaWorkspaceConfigGet = (workspaceId: string, key: string) =>
  invoke('velka_workspace_config_get', { workspaceId, key });
export const velkaConfigSet = (a: { sessionId: string; key: string; value: unknown }) =>
  invoke('velka_config_set', { input: { sessionId: a.sessionId, key: a.key, value: a.value } });
export const calendarQueryEvents = (start: number, end: number, paths?: string[] | null) =>
  invoke('calendar_query_events', {
    startTimestamp: start,
    endTimestamp: end,
    workspacePaths: opt(paths),
  });

// ---- scheduler ----
export const schedulerCreate = (input: unknown) => invoke('scheduler_create', { input });
export const schedulerList = () => invoke('scheduler_list', {});
export const schedulerGet = (taskId: string) => invoke('scheduler_get', { taskId });
export const schedulerUpdate = (taskId: string, updates: unknown) =>
  invoke('scheduler_update', { taskId, updates });
export const schedulerDelete = (taskId: string) => invoke('scheduler_delete', { taskId });
export const schedulerMarkRead = (taskId: string) => invoke('scheduler_mark_read', { taskId });
export const schedulerManualTrigger = (taskId: string) => invoke('scheduler_manual_trigger', { taskId });
// Always every run of every task, whatever the caller passes.
// eslint-disable-next-line @typescript-eslint/no-unused-vars -- callers may pass a task id; it is not sent
export const schedulerListInstances = (_ignored?: unknown) =>
  invoke('scheduler_list_instances', { taskId: null });
export const schedulerGetInstance = (instanceId: string) => invoke('scheduler_get_instance', { instanceId });
export const schedulerStopInstance = (instanceId: string) => invoke('scheduler_stop_instance', { instanceId });

// ---- skills, agent configuration, maintenance and profile ----
export const importSkill = (projectDir: string, sourceDir: string, options: { overwrite: boolean }) =>
  invoke('import_skill', { projectDir, sourceDir, overwrite: options.overwrite });
export const installSkillTemplate = (a: { projectDir: string; name: string; content: string; overwrite: boolean }) =>
  invoke('install_skill_template', {
    projectDir: a.projectDir,
    name: a.name,
    content: a.content,
    overwrite: a.overwrite,
  });
export const listLocalSkills = (projectDir: string) => invoke('list_local_skills', { projectDir });
export const uninstallSkill = (projectDir: string, name: string) =>
  invoke('uninstall_skill', { projectDir, name });
export const installMarketSkill = (input: { projectDir: string; skillName: string; downloadUrl: string }) =>
  invoke('install_market_skill', {
    input: { projectDir: input.projectDir, skillName: input.skillName, downloadUrl: input.downloadUrl },
  });
export const fetchMarketList = () => invoke('fetch_market_skills', {});
export const opkgInstall = (projectDir: string, pkg: string) =>
  invoke('opkg_install', { projectDir, package: pkg });
export const readKestrovaConfig = (scope: ConfigScope, projectDir: string) =>
  invoke('read_kestrova_config', { scope, projectDir });
export const writeKestrovaConfig = (scope: ConfigScope, projectDir: string, content: KestrovaConfig) =>
  invoke('write_kestrova_config', { scope, projectDir, content });
export const updaterEnvironment = () => invoke('updater_environment', {});
export const resetKestrovaState = (mode: 'onboarding' | 'all') => invoke('reset_kestrova_state', { mode });
export const resetDovuduvoCache = () => invoke('reset_dovuduvo_cache', {});
export const velkaMcpAuth = (projectDir: string, serverName: string) =>
  invoke('velka_mcp_auth', { projectDir, serverName });
export const getUserProfile = () => invoke('get_user_profile', {});

// ---- logs ----
export const logWriteFrontend = (request: { level: string; message: string; context?: unknown }) =>
  invoke('log_write_frontend', { request: { level: request.level, message: request.message, context: request.context } });
export const logListFiles = () => invoke('log_list_files', {});
export const logGetPath = () => invoke('log_get_path', {});
export const logReadFile = (filename: string) =>
  invoke('log_read_file', { request: { filename, offset: null, limit: null } });
/** `limit` lines of a log file from line `offset` (0-based), joined by line feeds. */
export const logReadLines = (filename: string, offset: number, limit: number) =>
  invoke('log_read_file', { request: { filename, offset, limit } });
export const logClear = () => invoke('log_clear', {});

// ---- plugin commands of the framework ----
export const appVersion = () => invoke<string>('plugin:app|version', {});
export const resolveHomeDirectory = () => invoke<string>('plugin:path|resolve_directory', { directory: 'home' });
export const pathJoin = (paths: string[]) => invoke<string>('plugin:path|join', { paths });

