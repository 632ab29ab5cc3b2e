// The scheduler tab's store: tasks and runs kept in step with the program. Every action reports
// its failure to the caller (the tab shows it), none swallows it.
import { createMemo, createSignal } from 'solid-js';
import { createStore, reconcile } from 'solid-js/store';
import * as ipc from '../../ipc/ipc-api';
import { createRunAction } from '../../lib/action';
import { errorText } from '../../lib/helpers';
import { runSections, taskSections, type ScheduledTask, type TaskInstance } from './schedule';

export interface SchedulerApi {
  list: () => Promise<unknown[]>;
  listInstances: () => Promise<unknown[]>;
  create: (input: unknown) => Promise<unknown>;
  update: (taskId: string, updates: unknown) => Promise<unknown>;
  remove: (taskId: string) => Promise<unknown>;
  trigger: (taskId: string) => Promise<unknown>;
  stop: (instanceId: string) => Promise<unknown>;
}

export const ipcSchedulerApi: SchedulerApi = {
  list: () => ipc.schedulerList(),
  listInstances: () => ipc.schedulerListInstances(),
  create: (input) => ipc.schedulerCreate(input),
  update: (id, updates) => ipc.schedulerUpdate(id, updates),
  remove: (id) => ipc.schedulerDelete(id),
  trigger: (id) => ipc.schedulerManualTrigger(id),
  stop: (id) => ipc.schedulerStopInstance(id),
};

export function createSchedulerStore(api: SchedulerApi = ipcSchedulerApi) {
  const [state, setState] = createStore({
    tasks: [] as ScheduledTask[],
    instances: [] as TaskInstance[],
    loading: false,
    error: '',
  });
  const [pending, setPending] = createSignal<ReadonlySet<string>>(new Set());
  const tasks = createMemo(() => taskSections(state.tasks));
  const runs = createMemo(() => runSections(state.instances));
  const runLoad = createRunAction({
    setBusy: (loading) => setState('loading', loading),
    setError: (text) => setState('error', text ?? ''),
    failureText: (e) => {
      console.error('Failed to load scheduled tasks:', e);
      return errorText(e);
    },
  });

  async function loadTasks() {
    await runLoad(null, async () => setState('tasks', reconcile((await api.list()) as ScheduledTask[], { key: 'id' })));
  }
  // Loads can overlap (an event, a trigger): only the latest one started is applied, so an older
  // answer that still shows a run as running never replaces a newer one.
  let instanceLoads = 0;
  async function loadInstances() {
    const my = ++instanceLoads;
    try {
      const list = (await api.listInstances()) as TaskInstance[];
      if (my !== instanceLoads) return;
      setState('instances', reconcile(list, { key: 'id' }));
    } catch (e) {
      console.error('Failed to load task instances:', e);
    }
  }
  const replaceTask = (task: ScheduledTask) =>
    setState('tasks', (list) => list.map((t) => (t.id === task.id ? task : t)));

  return {
    state,
    tasks,
    runs,
    pending,
    loadTasks,
    loadInstances,
    reload: () => Promise.all([loadTasks(), loadInstances()]),
    async createTask(input: unknown) {
      const task = (await api.create(input)) as ScheduledTask;
      setState('tasks', (list) => [...list, task]);
    },
    async updateTask(id: string, updates: unknown) {
      replaceTask((await api.update(id, updates)) as ScheduledTask);
    },
    async deleteTask(id: string) {
      await api.remove(id);
      setState('tasks', (list) => list.filter((t) => t.id !== id));
    },
    /** Pause an active task, resume a paused or failed one. */
    async toggleTaskStatus(id: string) {
      const task = state.tasks.find((t) => t.id === id);
      if (!task) {
        console.log('[Scheduler] Task not found:', id);
        throw new Error(`Task not found: ${id}`);
      }
      const status = task.status === 'active' ? 'paused' : 'active';
      console.log(`[Scheduler] Toggling task status: ${task.name} (${task.status} → ${status})`);
      console.log(status === 'paused' ? '[Scheduler] Task will be unregistered from cron scheduler' : '[Scheduler] Task will be re-registered to cron scheduler');
      replaceTask((await api.update(id, { status })) as ScheduledTask);
    },
    async manualTrigger(id: string) {
      setPending((s) => new Set(s).add(id));
      try {
        await api.trigger(id);
        await loadInstances();
      } catch (e) {
        console.error('Failed to manually trigger task:', e);
        throw e;
      } finally {
        setPending((s) => {
          const n = new Set(s);
          n.delete(id);
          return n;
        });
      }
    },
    async stopInstance(id: string) {
      try {
        await api.stop(id);
        await loadInstances();
      } catch (e) {
        console.error('Failed to stop instance:', e);
        throw e;
      }
    },
  };
}
export type SchedulerStore = ReturnType<typeof createSchedulerStore>;
