// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  deriveArtifacts,
  groupMessageParts,
  pluginLabel,
  reasoningText,
  toolDetail,
  toolIcon,
  turnFailure,
  typingState,
  visibleParts,
  workingFileNames,
} from './parts';
import type { MessageEntry, PartRecord } from '../../lib/session-types';

const p = (id: string, extra: Partial<PartRecord> = {}): PartRecord => ({ id, messageId: 'm', sessionId: 'S', type: 'text', ...extra });
const tool = (id: string, name: string, state: Record<string, unknown>) => p(id, { type: 'tool', payload: { tool: name }, state });
const msg = (id: string, role: string, parts: PartRecord[] = []): MessageEntry => ({ info: { id, sessionId: 'S', role }, parts });

describe('message parts', () => {
  test('a task part with sub-agent X gathers the later parts of agent X as its collapsed children', () => {
    const groups = groupMessageParts([
      p('p4', { agentId: 'X' }),
      p('p1', { type: 'tool', payload: { tool: 'task' }, subAgentId: 'X' }),
      p('p2', { type: 'tool', agentId: 'X' }),
      p('p3', { type: 'reasoning', agent_id: 'X' }),
      p('p5', { type: 'step-start' }),
    ]);
    expect(groups.map((g) => g.kind)).toEqual(['task', 'other']);
    const task = groups[0] as Extract<(typeof groups)[number], { kind: 'task' }>;
    expect(task.isExpanded).toBe(false);
    expect(task.children.map((c) => [c.kind, c.part.id])).toEqual([
      ['tool', 'p2'],
      ['reasoning', 'p3'],
      ['text', 'p4'],
    ]);
  });

  test('parts of one millisecond keep the order they were made in, past a counter of 9', () => {
    // The program's ids: "msg-<ms>-<counter>". The sub-agent wrote its text (counter 9) before its
    // tool call (counter 10); the main agent answered last.
    const groups = groupMessageParts([
      p('msg-1700000000123-11', { agentId: 'main_agent' }),
      p('msg-1700000000123-10', { type: 'tool', agentId: 'review' }),
      p('msg-1700000000123-9', { agentId: 'review' }),
      p('msg-1700000000123-8', { type: 'tool', payload: { tool: 'task' }, subAgentId: 'review', agentId: 'main_agent' }),
      p('msg-1700000000122-12', { type: 'reasoning', agentId: 'main_agent' }),
    ]);
    expect(groups.map((g) => [g.kind, g.part.id])).toEqual([
      ['reasoning', 'msg-1700000000122-12'],
      ['task', 'msg-1700000000123-8'],
      ['text', 'msg-1700000000123-11'],
    ]);
    const task = groups[1] as Extract<(typeof groups)[number], { kind: 'task' }>;
    expect(task.children.map((c) => [c.kind, c.part.id])).toEqual([
      ['text', 'msg-1700000000123-9'],
      ['tool', 'msg-1700000000123-10'],
    ]);
  });

  test('step parts show only in developer mode', () => {
    const parts = [p('a', { type: 'step-start' }), p('b'), p('c', { type: 'step-finish', reason: 'end' })];
    expect(visibleParts(parts, false).map((x) => x.id)).toEqual(['b']);
    expect(visibleParts(parts, true)).toHaveLength(3);
  });

  test.each([
    ['completed', 'done'],
    ['inprogress', 'running'],
    ['failed', 'failed'],
    ['error', 'failed'],
    ['mystery', 'waiting'],
    [undefined, 'waiting'],
  ])('tool status %s shows %s', (status, icon) => expect(toolIcon(status)).toBe(icon));

  // Once the turn is over, a call the agent never finished is not shown as still at work; a
  // finished, failed or unknown one keeps its mark.
  test.each([
    ['inprogress', 'unfinished'],
    ['in_progress', 'unfinished'],
    ['running', 'unfinished'],
    ['pending', 'unfinished'],
    ['completed', 'done'],
    ['failed', 'failed'],
    ['mystery', 'waiting'],
    [null, 'waiting'],
  ])('tool status %s after its turn shows %s', (status, icon) => expect(toolIcon(status, true)).toBe(icon));

  test('tool detail and reasoning are cut', () => {
    expect(toolDetail(`  ${'x'.repeat(200)} `)).toBe(`${'x'.repeat(160)}…`);
    expect(toolDetail('   ')).toBe('');
    expect(reasoningText('r'.repeat(2500))).toBe(`${'r'.repeat(2000)}\n\n… (truncated)`);
  });

  test('typing indicator', () => {
    expect(typingState([], false, false)).toBe('none');
    expect(typingState([], true, false)).toBe('after-user-message');
    expect(typingState([msg('1', 'user')], true, false)).toBe('after-user-message');
    expect(typingState([msg('1', 'user'), msg('2', 'assistant')], true, false)).toBe('in-ai-message');
    expect(typingState([msg('2', 'assistant')], true, true)).toBe('none');
  });
});

describe('artifacts', () => {
  test('two writes of one path in another case and slash direction give one artifact, the later, in the earlier place', () => {
    const a = deriveArtifacts([
      msg('m1', 'assistant', [tool('t1', 'write_file', { path: 'C:\\Work\\Report.md' }), tool('t2', 'edit', { path: 'c:/work/notes.txt' })]),
      msg('m2', 'assistant', [tool('t3', 'Write_File', { path: 'c:/work//report.md', size: 12 })]),
    ]);
    expect(a.map((x) => [x.name, x.id, x.size])).toEqual([
      ['report.md', 'artifact-m2-t3', '12'],
      ['notes.txt', 'artifact-m1-t2', undefined],
    ]);
  });

  test('without a path, file names are taken from the texts, sharing one id; .tsx is taken up to .ts', () => {
    const a = deriveArtifacts([msg('m', 'assistant', [tool('t', 'create_file', { output: 'made report.pdf and data/sheet.xlsx and app.tsx' })])]);
    expect(a.map((x) => [x.name, x.path, x.id])).toEqual([
      ['report.pdf', 'report.pdf', 'artifact-m-t'],
      ['sheet.xlsx', 'data/sheet.xlsx', 'artifact-m-t'],
      ['app.ts', 'app.ts', 'artifact-m-t'],
    ]);
  });

  test('seven artifacts give five working-file names', () => {
    const parts = Array.from({ length: 7 }, (_, i) => tool(`t${i}`, 'write', { path: `/w/f${i}.md` }));
    expect(workingFileNames(deriveArtifacts([msg('m', 'assistant', parts)]))).toEqual(['f0.md', 'f1.md', 'f2.md', 'f3.md', 'f4.md']);
  });

  test.each([
    ['@scope/dovuduvo-plugin-git_tools', 'Git Tools'],
    ['my-plugin', 'My'],
    ['plugin', 'plugin'],
  ])('plugin label of %s is %s', (name, label) => expect(pluginLabel(name)).toBe(label));
});

describe('a failed answer', () => {
  test('its error part gives the reason; an answer without one completed', () => {
    expect(turnFailure([p('1', { text: 'Starting...' }), p('2', { type: 'error', text: 'Model request failed' })])).toBe('Model request failed');
    expect(turnFailure([p('1', { text: 'done' }), tool('2', 'read_file', { status: 'failed' })])).toBeNull();
    expect(turnFailure([p('1', { type: 'error' })])).toBe('');
  });
});
