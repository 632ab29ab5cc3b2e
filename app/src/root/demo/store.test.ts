// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { createRoot, createSignal } from 'solid-js';
import type { DemoSequence } from '../../lib/stored-keys';
import { buildSequence, createDemoStore } from './store';

function make(initial = false, seq: DemoSequence = 'cold-open') {
  let clock = 1_000_000;
  return createRoot(() => {
    const [mode, setMode] = createSignal(initial);
    const [sequence, setSequence] = createSignal<DemoSequence>(seq);
    const live = {
      sessions: () => [{ id: 'live-1', title: 'Live' }],
      statusById: () => ({ 'live-1': 'running' }),
      messages: () => [],
      todos: () => [],
      selectedSessionId: () => 'live-1',
    };
    const store = createDemoStore({ demoMode: mode, setDemoMode: setMode, demoSequence: sequence, setDemoSequence: setSequence, live, now: () => clock });
    return { store, tick: (ms: number) => (clock += ms) };
  });
}

describe('sequences', () => {
  test.each([
    ['cold-open', 'Demo run', ['grocery-list.md'], 'Home', 3],
    ['scheduler', 'Weekly finance recap', [], 'Finance', 2],
    ['summaries', 'Notes summary', ['follow-ups.md'], 'Notes', 3],
    ['groceries', 'Grocery order', ['grocery-list.md'], 'Home', 3],
    ['anything', 'Grocery order', ['grocery-list.md'], 'Home', 3],
  ])('%s', (seq, title, files, workspace, todos) => {
    const d = buildSequence(seq, 500_000);
    expect(d.sessions[0].title).toBe(title);
    expect(d.workingFiles).toEqual(files);
    expect(d.workspace.name).toBe(workspace);
    expect(d.todos).toHaveLength(todos);
    expect(d.todos.every((t) => t.status === 'completed')).toBe(true);
    expect(d.messages[0].info.createdAt).toBe(380_000);
    expect(d.messages[1].info.createdAt).toBe(410_000);
    expect(d.statusById[d.selectedId]).toBe('completed');
    for (const p of d.messages[1].parts.slice(1)) expect(p.id).toMatch(new RegExp(`^tool-${d.sessions[0].id.slice(5)}-`));
  });

  // The session store lists a message's parts in id order (text comparison): the script's order
  // must survive that at every load time.
  test.each(['cold-open', 'scheduler', 'summaries', 'groceries'])('%s: its parts in id order are the script\'s order at any load time', (seq) => {
    for (let at = 1; at < 10_000_000_000_000; at = at * 7 + 13) {
      const parts = buildSequence(seq, at).messages[1].parts;
      const sorted = [...parts].sort((a, b) => a.id.localeCompare(b.id));
      expect(sorted.map((p) => p.id)).toEqual(parts.map((p) => p.id));
    }
  });
});

describe('demo store', () => {
  test('off: the live values; on: the canned ones; off again: live, canned kept', () => {
    const { store } = make();
    expect(store.activeSessions().map((s) => s.id)).toEqual(['live-1']);
    expect(store.activeSessionId()).toBe('live-1');
    store.setDemoMode(true);
    expect(store.activeSessions().map((s) => s.id)).toEqual(['demo-cold-open']);
    expect(store.activeSessionId()).toBe('demo-cold-open');
    expect(store.activeTodos().map((t) => t.id)).toEqual(['cold-1', 'cold-2', 'cold-3']);
    expect(store.demoAuthorizedDirs()).toEqual(['~/Velka Demo', '~/Documents/Notes']);
    store.setDemoMode(false);
    expect(store.activeSessionStatusById()).toEqual({ 'live-1': 'running' });
    expect(store.demoSelectedSessionId()).toBe('demo-cold-open');
  });

  test('the same sequence chosen again reloads it with fresh ids and times', () => {
    const { store, tick } = make(true);
    const first = store.activeMessages()[1].parts.map((p) => p.id);
    tick(5000);
    store.setDemoSequence('cold-open');
    const again = store.activeMessages()[1].parts.map((p) => p.id);
    expect(again).not.toEqual(first);
    expect(store.activeSessions()[0].updatedAt).toBe(1_005_000);
    store.setDemoSequence('summaries');
    expect(store.demoActiveWorkspaceDisplay()).toEqual({ id: 'demo-notes', name: 'Notes', path: '~/Velka Demo/notes', preset: 'starter', workspaceType: 'local' });
  });

  test('rename: blanks keep the title; a name is trimmed and bumps updatedAt', () => {
    const { store, tick } = make(true);
    store.renameDemoSession('demo-cold-open', '   ');
    expect(store.activeSessions()[0].title).toBe('Demo run');
    tick(10);
    store.renameDemoSession('demo-cold-open', '  Recap ');
    expect(store.activeSessions()[0]).toMatchObject({ title: 'Recap', updatedAt: 1_000_010 });
  });

  test('the export carries the canned messages and todos under the session id', () => {
    const { store } = make(true, 'scheduler');
    const out = store.demoExport('demo-scheduler', new Date(0));
    expect(out.name).toBe('session-demo-scheduler.json');
    const body = JSON.parse(out.text);
    expect(Object.keys(body)).toEqual(['sessionId', 'messages', 'todos', 'exportedAt', 'source']);
    expect(body.todos.map((t: { id: string }) => t.id)).toEqual(['sched-1', 'sched-2']);
    expect(body.messages).toHaveLength(2);
    expect(body.exportedAt).toBe('1970-01-01T00:00:00.000Z');
  });
});
