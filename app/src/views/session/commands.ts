// The composer's slash commands: six built-in ones, then the agent's own.
export const BUILTIN_COMMANDS = [
  { id: 'models', description: 'Choose a model' },
  { id: 'new', description: 'Start a new task' },
  { id: 'agent', description: 'Choose an agent' },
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

export function helpText(agentCommands: readonly { name: string }[]): string {
  return 'Commands: ' + [...BUILTIN_COMMANDS.map((c) => c.id), ...agentCommands.map((c) => c.name)].map((id) => `/${id}`).join(', ');
}

/** The argument of "/agent x": the text after the command word, trimmed. */
export function commandArgument(prompt: string): string {
  const m = /^\/\S*\s*([\s\S]*)$/.exec(prompt);
  return (m?.[1] ?? '').trim();
}
