// @vitest-environment node
/// <reference types="node" />
// The page's command map against the program's own rows (name, thread, argument keys, the keys
// of the answer's record, null for an answer that is no record), as the program's build writes
// them to <build>/commands.json; and the plugin commands the page calls against the ones the
// program answers and lets the page call, as the build writes them to
// <build>/plugin-commands.json. Under CTest the files are named by SORVANTI_COMMAND_ROWS and
// SORVANTI_PLUGIN_COMMANDS; run by hand, the first build folder that has one is used.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { COMMAND_MAP, COMMAND_NAMES, PLUGIN_COMMANDS } from '../src/ipc/commands';

interface ProgramRow {
  name: string;
  thread: 'ui' | 'task';
  args: string[];
  answer: string[] | null;
}

interface ProgramPluginCommand {
  name: string;
  allowed: boolean;
}

function buildFile(named: string | undefined, name: string): string | null {
  if (named) return named;
  const root = join(__dirname, '..', '..');
  for (const dir of ['build-test', 'build', 'build-rel']) {
    const file = join(root, dir, name);
    if (existsSync(file)) return file;
  }
  return null;
}

const file = buildFile(process.env.SORVANTI_COMMAND_ROWS, 'commands.json');
const pluginFile = buildFile(process.env.SORVANTI_PLUGIN_COMMANDS, 'plugin-commands.json');

describe.skipIf(file === null)('the command map and the program rows', () => {
  const rows: ProgramRow[] = file ? JSON.parse(readFileSync(file, 'utf8')) : [];

  test('the same commands', () => {
    expect([...COMMAND_NAMES].sort()).toEqual(rows.map((r) => r.name).sort());
  });

  test('each on the same thread with the same argument keys in the same order', () => {
    const program = Object.fromEntries(rows.map((r) => [r.name, { thread: r.thread, args: r.args }]));
    const page = Object.fromEntries(
      Object.entries(COMMAND_MAP).map(([name, row]) => [name, { thread: row.thread, args: [...row.args] }]),
    );
    expect(page).toEqual(program);
  });

  test('each answering a record with the same keys in the same order, or no record on both sides', () => {
    const program = Object.fromEntries(rows.map((r) => [r.name, r.answer]));
    const page = Object.fromEntries(
      Object.entries(COMMAND_MAP).map(([name, row]) => [name, row.answer === null ? null : [...row.answer]]),
    );
    expect(page).toEqual(program);
  });
});

describe.skipIf(pluginFile === null)('the plugin commands the page calls', () => {
  const answered: ProgramPluginCommand[] = pluginFile ? JSON.parse(readFileSync(pluginFile, 'utf8')) : [];

  test('are each answered by the program and allowed by its permission table', () => {
    const verdict = (name: string) => {
      const command = answered.find((c) => c.name === name);
      if (!command) return 'not answered';
      return command.allowed ? 'answered' : 'not allowed';
    };
    const page = Object.fromEntries(PLUGIN_COMMANDS.map((name) => [name, verdict(name)]));
    expect(page).toEqual(Object.fromEntries(PLUGIN_COMMANDS.map((name) => [name, 'answered'])));
  });
});

test('under CTest the program rows and plugin commands are present', () => {
  if (process.env.SORVANTI_COMMAND_ROWS) expect(existsSync(process.env.SORVANTI_COMMAND_ROWS)).toBe(true);
  if (process.env.SORVANTI_PLUGIN_COMMANDS) expect(existsSync(process.env.SORVANTI_PLUGIN_COMMANDS)).toBe(true);
});
