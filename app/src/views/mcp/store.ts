// The MCP state of the root and its actions: the servers the agent reports for the selected
// session, a quick connect that adds a remote server to the project's configuration, and the
// configuration card's edits (a server changed or removed in the file of either scope).
//
// Environment values are secrets: no log line carries a configuration text or a value, only
// server names and steps.
import { createEffect, createSignal, on } from 'solid-js';
import { readDovuduvoConfig, writeDovuduvoConfig } from '../../ipc/dovuduvo';
import { createRunAction } from '../../lib/action';
import { velkaConfigGet } from '../../ipc/ipc-api';
import type { CommandOutputResult, ConfigFileContent, ConfigScope } from '../../ipc/types';
import { logger } from '../../logs/logger';
import type { QuickConnectEntry } from '../../lib/suggested';
import { slugOf, withMcpEntry, withoutMcpEntry, type McpEntry } from '../../lib/config-text';

export interface McpServer {
  name: string;
  config: { type: 'local'; command: string[]; enabled: true; environment: Record<string, string> };
}

export interface McpDeps {
  desktop: () => boolean;
  mode: () => string | null;
  projectDir: () => string;
  hasClient: () => boolean;
  selectedSessionId: () => string | null;
  markReloadRequired: (reason: 'mcp') => void;
  t: (key: string) => string;
  now?: () => number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : null);

/** The agent's report of one server, in the tab's shape. */
export function serverFromReport(item: unknown): McpServer | null {
  if (!isObject(item) || typeof item.name !== 'string') return null;
  const command = [typeof item.command === 'string' ? item.command : '', ...(Array.isArray(item.args) ? item.args : [])]
    .map((x) => (typeof x === 'string' ? x : ''))
    .filter((x) => x !== '');
  const environment: Record<string, string> = {};
  if (Array.isArray(item.env)) {
    for (const e of item.env) {
      if (isObject(e) && typeof e.name === 'string') environment[e.name] = e.value == null ? '' : String(e.value);
    }
  }
  return { name: item.name, config: { type: 'local', command, enabled: true, environment } };
}

const writeFailure = (r: CommandOutputResult, fallback: string) => r.stderr?.trim() || r.stdout?.trim() || fallback;

export function createMcpStore(deps: McpDeps) {
  const now = deps.now ?? Date.now;
  const [mcpServers, setMcpServers] = createSignal<McpServer[]>([]);
  const [mcpStatus, setMcpStatus] = createSignal<string | null>(null);
  const [mcpLastUpdatedAt, setMcpLastUpdatedAt] = createSignal<number | null>(null);
  const [mcpStatuses, setMcpStatuses] = createSignal<Record<string, string>>({});
  const [mcpConnectingName, setMcpConnectingName] = createSignal<string | null>(null);
  const [selectedMcp, setSelectedMcp] = createSignal<string | null>(null);
  // A quick connect's label is the server's name; its failure is the status line, which names
  // the failure and never the configuration's content.
  const runConnect = createRunAction({
    setBusy: () => undefined,
    setLabel: setMcpConnectingName,
    setError: setMcpStatus,
    failureText: (e) => messageOf(e) ?? deps.t('mcp.connect_failed'),
  });

  const empty = (status: string) => {
    setMcpStatus(status);
    setMcpServers([]);
    setMcpStatuses({});
  };

  async function refreshMcpServers() {
    if (!deps.desktop()) return empty(deps.t('mcp.config_host_only'));
    if (!deps.hasClient()) return empty(deps.t('mcp.connect_velka_first'));
    const sessionId = deps.selectedSessionId();
    if (!sessionId) return empty(deps.t('mcp.no_session_selected'));
    setMcpStatus(null);
    try {
      const answer = await velkaConfigGet(sessionId, 'mcpServers');
      const list = Array.isArray(answer) ? answer.map(serverFromReport).filter((s): s is McpServer => s !== null) : [];
      setMcpServers(list);
      setMcpLastUpdatedAt(now());
      setMcpStatuses({});
      if (list.length === 0) setMcpStatus(deps.t('mcp.no_servers_available'));
    } catch (e) {
      empty(messageOf(e) ?? deps.t('mcp.load_failed'));
    }
  }

  // The status follows the connection: a client or a session selected after the last refresh
  // (the first one runs before the engine is connected) loads the list again.
  createEffect(on([() => deps.hasClient(), deps.selectedSessionId], () => void refreshMcpServers(), { defer: true }));

  /** The scope's text edited by `edit` and written back; a refused write fails with its text. */
  async function editConfig(scope: ConfigScope, dir: string, edit: (text: string) => string, fallback: string) {
    const config = await readDovuduvoConfig(scope, dir);
    const text = config.exists && config.content ? config.content : '';
    const r = await writeDovuduvoConfig(scope, dir, edit(text));
    if (!r.ok) throw new Error(writeFailure(r, fallback));
  }

  async function connectMcp(entry: Pick<QuickConnectEntry, 'name' | 'url'>) {
    if (deps.mode() !== 'host') return void setMcpStatus(deps.t('mcp.host_mode_only'));
    const dir = deps.projectDir().trim();
    if (dir === '') return void setMcpStatus(deps.t('mcp.pick_workspace_first'));
    if (!deps.desktop()) return void setMcpStatus(deps.t('mcp.desktop_required'));
    const slug = slugOf(entry.name);
    logger.debug('[connectMcp] start', { name: entry.name, slug });
    const done = await runConnect(entry.name, async () => {
      await editConfig(
        'project',
        dir,
        (text) => withMcpEntry(text, slug, { type: 'remote', url: entry.url, enabled: true }),
        deps.t('mcp.write_config_failed'),
      );
      logger.debug('[connectMcp] written', { slug });
      setMcpStatuses({});
      setMcpStatus(deps.t('mcp.reload_required_after_add'));
      deps.markReloadRequired('mcp');
      await refreshMcpServers();
      logger.debug('[connectMcp] ✓ done', { slug });
      return true;
    });
    if (!done) logger.debug('[connectMcp] failed', { slug });
  }

  /** A server of the scope's file written as `entry` (added or replaced under `key`). */
  async function saveServer(scope: ConfigScope, key: string, entry: McpEntry) {
    await editConfig(scope, deps.projectDir().trim(), (text) => withMcpEntry(text, key, entry), deps.t('mcp.add_failed'));
    logger.debug('[mcp] server saved', { scope, key });
    deps.markReloadRequired('mcp');
  }

  async function removeServer(scope: ConfigScope, key: string) {
    await editConfig(scope, deps.projectDir().trim(), (text) => withoutMcpEntry(text, key), deps.t('mcp.add_failed'));
    logger.debug('[mcp] server removed', { scope, key });
    deps.markReloadRequired('mcp');
  }

  return {
    mcpServers,
    mcpStatus,
    setMcpStatus,
    mcpLastUpdatedAt,
    mcpStatuses,
    mcpConnectingName,
    selectedMcp,
    setSelectedMcp,
    refreshMcpServers,
    connectMcp,
    saveServer,
    removeServer,
    readConfig: (scope: ConfigScope, dir: string): Promise<ConfigFileContent<string>> => readDovuduvoConfig(scope, dir),
  };
}

export type McpStore = ReturnType<typeof createMcpStore>;
