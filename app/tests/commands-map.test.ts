// @vitest-environment node
/// <reference types="node" />
// The page's command map against the program's own rows (name, thread, argument keys, the keys
// of the answer's record, null for an answer that is no record), as the program's build writes
// them to <build>/commands.json. Under CTest the file is named by
// SORVANTI_COMMAND_ROWS; run by hand, the first build folder that has one is used.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { COMMAND_MAP, COMMAND_NAMES } from '../src/ipc/commands';

interface ProgramRow {
  name: string;
  thread: 'ui' | 'task';
  args: string[];
  answer: string[] | null;
}

function rowsFile(): string | null {
  const named = process.env.SORVANTI_COMMAND_ROWS;
  if (named) return named;
  const root = join(__dirname, '..', '..');
  for (const dir of ['build-test', 'build', 'build-rel']) {
    const file = join(root, dir, 'commands.json');
    if (existsSync(file)) return file;
  }
  return null;
}

const file = rowsFile();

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

test('under CTest the program rows are present', () => {
  if (process.env.SORVANTI_COMMAND_ROWS) expect(existsSync(process.env.SORVANTI_COMMAND_ROWS)).toBe(true);
});
