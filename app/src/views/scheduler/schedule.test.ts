// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { createRoot } from 'solid-js';
import {
  buildCreateInput,
  buildUpdates,
  cronExpression,
  defaultFields,
  formatRunTime,
  invalidFields,
  nextRun,
  readBounded,
  runSections,
  taskSections,
  type EditorFields,
  type ScheduledTask,
} from './schedule';
import { createSchedulerStore, type SchedulerApi } from './store';

const ws = [
  { id: 'w1', name: 'one', path: '/p/one', displayName: 'One' },
  { id: 'w2', name: 'two', path: '/p/two' },
];
const fields = (over: Partial<EditorFields>): EditorFields => ({
  ...defaultFields('w1'),
  name: ' Daily ',
  prompt: ' Sum up ',
  ...over,
});

describe('number fields refuse out-of-range values before sending', () => {
  test.each([
    ['hour', '23', 23],
    ['hour', '24', null],
    ['hour', '-1', null],
    ['hour', 'x', null],
    ['hour', '9.5', null],
    ['minute', '59', 59],
    ['minute', '60', null],
    ['dayOfMonth', '0', null],
    ['dayOfMonth', '31', 31],
    ['dayOfMonth', '32', null],
    ['retryCount', '11', null],
  ] as const)('%s %s -> %s', (field, text, want) => {
    expect(readBounded(text, field)).toBe(want);
  });

  test('an editor with a refused field builds nothing to send', () => {
    expect(invalidFields(fields({ hour: '25' }))).toEqual(['hour']);
    expect(buildCreateInput(fields({ hour: '25' }), ws)).toBeNull();
    expect(buildCreateInput(fields({ minute: '75' }), ws)).toBeNull();
    expect(buildCreateInput(fields({ frequency: 'monthly', dayOfMonth: '40' }), ws)).toBeNull();
    // a day of month is only read for monthly tasks
    expect(buildCreateInput(fields({ frequency: 'daily', dayOfMonth: '40' }), ws)).not.toBeNull();
  });
});

describe('cron preview and next run', () => {
  test.each([
    [{ frequency: 'daily', timeHour: 9, timeMinute: 30 }, '0 30 9 * * *'],
    [{ frequency: 'weekly', timeHour: 9, timeMinute: 0, weekdays: [5, 1] }, '0 0 9 * * 1,5'],
    [{ frequency: 'weekly', timeHour: 9, timeMinute: 0, weekdays: [] }, '0 0 9 * * *'],
    [{ frequency: 'monthly', timeHour: 8, timeMinute: 0, dayOfMonth: 15 }, '0 0 8 15 * *'],
  ] as const)('%j -> %s', (c, want) => {
    expect(cronExpression(c as never)).toBe(want);
  });

  // Wednesday 2025-01-15 10:00 local time
  const now = new Date(2025, 0, 15, 10, 0, 0);
  test.each([
    ['daily, later today', { frequency: 'daily', timeHour: 11, timeMinute: 5 }, new Date(2025, 0, 15, 11, 5)],
    ['daily, passed today', { frequency: 'daily', timeHour: 9, timeMinute: 0 }, new Date(2025, 0, 16, 9, 0)],
    ['daily, exactly now is not after now', { frequency: 'daily', timeHour: 10, timeMinute: 0 }, new Date(2025, 0, 16, 10, 0)],
    ['weekly on Monday', { frequency: 'weekly', timeHour: 9, timeMinute: 0, weekdays: [1] }, new Date(2025, 0, 20, 9, 0)],
    ['weekly Mon,Fri', { frequency: 'weekly', timeHour: 9, timeMinute: 0, weekdays: [1, 5] }, new Date(2025, 0, 17, 9, 0)],
    ['weekly Sunday', { frequency: 'weekly', timeHour: 9, timeMinute: 0, weekdays: [0] }, new Date(2025, 0, 19, 9, 0)],
    ['monthly 1st', { frequency: 'monthly', timeHour: 8, timeMinute: 0, dayOfMonth: 1 }, new Date(2025, 1, 1, 8, 0)],
    ['monthly 20th', { frequency: 'monthly', timeHour: 8, timeMinute: 0, dayOfMonth: 20 }, new Date(2025, 0, 20, 8, 0)],
    // February has no 30th: the next match is in March
    ['monthly 30th skips February', { frequency: 'monthly', timeHour: 8, timeMinute: 0, dayOfMonth: 30 }, new Date(2025, 0, 30, 8, 0)],
  ] as const)('%s', (_n, c, want) => {
    expect(nextRun(c as never, now)?.getTime()).toBe(want.getTime());
  });

  test('the 31st from February lands on March 31st', () => {
    const feb = new Date(2025, 1, 5, 12, 0);
    expect(nextRun({ frequency: 'monthly', timeHour: 0, timeMinute: 0, dayOfMonth: 31 }, feb)?.getTime()).toBe(
      new Date(2025, 2, 31, 0, 0).getTime(),
    );
  });

  test('format', () => {
    expect(formatRunTime(new Date(2025, 0, 31, 9, 5))).toBe('2025/01/31 09:05');
  });
});

describe('create and edit inputs', () => {
  test('create: keys in order, weekdays and day of month only when the frequency needs them', () => {
    const weekly = buildCreateInput(fields({ frequency: 'weekly', weekdays: [1, 5] }), ws)!;
    expect(Object.keys(weekly)).toEqual([
      'name', 'workspaceId', 'workspacePath', 'workspaceName', 'userPrompt', 'frequency',
      'timeHour', 'timeMinute', 'weekdays', 'retryEnabled', 'retryCount',
    ]);
    expect(weekly).toMatchObject({ name: 'Daily', userPrompt: 'Sum up', workspaceName: 'One', weekdays: [1, 5] });
    const monthly = buildCreateInput(fields({ frequency: 'monthly', dayOfMonth: '31', workspaceId: 'w2' }), ws)!;
    expect(monthly).toMatchObject({ dayOfMonth: 31, workspaceName: 'two', workspacePath: '/p/two' });
    expect('weekdays' in monthly).toBe(false);
  });

  test('an unknown workspace or empty name builds nothing', () => {
    expect(buildCreateInput(fields({ workspaceId: 'gone' }), ws)).toBeNull();
    expect(buildCreateInput(fields({ name: '  ' }), ws)).toBeNull();
  });

  test('an edit sends no workspace: the editor does not offer changing it', () => {
    const updates = buildUpdates(fields({ workspaceId: 'w2' }), ws)!;
    expect(Object.keys(updates)).toEqual([
      'name', 'userPrompt', 'frequency', 'timeHour', 'timeMinute', 'retryEnabled', 'retryCount',
    ]);
  });
});

describe('sections', () => {
  const t = (id: string, status: string) => ({ id, status }) as ScheduledTask;
  test('failed tasks are listed on their own so they can be managed', () => {
    const s = taskSections([t('a', 'active'), t('b', 'failed'), t('c', 'paused')]);
    expect(s.scheduled.map((x) => x.id)).toEqual(['a', 'c']);
    expect(s.failed.map((x) => x.id)).toEqual(['b']);
  });
  test('runs: running newest first; completed by completion time, newest first', () => {
    const r = runSections([
      { id: '1', status: 'running', startedAt: 1 },
      { id: '2', status: 'running', startedAt: 5 },
      { id: '3', status: 'success', startedAt: 1, completedAt: 10 },
      { id: '4', status: 'failed', startedAt: 20 },
    ] as never);
    expect(r.inProgress.map((x) => x.id)).toEqual(['2', '1']);
    expect(r.completed.map((x) => x.id)).toEqual(['4', '3']);
  });
});

describe('store actions pass failures on', () => {
  const task = { id: 't1', name: 'n', status: 'active' } as ScheduledTask;
  const fail = () => Promise.reject('scheduler refused');
  const api = (over: Partial<SchedulerApi>): SchedulerApi => ({
    list: async () => [task],
    listInstances: async () => [],
    create: async (i) => ({ ...(i as object), id: 'new' }),
    update: async (id, u) => ({ ...task, id, ...(u as object) }),
    remove: async () => null,
    trigger: async () => null,
    stop: async () => null,
    ...over,
  });
  test.each([
    ['save (create)', (s: ReturnType<typeof createSchedulerStore>) => s.createTask({}), { create: fail }],
    ['save (edit)', (s: ReturnType<typeof createSchedulerStore>) => s.updateTask('t1', {}), { update: fail }],
    ['pause', (s: ReturnType<typeof createSchedulerStore>) => s.toggleTaskStatus('t1'), { update: fail }],
    ['delete', (s: ReturnType<typeof createSchedulerStore>) => s.deleteTask('t1'), { remove: fail }],
    ['stop', (s: ReturnType<typeof createSchedulerStore>) => s.stopInstance('i1'), { stop: fail }],
    ['run now', (s: ReturnType<typeof createSchedulerStore>) => s.manualTrigger('t1'), { trigger: fail }],
  ] as const)('%s rejects with the reason and leaves the list as it was', async (_n, act, over) => {
    const store = createRoot(() => createSchedulerStore(api(over as Partial<SchedulerApi>)));
    await store.loadTasks();
    await expect(act(store)).rejects.toBe('scheduler refused');
    expect(store.state.tasks).toEqual([task]);
    expect(store.pending().size).toBe(0);
  });

  test('pause then resume sends only the status', async () => {
    const sent: unknown[] = [];
    const store = createRoot(() =>
      createSchedulerStore(api({ update: async (id, u) => (sent.push(u), { ...task, ...(u as object), id }) })),
    );
    await store.loadTasks();
    await store.toggleTaskStatus('t1');
    await store.toggleTaskStatus('t1');
    expect(sent).toEqual([{ status: 'paused' }, { status: 'active' }]);
  });
});

test('an older runs answer arriving after a newer one is dropped', async () => {
  const answers: ((v: unknown[]) => void)[] = [];
  const store = createRoot(() =>
    createSchedulerStore({
      list: async () => [],
      listInstances: () => new Promise((r) => answers.push(r)),
      create: async () => null, update: async () => null, remove: async () => null, trigger: async () => null, stop: async () => null,
    }),
  );
  const first = store.loadInstances();
  const second = store.loadInstances();
  answers[1]([{ id: 'r', status: 'success', startedAt: 1, completedAt: 2 }]);
  await second;
  answers[0]([{ id: 'r', status: 'running', startedAt: 1 }]);
  await first;
  expect(store.runs().completed.map((r) => r.id)).toEqual(['r']);
  expect(store.runs().inProgress).toEqual([]);
});
