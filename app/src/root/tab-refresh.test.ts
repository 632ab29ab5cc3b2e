import { describe, expect, test } from 'vitest';
import { createRoot, createSignal } from 'solid-js';
import { createTabRefresher, refreshOnTabChange, refreshOnWorkspaceChange } from './tab-refresh';

type Tab = 'home' | 'skills' | 'plugins' | 'mcp' | 'sessions';

/** Steps that log their start and end only when the test lets them, so a test holds one open. */
function fixture() {
  const log: string[] = [];
  const open = new Map<string, () => void>();
  const step = (name: string, fail = false) => () =>
    new Promise<void>((resolve, reject) => {
      log.push(name);
      open.set(name, () => (fail ? reject(new Error(`${name} failed`)) : resolve()));
    });
  const finish = async (name: string) => {
    open.get(name)?.();
    open.delete(name);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { log, step, finish };
}

describe('the dashboard refreshes a tab when the user switches to it', () => {
  test('each switch to a tab refreshes it; choosing the tab again refreshes nothing', async () => {
    const f = fixture();
    const r = createTabRefresher<Tab>((tab) => (tab === 'skills' ? [f.step('skills')] : tab === 'mcp' ? [f.step('mcp')] : []));
    r.change('skills');
    await f.finish('skills');
    r.change('skills');
    r.change('mcp');
    await f.finish('mcp');
    r.change('skills');
    await f.finish('skills');
    expect(f.log).toEqual(['skills', 'mcp', 'skills']);
    expect(r.running()).toBe(false);
  });

  test('the sessions tab refreshes the skills and then the plugins; leaving it first abandons the plugins', async () => {
    const f = fixture();
    const steps = (tab: Tab) => (tab === 'sessions' ? [f.step('skills'), f.step('plugins')] : []);
    const left = createTabRefresher<Tab>(steps);
    left.change('sessions');
    expect(left.running()).toBe(true);
    left.change('home');
    expect(left.running()).toBe(false);
    await f.finish('skills');
    expect(f.log).toEqual(['skills']);

    const g = fixture();
    const stayed = createTabRefresher<Tab>((tab) => (tab === 'sessions' ? [g.step('skills', true), g.step('plugins')] : []));
    stayed.change('sessions');
    // A failed step does not stop the next.
    await g.finish('skills');
    expect(g.log).toEqual(['skills', 'plugins']);
    await g.finish('plugins');
    expect(stayed.running()).toBe(false);
  });

  test('a tab without steps starts nothing and still counts as handled', async () => {
    const f = fixture();
    const r = createTabRefresher<Tab>((tab) => (tab === 'skills' ? [f.step('skills')] : []));
    r.change('home');
    expect(r.running()).toBe(false);
    r.change('skills');
    r.change('home');
    r.change('skills');
    expect(f.log).toEqual(['skills', 'skills']);
  });
});

describe('the dashboard\'s tab signal drives the refreshes', () => {
  /** The four refreshes, each held open until the test lets it end. */
  function wired(first: Tab) {
    const f = fixture();
    const refreshes = { skills: f.step('skills'), plugins: f.step('plugins'), projectPlugins: f.step('project plugins'), mcp: f.step('mcp') };
    const [tab, setTab] = createSignal<Tab>(first);
    const dispose = createRoot((d) => {
      refreshOnTabChange(tab, refreshes);
      return d;
    });
    return { ...f, setTab, dispose };
  }

  test.each([
    ['home', []],
    ['skills', ['skills']],
    ['plugins', ['plugins']],
    ['mcp', ['mcp']],
    ['sessions', ['skills', 'project plugins']],
  ] as [Tab, string[]][])('switching to %s runs %j', async (tab, expected) => {
    const w = wired('home');
    w.setTab(tab);
    for (const name of expected) await w.finish(name);
    expect(w.log).toEqual(expected);
    w.dispose();
  });

  test('the tab shown at the start is refreshed; leaving the sessions tab early skips its plugins', async () => {
    const w = wired('sessions');
    expect(w.log).toEqual(['skills']);
    w.setTab('home');
    await w.finish('skills');
    expect(w.log).toEqual(['skills']);
    w.setTab('mcp');
    await w.finish('mcp');
    expect(w.log).toEqual(['skills', 'mcp']);
    w.dispose();
  });
});

test('a change of workspace reads the skills again while the skills tab is the chosen one, and only then', () => {
  const [root, setRoot] = createSignal('/a');
  const [tab, setTab] = createSignal<Tab>('skills');
  const reads: string[] = [];
  const dispose = createRoot((d) => {
    refreshOnWorkspaceChange(root, tab, 'skills', () => reads.push(root()));
    return d;
  });
  expect(reads).toEqual([]);
  setRoot('/b');
  setTab('home');
  setRoot('/c');
  setTab('skills');
  setRoot('/d');
  expect(reads).toEqual(['/b', '/d']);
  dispose();
});
