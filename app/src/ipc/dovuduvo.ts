// The agent configuration presented to the plugin and MCP screens in the shape of the outside
// coding-agent tool's configuration file ({plugin, mcp}), and back.
import { parse, printParseErrorCode, type ParseError } from 'jsonc-parser';
import { readKestrovaConfig, writeKestrovaConfig } from './ipc-api';
import type {
  CommandOutputResult,
  ConfigFileContent,
  ConfigScope,
  KestrovaConfig,
  KestrovaMcpServer,
  KestrovaPlugin,
  NameValue,
} from './types';

export const REMOTE_MCP_COMMAND = 'kestrova-remote-mcp';

const EMPTY_CONFIG: KestrovaConfig = {
  version: 1,
  providers: {},
  plugins: [],
  mcpServers: [],
  commands: [],
  hooks: {},
  agents: [],
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';

type OutsideMcp =
  | { type: 'remote'; url: string; enabled: boolean }
  | { type: 'local'; command: string[]; enabled: boolean; environment: Record<string, string> };

export function toOutsideShape(config: KestrovaConfig): { plugin?: string[]; mcp?: Record<string, OutsideMcp> } {
  const out: { plugin?: string[]; mcp?: Record<string, OutsideMcp> } = {};
  const plugins = config.plugins ?? [];
  if (plugins.length > 0) out.plugin = plugins.map((p) => p.name);
  const servers = config.mcpServers ?? [];
  if (servers.length > 0) {
    const mcp: Record<string, OutsideMcp> = {};
    for (const s of servers) {
      const entry = outsideEntryOf(s);
      if (entry) mcp[s.name] = entry;
    }
    out.mcp = mcp;
  }
  return out;
}

/** One server in the outside tool's shape; none for a remote server without its address. */
export function outsideEntryOf(s: KestrovaMcpServer): OutsideMcp | null {
  const enabled = s.enabled !== false;
  if (s.command === REMOTE_MCP_COMMAND) {
    const url = s.args?.[0];
    if (url === undefined) return null;
    return { type: 'remote', url, enabled };
  }
  const environment: Record<string, string> = {};
  for (const e of s.env ?? []) if (e.name && e.value) environment[e.name] = e.value;
  return {
    type: 'local',
    command: [s.command, ...(s.args ?? [])].filter((x) => x !== '' && x !== undefined && x !== null),
    enabled,
    environment,
  };
}

// Key order does not make two entries different.
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (isObject(v)) {
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

/** The servers of the text, each kept as stored when the text shows it unchanged: what the
 *  outside shape cannot carry (an empty environment value, an unset enabled flag, more
 *  arguments of a remote server) is not lost by a write that did not touch that server. */
export function mergeMcpServers(
  servers: KestrovaMcpServer[],
  entries: Record<string, unknown>,
  stored: KestrovaMcpServer[] | undefined,
): KestrovaMcpServer[] {
  const byName = new Map((stored ?? []).map((s) => [s.name, s]));
  return servers.map((s) => {
    const old = byName.get(s.name);
    if (!old) return s;
    const shown = outsideEntryOf(old);
    return shown && canonical(shown) === canonical(entries[s.name]) ? old : s;
  });
}

export class ConfigTextError extends Error {}

/** Reads the outside tool's text. Comments and trailing commas are accepted; any other syntax
 *  error is refused with its position, so a half-read text is never written back. */
export function parseOutsideText(text: string): unknown {
  if (text.trim() === '') return {};
  const errors: ParseError[] = [];
  const value = parse(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length > 0) {
    const e = errors[0];
    const before = text.slice(0, e.offset);
    const line = before.split('\n').length;
    const column = e.offset - before.lastIndexOf('\n');
    throw new ConfigTextError(`${printParseErrorCode(e.error)} at line ${line}, column ${column}`);
  }
  return value;
}

export function pluginNamesFrom(value: unknown): string[] {
  if (!isObject(value)) return [];
  const p = value.plugin;
  if (Array.isArray(p)) return p.filter(isText).map((s) => s.trim()).filter((s) => s !== '');
  if (isText(p)) return p.trim() === '' ? [] : [p.trim()];
  return [];
}

export function mcpServersFrom(value: unknown): KestrovaMcpServer[] {
  if (!isObject(value) || !isObject(value.mcp)) return [];
  const out: KestrovaMcpServer[] = [];
  for (const [name, entry] of Object.entries(value.mcp)) {
    if (!isObject(entry)) continue;
    const type = isText(entry.type) ? entry.type : 'local';
    const enabled = entry.enabled !== false;
    if (type === 'remote') {
      if (!isText(entry.url) || entry.url === '') continue;
      out.push({ name, command: REMOTE_MCP_COMMAND, args: [entry.url], env: [], enabled });
      continue;
    }
    if (!Array.isArray(entry.command)) continue;
    const parts = entry.command.filter(isText);
    if (parts.length === 0) continue;
    const env = new Map<string, string>();
    if (isObject(entry.environment)) {
      for (const [k, v] of Object.entries(entry.environment)) if (isText(v)) env.set(k, v);
    }
    if (Array.isArray(entry.env)) {
      for (const pair of entry.env) {
        if (isObject(pair) && isText(pair.name) && isText(pair.value)) env.set(pair.name, pair.value);
      }
    }
    const envList: NameValue[] = [...env].map(([n, v]) => ({ name: n, value: v }));
    out.push({ name, command: parts[0], args: parts.slice(1).filter((a) => a !== ''), env: envList, enabled });
  }
  return out;
}

/** The named plugins, each keeping what the stored configuration holds for it (enabled flag,
 *  commands, hooks, agents); a new name starts enabled and empty. */
export function mergePlugins(names: string[], stored: KestrovaPlugin[] | undefined): KestrovaPlugin[] {
  const byName = new Map((stored ?? []).map((p) => [p.name, p]));
  const seen = new Set<string>();
  const out: KestrovaPlugin[] = [];
  for (const name of names) {
    if (seen.has(name)) continue;
    seen.add(name);
    out.push(byName.get(name) ?? { name, enabled: true, commands: [], hooks: {}, agents: [] });
  }
  return out;
}

export async function readDovuduvoConfig(scope: ConfigScope, projectDir: string): Promise<ConfigFileContent<string>> {
  const answer = await readKestrovaConfig(scope, projectDir);
  const content = answer.content ? JSON.stringify(toOutsideShape(answer.content), null, 2) + '\n' : null;
  return { path: answer.path, exists: answer.exists, content };
}

export async function writeDovuduvoConfig(
  scope: ConfigScope,
  projectDir: string,
  text: string,
): Promise<CommandOutputResult> {
  let value: unknown;
  try {
    value = parseOutsideText(text);
  } catch (e) {
    if (e instanceof ConfigTextError) {
      return { ok: false, status: 1, stdout: '', stderr: `The configuration was not saved: ${e.message}` };
    }
    throw e;
  }
  const names = pluginNamesFrom(value);
  const servers = mcpServersFrom(value);
  const stored = (await readKestrovaConfig(scope, projectDir)).content ?? EMPTY_CONFIG;
  const entries = isObject(value) && isObject(value.mcp) ? value.mcp : {};
  const record: KestrovaConfig = {
    ...stored,
    version: stored.version ?? 1,
    plugins: mergePlugins(names, stored.plugins),
    mcpServers: mergeMcpServers(servers, entries, stored.mcpServers),
  };
  return writeKestrovaConfig(scope, projectDir, record);
}
