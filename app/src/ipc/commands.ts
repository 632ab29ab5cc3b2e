// Every command of the program the page may call, by area. The one table of names: the bridge
// accepts these and the framework's "plugin:<plugin>|<command>" names, nothing else.
export const COMMANDS = {
  logs: ['log_list_files', 'log_read_file', 'log_clear', 'log_write_frontend', 'log_get_path'],
  engine: [
    'engine_workspace_start',
    'engine_workspace_stop',
    'engine_workspace_info',
    'engine_workspace_list_all',
    'engine_doctor',
    'engine_install',
    'auth_is_authorized',
  ],
  sessions: [
    'velka_connect',
    'velka_disconnect',
    'velka_prompt',
    'velka_interrupt',
    'velka_permission_respond',
    'velka_question_respond',
    'velka_permission_list',
    'velka_config_get',
    'velka_workspace_config_get',
    'velka_config_set',
    'velka_session_list',
    'velka_session_get',
    'velka_session_create',
    'velka_session_update',
    'velka_session_messages',
    'velka_session_todo',
    'calendar_query_events',
  ],
  workspaces: [
    'workspace_bootstrap',
    'workspace_set_active',
    'workspace_create',
    'workspace_create_remote',
    'workspace_update_remote',
    'workspace_forget',
    'workspace_add_authorized_root',
    'workspace_template_list',
    'workspace_template_write',
    'workspace_template_delete',
    'global_template_list',
    'global_template_write',
    'global_template_delete',
    'workspace_kestrova_read',
    'workspace_kestrova_write',
  ],
  scheduler: [
    'scheduler_create',
    'scheduler_list',
    'scheduler_get',
    'scheduler_update',
    'scheduler_delete',
    'scheduler_mark_read',
    'scheduler_manual_trigger',
    'scheduler_list_instances',
    'scheduler_get_instance',
    'scheduler_stop_instance',
  ],
  maintenance: [
    'install_market_skill',
    'list_local_skills',
    'import_skill',
    'install_skill_template',
    'uninstall_skill',
    'opkg_install',
    'read_kestrova_config',
    'write_kestrova_config',
    'updater_environment',
    'reset_kestrova_state',
    'reset_dovuduvo_cache',
    'velka_mcp_auth',
    'get_user_profile',
  ],
} as const;

export type CommandName = (typeof COMMANDS)[keyof typeof COMMANDS][number];
export type PluginCommandName = `plugin:${string}|${string}`;
export type InvokeName = CommandName | PluginCommandName;

export const COMMAND_NAMES: readonly CommandName[] = Object.values(COMMANDS).flat();

const known = new Set<string>(COMMAND_NAMES);

export function isCommandName(name: string): name is CommandName {
  return known.has(name);
}

export function isInvokeName(name: string): name is InvokeName {
  return known.has(name) || /^plugin:[a-z0-9_-]+\|[a-z0-9_]+$/.test(name);
}
