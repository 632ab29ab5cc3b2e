// Edits of the outside tool's configuration text made in place: only the member that changes is
// rewritten, everything else (other members, comments, spacing) stays byte for byte. A text that
// does not read is refused rather than replaced by an empty object, which would drop every other
// server and plugin on the next write.
import { applyEdits, modify, parse, type ParseError } from 'jsonc-parser';
import { parseOutsideText } from '../ipc/dovuduvo';

const FORMAT = { insertSpaces: true, tabSize: 2, eol: '\n' } as const;

export type McpEntry =
  | { type: 'remote'; url: string; enabled: boolean }
  | { type: 'local'; command: string[]; enabled: boolean; environment: Record<string, string> };

/** A server's key in the `mcp` object: the name in lower case, every run of other characters
 *  than a-z and 0-9 made one "-". */
export function slugOf(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
}

/** The text with the value at `path` set (undefined removes it); the text is checked first. */
export function setAtPath(text: string, path: (string | number)[], value: unknown): string {
  const base = text.trim() === '' ? '{}\n' : text;
  parseOutsideText(base);
  const edits = modify(base, path, value, { formattingOptions: FORMAT });
  return applyEdits(base, edits);
}

export const withMcpEntry = (text: string, key: string, entry: McpEntry) => setAtPath(text, ['mcp', key], entry);
export const withoutMcpEntry = (text: string, key: string) => setAtPath(text, ['mcp', key], undefined);

/** The value of the text read tolerantly (syntax errors skipped, never raised). */
export function readTolerant(text: string | null | undefined): unknown {
  if (!text || text.trim() === '') return {};
  const errors: ParseError[] = [];
  return parse(text, errors, { allowTrailingComma: true, disallowComments: false }) ?? {};
}

export interface ConfiguredServer {
  key: string;
  entry: McpEntry;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The servers of the text's `mcp` object, in order, as the editor shows them. */
export function configuredServers(text: string | null | undefined): ConfiguredServer[] {
  const value = readTolerant(text);
  if (!isObject(value) || !isObject(value.mcp)) return [];
  const out: ConfiguredServer[] = [];
  for (const [key, raw] of Object.entries(value.mcp)) {
    if (!isObject(raw)) continue;
    const enabled = raw.enabled !== false;
    if (raw.type === 'remote') {
      out.push({ key, entry: { type: 'remote', url: typeof raw.url === 'string' ? raw.url : '', enabled } });
      continue;
    }
    const command = Array.isArray(raw.command) ? raw.command.filter((x): x is string => typeof x === 'string') : [];
    const environment: Record<string, string> = {};
    if (isObject(raw.environment)) {
      for (const [k, v] of Object.entries(raw.environment)) if (typeof v === 'string') environment[k] = v;
    }
    out.push({ key, entry: { type: 'local', command, enabled, environment } });
  }
  return out;
}

/** What stands in for an environment value on screen: the same for every value, so that not
 *  even its length shows. */
export const MASK = '••••••••';
