// The composer's slash commands: five built-in ones, then the agent's own. There is no command
// to choose one of the agent's sub-agents: the agent takes no such choice (it sets only its model
// and mode), so a menu entry for it could only fail or claim a choice that changes nothing.
export const BUILTIN_COMMANDS = [
  { id: 'models', description: 'Choose a model' },
  { id: 'new', description: 'Start a new task' },
  { id: 'export', description: 'Export session JSON' },
  { id: 'rename', description: 'Rename this session' },
  { id: 'help', description: 'Show available commands' },
] as const;

export interface CommandEntry {
  id: string;
  description: string;
  builtin: boolean;
}

export function commandList(agentCommands: readonly { name: string; description?: string }[]): CommandEntry[] {
  const builtinIds = new Set<string>(BUILTIN_COMMANDS.map((c) => c.id));
  return [
    ...BUILTIN_COMMANDS.map((c) => ({ id: c.id, description: c.description, builtin: true })),
    ...agentCommands.filter((c) => !builtinIds.has(c.name)).map((c) => ({ id: c.name, description: c.description ?? '', builtin: false })),
  ];
}

export function commandMatches(prompt: string, list: readonly CommandEntry[]): CommandEntry[] {
  if (!prompt.startsWith('/')) return [];
  const token = (prompt.slice(1).trim().split(/\s/)[0] ?? '').toLowerCase();
  return list.filter((c) => c.id.startsWith(token));
}

/** The prompt that runs command `id` picked from the menu: the typed token (a part of some
 *  command's name) becomes the picked command's name; what follows it, the arguments, stays. */
export function commandPrompt(prompt: string, id: string): string {
  const rest = /^\/\s*\S*(.*)$/s.exec(prompt.trim())?.[1] ?? '';
  return `/${id}${rest}`;
}

export function helpText(agentCommands: readonly { name: string }[]): string {
  return 'Commands: ' + [...BUILTIN_COMMANDS.map((c) => c.id), ...agentCommands.map((c) => c.name)].map((id) => `/${id}`).join(', ');
}
