// The scheduler tab over a stubbed scheduler: an action the program refuses shows its reason on
// the tab, failed tasks are listed with their actions, and an edit shows the workspace fixed.
import { createComponent, createSignal, For, type JSX } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../../lib/i18n/context';
import type { WorkspaceRef } from '../../lib/registry-workspaces';
import type { SchedulerApi } from './store';

vi.mock('../../ipc/bridge', () => ({ invoke: vi.fn(() => new Promise(() => {})), addListener: () => () => {} }));
// jsdom lays nothing out, so a virtual list would draw no rows: here every row is drawn.
vi.mock('../../ui/page-list', () => ({
  PageList: (p: { data: readonly unknown[]; children: (item: unknown) => JSX.Element }) =>
    createComponent(For, { get each() { return p.data; }, children: (item: unknown) => p.children(item) }),
}));
const { SchedulerTab } = await import('./scheduler-tab');

const task = (id: string, status: string) => ({
  id, name: `Task ${id}`, status, executionStatus: 'scheduled', workspaceId: 'w1', userPrompt: 'p',
  frequency: 'daily', timeHour: 9, timeMinute: 0, retryEnabled: true, retryCount: 3, cronExpression: '0 0 9 * * *',
});
const refuse = () => Promise.reject('scheduler file is read-only');

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
});

const bothWorkspaces = (): WorkspaceRef[] => [{ id: 'w1', name: 'one', path: '/one' }, { id: 'w2', name: 'two', path: '/two' }];

function mount(api: Partial<SchedulerApi>, workspaces: () => WorkspaceRef[] = bothWorkspaces) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const full: SchedulerApi = {
    list: async () => [task('a', 'active'), task('b', 'failed')],
    listInstances: async () => [],
    create: refuse, update: refuse, remove: refuse, trigger: refuse, stop: refuse,
    ...api,
  };
  dispose = render(
    () =>
      createComponent(LanguageProvider, {
        get children() {
          return createComponent(SchedulerTab, {
            api: full,
            workspaces,
            activeWorkspaceId: () => 'w1',
          });
        },
      }),
    host,
  );
}
const until = async (cond: () => unknown) => {
  const end = Date.now() + 3000;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
};
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;

test.each([
  ['pause', '[data-task="a"] [data-action="toggle"]'],
  ['resume', '[data-task="b"] [data-action="toggle"]'],
  ['delete', '[data-task="a"] [data-action="delete"]'],
  ['run now', '[data-task="a"] [data-action="run-now"]'],
])('a refused %s shows its reason on the tab', async (_n, sel) => {
  window.confirm = () => true;
  mount({});
  await until(() => q(sel));
  q(sel)!.click();
  await until(() => q('[data-scheduler-error]'));
  expect(q('[data-scheduler-error]')!.textContent).toContain('scheduler file is read-only');
});

test('failed tasks are listed; an edit shows the workspace without offering a change', async () => {
  mount({});
  await until(() => q('[data-section="failed"] [data-task="b"]'));
  q('[data-task="b"] [data-action="edit"]')!.click();
  await until(() => q('[data-field="workspace"]'));
  expect((q('[data-field="workspace"]') as HTMLSelectElement).disabled).toBe(true);
});

test('a refused save stays in the dialog with its reason and keeps the fields', async () => {
  mount({});
  await until(() => q('[data-action="add-task"]'));
  q('[data-action="add-task"]')!.click();
  await until(() => q('[data-field="name"]'));
  const type = (sel: string, v: string) => {
    const el = q(sel) as HTMLInputElement;
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  type('[data-field="name"]', 'N');
  type('[data-field="prompt"]', 'P');
  type('[data-field="minute"]', '60');
  expect((q('[data-action="save-task"]') as HTMLButtonElement).disabled).toBe(true);
  expect(q('[data-range-error]')).not.toBeNull();
  type('[data-field="minute"]', '30');
  q('[data-action="save-task"]')!.click();
  await until(() => q('[data-save-error]'));
  expect(q('[data-save-error]')!.textContent).toContain('scheduler file is read-only');
  expect((q('[data-field="name"]') as HTMLInputElement).value).toBe('N');
});

test('a save before the workspaces have come says so, and saves once they are there', async () => {
  const [list, setList] = createSignal<WorkspaceRef[]>([]);
  const created: Record<string, unknown>[] = [];
  // eslint-disable-next-line solid/reactivity -- the tab reads the workspaces signal in its own tracked scopes
  mount({ create: async (input) => (created.push(input as Record<string, unknown>), task('c', 'active')) }, list);
  await until(() => q('[data-action="add-task"]'));
  q('[data-action="add-task"]')!.click();
  await until(() => q('[data-field="name"]'));
  for (const [sel, v] of [['[data-field="name"]', 'N'], ['[data-field="prompt"]', 'P']]) {
    const el = q(sel) as HTMLInputElement;
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  q('[data-action="save-task"]')!.click();
  await until(() => q('[data-save-error]'));
  expect(q('[data-save-error]')!.textContent).toBe('Please select a workspace');
  expect(created).toEqual([]);
  setList(bothWorkspaces());
  await until(() => (q('[data-field="workspace"]') as HTMLSelectElement).value === 'w1');
  q('[data-action="save-task"]')!.click();
  // A saved task's fields are cleared for the next one.
  await until(() => (q('[data-field="name"]') as HTMLInputElement | null)?.value !== 'N');
  expect(q('[data-save-error]')).toBeNull();
  expect(created).toHaveLength(1);
  expect(created[0]).toMatchObject({ name: 'N', userPrompt: 'P', workspaceId: 'w1', workspacePath: '/one' });
});

test.each([
  ['en', 'Retry Count: 3 times'],
  ['zh', '重试次数: 3 次'],
] as const)('the retry count row reads whole in %s', async (lang, expected) => {
  const { setLanguage } = await import('../../lib/i18n/index');
  mount({});
  setLanguage(lang);
  try {
    await until(() => q('[data-action="add-task"]'));
    q('[data-action="add-task"]')!.click();
    await until(() => q('[data-field="retryCount"]'));
    const row = q('[data-field="retryCount"]')!.parentElement!;
    const text = `${row.textContent}`.replace(/\s+/g, ' ').trim();
    expect(text.replace(':', `: ${(q('[data-field="retryCount"]') as HTMLInputElement).value}`)).toBe(expected);
    expect(row.textContent).not.toContain('{');
  } finally {
    setLanguage('en');
  }
});
