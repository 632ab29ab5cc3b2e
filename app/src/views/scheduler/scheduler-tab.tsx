// The scheduler tab: scheduled (and failed) tasks, runs in progress, completed runs, and the
// editor. Every action's failure shows on the tab.
import { Dialog } from '../../ui/dialog';
import CalendarClock from 'lucide-solid/icons/calendar-clock';
import Check from 'lucide-solid/icons/check';
import Clock from 'lucide-solid/icons/clock';
import Loader2 from 'lucide-solid/icons/loader-circle';
import Pause from 'lucide-solid/icons/pause';
import Pencil from 'lucide-solid/icons/pencil';
import Play from 'lucide-solid/icons/play';
import Plus from 'lucide-solid/icons/plus';
import Square from 'lucide-solid/icons/square';
import SquareArrowOutUpRight from 'lucide-solid/icons/square-arrow-up-right-exit';
import Trash2 from 'lucide-solid/icons/trash';
import X from 'lucide-solid/icons/x';
import { VList } from 'virtua/solid';
import { createEffect, createMemo, createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import { createStore } from 'solid-js/store';
import { useI18n } from '../../lib/i18n/context';
import { createRunAction } from '../../lib/action';
import { errorText, relativeTime } from '../../lib/helpers';
import { useEvent } from '../../lib/events';
import { Button } from '../../ui/button';
import { PageList } from '../../ui/page-list';
import {
  buildCreateInput,
  buildUpdates,
  cronExpression,
  defaultFields,
  fieldsFromTask,
  formatRunTime,
  invalidFields,
  nextRun,
  scheduleOf,
  toggleWeekday,
  type EditorFields,
  type ScheduledTask,
  type TaskInstance,
} from './schedule';
import { createSchedulerStore, type SchedulerApi } from './store';
import { useRegistryWorkspaces, type WorkspaceRef } from '../../lib/registry-workspaces';

export interface SchedulerTabProps {
  workspaces?: () => readonly WorkspaceRef[];
  activeWorkspaceId?: () => string;
  busy?: () => boolean;
  /** Opens a run's session (switching workspace when needed); absent: the button is not offered. */
  onViewSession?: (run: TaskInstance) => void;
  api?: SchedulerApi;
}

export function SchedulerTab(props: SchedulerTabProps) {
  const { t } = useI18n();
  // Whether the workspaces and the command layer are handed in is fixed for the tab's life (a test
  // hands them in); a context is read at setup.
  // eslint-disable-next-line solid/reactivity -- see above
  const registry = props.workspaces ? null : useRegistryWorkspaces();
  const workspaces = () => props.workspaces?.() ?? registry!.workspaces();
  const activeId = () => props.activeWorkspaceId?.() ?? registry?.activeWorkspaceId() ?? '';
  // eslint-disable-next-line solid/reactivity -- see above
  const store = createSchedulerStore(props.api);
  const [error, setError] = createSignal('');
  const [editing, setEditing] = createSignal<ScheduledTask | null>(null);
  const [open, setOpen] = createSignal(false);

  void store.reload();
  useEvent('scheduler:instance-created', () => void store.loadInstances());
  // A run's session going idle finishes the run. The event can arrive before the run is listed
  // as running (a short turn), so any session going idle reloads the runs.
  useEvent<{ sessionId?: string; status?: { type?: string } }>('session:status', (p) => {
    if (p?.status?.type === 'idle') void store.loadInstances();
  });
  // The program records a run's end just after its session goes idle, so the reload above can
  // still see it running: while any run is in progress the runs are read again every 2 s.
  createEffect(() => {
    if (store.runs().inProgress.length === 0) return;
    const timer = setInterval(() => void store.loadInstances(), 2000);
    onCleanup(() => clearInterval(timer));
  });

  const act = (what: () => Promise<unknown>) => async () => {
    setError('');
    try {
      await what();
    } catch (e) {
      setError(typeof e === 'string' ? e : errorText(e));
    }
  };
  const busy = () => props.busy?.() ?? false;

  return (
    <div class="flex max-w-5xl flex-col gap-6" data-tab-view="scheduler">
      <div class="flex items-start justify-between gap-4">
        <div>
          <h2 class="text-lg font-semibold text-gray-12">{t('scheduler.title')}</h2>
          <p class="mt-1 text-sm text-gray-11">{t('scheduler.subtitle')}</p>
        </div>
        <Button
          disabled={busy()}
          data-action="add-task"
          onClick={() => {
            setEditing(null);
            setOpen(true);
          }}
        >
          <Plus size={16} />
          {t('scheduler.add_task')}
        </Button>
      </div>
      <Show when={error()}>
        <div role="alert" data-scheduler-error class="flex items-start justify-between gap-3 rounded-lg border border-red-6 bg-red-2 px-4 py-3 text-sm text-red-11">
          <span class="whitespace-pre-wrap">{error()}</span>
          <button type="button" aria-label={t('common.close')} onClick={() => setError('')}>
            <X size={14} />
          </button>
        </div>
      </Show>

      <Section title={t('scheduler.scheduled_tasks')} count={store.tasks().scheduled.length} empty={t('scheduler.no_scheduled')} id="scheduled">
        {/* Tasks can number in the thousands: only the cards near the visible part are drawn. */}
        <PageList data={store.tasks().scheduled} itemSize={112}>
          {(task) => (
            <div class="pb-3">
              <TaskCard
                task={task}
                pending={store.pending().has(task.id)}
                onRun={act(() => store.manualTrigger(task.id))}
                onToggle={act(() => store.toggleTaskStatus(task.id))}
                onEdit={() => {
                  setEditing(task);
                  setOpen(true);
                }}
                onDelete={act(async () => {
                  if (window.confirm(t('scheduler.delete_confirm'))) await store.deleteTask(task.id);
                })}
              />
            </div>
          )}
        </PageList>
      </Section>
      <Show when={store.tasks().failed.length > 0}>
        <Section title={t('scheduler.failed_tasks')} count={store.tasks().failed.length} empty="" id="failed">
          <For each={store.tasks().failed}>
            {(task) => (
              <TaskCard
                task={task}
                pending={false}
                onToggle={act(() => store.toggleTaskStatus(task.id))}
                onEdit={() => {
                  setEditing(task);
                  setOpen(true);
                }}
                onDelete={act(async () => {
                  if (window.confirm(t('scheduler.delete_confirm'))) await store.deleteTask(task.id);
                })}
              />
            )}
          </For>
        </Section>
      </Show>
      <Section title={t('scheduler.in_progress_tasks')} count={store.runs().inProgress.length} empty={t('scheduler.no_in_progress')} id="in-progress">
        <For each={store.runs().inProgress}>
          {(run) => <RunCard run={run} onStop={act(() => store.stopInstance(run.id))} onView={props.onViewSession} />}
        </For>
      </Section>
      <Section title={t('scheduler.completed_tasks')} count={store.runs().completed.length} empty={t('scheduler.no_completed')} id="completed">
        <Show when={store.runs().completed.length > 0}>
          <VList data={store.runs().completed} style={{ height: `${Math.min(store.runs().completed.length, 5) * 112}px` }} data-run-list>
            {(run) => (
              <div class="pb-3">
                <RunCard run={run} onView={props.onViewSession} />
              </div>
            )}
          </VList>
        </Show>
      </Section>

      <TaskEditor
        open={open()}
        task={editing()}
        workspaces={workspaces()}
        activeWorkspaceId={activeId()}
        onClose={() => setOpen(false)}
        // eslint-disable-next-line solid/reactivity -- the editor calls it on its save press; nothing here tracks
        onSave={async (f) => {
          const task = editing();
          // The registry's list comes a moment after the tab opens: a save before it says so
          // (the list then fills the workspace in), instead of naming the time fields.
          if (!workspaces().some((w) => w.id === f.workspaceId)) {
            throw new Error(task ? t('scheduler.error.workspace_not_found', { '{path}': f.workspaceId }) : t('scheduler.workspace_required'));
          }
          if (task) {
            const updates = buildUpdates(f, workspaces());
            if (!updates) throw new Error(t('scheduler.out_of_range'));
            await store.updateTask(task.id, updates);
          } else {
            const input = buildCreateInput(f, workspaces());
            if (!input) throw new Error(t('scheduler.out_of_range'));
            await store.createTask(input);
          }
          setOpen(false);
          setEditing(null);
        }}
      />
    </div>
  );
}

function Section(props: { title: string; count: number; empty: string; id: string; children: JSX.Element }) {
  return (
    <section data-section={props.id} class="flex flex-col gap-3">
      <h3 class="text-sm font-semibold text-gray-12">
        {props.title} ({props.count})
      </h3>
      <Show when={props.count > 0} fallback={<p class="rounded-lg border border-dashed border-line px-4 py-6 text-center text-sm text-gray-11">{props.empty}</p>}>
        <div class="flex flex-col gap-3">{props.children}</div>
      </Show>
    </section>
  );
}

const iconButton =
  'inline-flex h-8 w-8 items-center justify-center rounded-md text-gray-11 hover:bg-gray-a3 hover:text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-50';

function TaskCard(props: {
  task: ScheduledTask;
  pending: boolean;
  onRun?: () => void;
  onToggle: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t } = useI18n();
  const tone = () => {
    if (props.task.status === 'failed') return 'border-red-6 bg-red-2';
    if (props.task.status === 'paused') return 'border-line bg-gray-2 opacity-70';
    if (props.task.executionStatus === 'in_progress') return 'border-blue-6 bg-blue-2';
    if (props.task.executionStatus === 'completed') return 'border-green-6 bg-green-2';
    return 'border-line bg-gray-1';
  };
  const icon = () => {
    if (props.task.status === 'paused') return <Pause size={18} class="text-gray-11" />;
    if (props.task.executionStatus === 'in_progress') return <Loader2 size={18} class="animate-spin text-blue-11" />;
    if (props.task.executionStatus === 'completed') return <Check size={18} class="text-green-11" />;
    return <Clock size={18} class="text-gray-11" />;
  };
  return (
    <div class={`flex items-start gap-3 rounded-xl border p-4 ${tone()}`} data-task={props.task.id} data-status={props.task.status}>
      <div class="mt-0.5">{icon()}</div>
      <div class="min-w-0 flex-1">
        <div class="truncate font-medium text-gray-12">{props.task.name}</div>
        <p class="mt-1 line-clamp-2 text-sm text-gray-11">{props.task.userPrompt}</p>
        <div class="mt-2 flex flex-wrap gap-3 text-xs text-gray-11">
          <code>{props.task.cronExpression}</code>
          <Show when={props.task.nextRunAt}>
            <span>
              {t('scheduler.next_run')}: {relativeTime(props.task.nextRunAt!)}
            </span>
          </Show>
          <Show when={props.task.status === 'failed'}>
            <span class="text-red-11">{t('scheduler.status_failed')}</span>
          </Show>
        </div>
      </div>
      <div class="flex items-center gap-1">
        <Show when={props.onRun && props.task.status === 'active' && (props.task.executionStatus ?? 'scheduled') === 'scheduled'}>
          <Button variant="secondary" class="px-3 py-1" data-action="run-now" title={t('scheduler.run_now')} disabled={props.pending} onClick={(e) => (e.stopPropagation(), props.onRun!())}>
            <Show when={props.pending} fallback={<Play size={14} />}>
              <Loader2 size={14} class="animate-spin" />
            </Show>
            {props.pending ? t('scheduler.running') : t('scheduler.run_now')}
          </Button>
        </Show>
        <button type="button" class={iconButton} data-action="toggle" title={props.task.status === 'active' ? t('scheduler.pause_task') : t('scheduler.resume_task')} aria-label={props.task.status === 'active' ? t('scheduler.pause_task') : t('scheduler.resume_task')} onClick={() => props.onToggle()}>
          <Show when={props.task.status === 'active'} fallback={<Play size={16} />}>
            <Pause size={16} />
          </Show>
        </button>
        <button type="button" class={iconButton} data-action="edit" title={t('scheduler.edit_task')} aria-label={t('scheduler.edit_task')} onClick={() => props.onEdit()}>
          <Pencil size={16} />
        </button>
        <button type="button" class={iconButton} data-action="delete" title={t('scheduler.delete_task')} aria-label={t('scheduler.delete_task')} onClick={() => props.onDelete()}>
          <Trash2 size={16} />
        </button>
      </div>
    </div>
  );
}

function RunCard(props: { run: TaskInstance; onStop?: () => void; onView?: (run: TaskInstance) => void }) {
  const { t } = useI18n();
  const tone = () =>
    props.run.status === 'running' ? 'border-blue-6 bg-blue-2' : props.run.status === 'success' ? 'border-green-6 bg-green-2' : 'border-red-6 bg-red-2';
  const trigger = () => (props.run.triggerType ? props.run.triggerType[0].toUpperCase() + props.run.triggerType.slice(1) : '');
  return (
    <div class={`flex items-start gap-3 rounded-xl border p-4 ${tone()}`} data-run={props.run.id} data-status={props.run.status} data-session={props.run.sessionId ?? ''}>
      <div class="mt-0.5">
        <Show when={props.run.status === 'running'} fallback={<Show when={props.run.status === 'success'} fallback={<span class="rounded bg-red-9 px-1.5 py-0.5 text-xs font-medium text-white">Failed</span>}><Check size={18} class="text-green-11" /></Show>}>
          <Loader2 size={18} class="animate-spin text-blue-11" />
        </Show>
      </div>
      <div class="min-w-0 flex-1">
        <div class="truncate font-medium text-gray-12">{props.run.instanceName}</div>
        <p class="mt-1 line-clamp-2 text-sm text-gray-11">{props.run.configSnapshot?.userPrompt}</p>
        <div class="mt-2 flex flex-wrap gap-3 text-xs text-gray-11">
          <span>
            {t('scheduler.started')}: {relativeTime(props.run.startedAt)}
          </span>
          <Show when={props.run.completedAt}>
            <span>
              {t('scheduler.completed')}: {relativeTime(props.run.completedAt!)}
            </span>
          </Show>
          <span>{trigger()}</span>
        </div>
        <Show when={props.run.errorMessage}>
          <p class="mt-1 text-xs text-red-11" data-run-error>{props.run.errorMessage}</p>
        </Show>
      </div>
      <div class="flex items-center gap-1">
        <Show when={props.run.sessionId && props.onView}>
          <button type="button" class={iconButton} data-action="view-session" title={t('scheduler.view_session')} aria-label={t('scheduler.view_session')} onClick={() => props.onView!(props.run)}>
            <SquareArrowOutUpRight size={16} />
          </button>
        </Show>
        <Show when={props.onStop && props.run.status === 'running'}>
          <button type="button" class={iconButton} data-action="stop" title={t('scheduler.stop')} aria-label={t('scheduler.stop')} onClick={() => props.onStop!()}>
            <Square size={16} />
          </button>
        </Show>
      </div>
    </div>
  );
}

const WEEK_ORDER = [1, 2, 3, 4, 5, 6, 0];
const WEEKDAY_KEY = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const field =
  'rounded-lg border border-line-strong bg-gray-1 px-3 py-2 text-sm text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 aria-[invalid=true]:border-red-9';
const input = `w-full ${field}`;

function TaskEditor(props: {
  open: boolean;
  task: ScheduledTask | null;
  workspaces: readonly WorkspaceRef[];
  activeWorkspaceId: string;
  onClose: () => void;
  onSave: (f: EditorFields) => Promise<void>;
}) {
  const { t } = useI18n();
  // eslint-disable-next-line solid/reactivity -- the form's starting values: from then on the fields hold what the user types
  const [f, setF] = createStore<EditorFields>(defaultFields(props.activeWorkspaceId));
  const [saving, setSaving] = createSignal(false);
  const [saveError, setSaveError] = createSignal('');
  let nameField: HTMLInputElement | undefined;
  const runSave = createRunAction({
    setBusy: setSaving,
    setError: (text) => setSaveError(text ?? ''),
    failureText: (e) => {
      console.error('Failed to save task:', e);
      return typeof e === 'string' ? e : errorText(e);
    },
  });
  // Whether the fields hold a task loaded for an edit. A new task keeps what was typed for it
  // before the dialog was last closed, never the fields of a task whose edit was cancelled:
  // saving those would make a copy of that task.
  let holdsTask = false;
  createEffect(() => {
    if (!props.open) return;
    setSaveError('');
    if (props.task) {
      setF(fieldsFromTask(props.task));
      holdsTask = true;
      return;
    }
    if (holdsTask) {
      setF({ ...defaultFields(props.activeWorkspaceId) });
      holdsTask = false;
    }
    if (!props.workspaces.some((w) => w.id === f.workspaceId)) setF('workspaceId', props.activeWorkspaceId || props.workspaces[0]?.id || '');
  });
  const bad = createMemo(() => new Set(invalidFields(f)));
  const preview = createMemo(() => {
    const c = scheduleOf(f);
    if (!c) return null;
    const next = nextRun(c, new Date());
    return { cron: cronExpression(c), next: next ? formatRunTime(next) : '—' };
  });
  const canSave = () => f.name.trim() !== '' && f.prompt.trim() !== '' && bad().size === 0 && !saving();
  async function save() {
    if (!canSave()) return;
    // eslint-disable-next-line solid/reactivity -- the save press's work, on the fields as they are when pressed
    await runSave(null, async () => {
      await props.onSave({ ...f, weekdays: [...f.weekdays] });
      setF({ ...defaultFields(f.workspaceId) });
      holdsTask = false;
    });
  }
  // A number field with the editor's field look; a value outside its bounds is marked red.
  const num = (key: 'hour' | 'minute' | 'dayOfMonth' | 'retryCount', min: number, max: number, label: string) => (
    <input
      type="number"
      min={min}
      max={max}
      aria-label={label}
      data-field={key}
      aria-invalid={bad().has(key) ? 'true' : 'false'}
      class={`${field} w-20`}
      value={f[key]}
      onInput={(e) => setF(key, e.currentTarget.value)}
    />
  );
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && !saving() && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-40 bg-black/40" />
        <div class="fixed inset-0 z-50 flex items-center justify-center p-4">
          <Dialog.Content
            class="flex max-h-[90vh] w-full max-w-xl flex-col rounded-2xl border border-line bg-gray-1 shadow-xl"
            data-dialog="task-editor"
            onOpenAutoFocus={(e: Event) => {
              // The dialog opens on its first field, the task's name, not on its close button.
              if (!nameField) return;
              e.preventDefault();
              nameField.focus();
            }}
          >
            <div class="flex items-start justify-between px-6 pt-6">
              <div>
                <Dialog.Title class="text-lg font-semibold text-gray-12">{props.task ? t('scheduler.edit_modal_title') : t('scheduler.modal_title')}</Dialog.Title>
                <Dialog.Description class="mt-1 text-sm text-gray-11">{props.task ? t('scheduler.edit_modal_subtitle') : t('scheduler.modal_subtitle')}</Dialog.Description>
              </div>
              <Dialog.CloseButton class={iconButton} disabled={saving()} aria-label={t('common.close')}>
                <X size={16} />
              </Dialog.CloseButton>
            </div>
            <div class="mt-5 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-6 pb-1" data-editor-fields>
              <label class="flex flex-col gap-1.5 text-sm font-medium text-gray-12">
                {t('scheduler.name_label')}
                <input ref={nameField} class={input} data-field="name" placeholder={t('scheduler.name_placeholder')} value={f.name} onInput={(e) => setF('name', e.currentTarget.value)} />
              </label>
              <label class="flex flex-col gap-1.5 text-sm font-medium text-gray-12">
                {t('scheduler.workspace_label')}
                {/* The program keeps a task's workspace: an edit shows it without offering a change. */}
                <select class={input} data-field="workspace" disabled={!!props.task} value={f.workspaceId} onChange={(e) => setF('workspaceId', e.currentTarget.value)}>
                  <For each={props.workspaces}>{(w) => <option value={w.id}>{w.displayName || w.name}</option>}</For>
                </select>
              </label>
              <label class="flex flex-col gap-1.5 text-sm font-medium text-gray-12">
                {t('scheduler.prompt_label')}
                <textarea rows={4} class={input} data-field="prompt" placeholder={t('scheduler.prompt_placeholder')} value={f.prompt} onInput={(e) => setF('prompt', e.currentTarget.value)} />
              </label>
              <div class="flex flex-col gap-2">
                <span class="text-sm font-medium text-gray-12">{t('scheduler.schedule_label')}</span>
                <span class="text-xs text-gray-11">{t('scheduler.frequency')}</span>
                <div class="flex gap-2">
                  <For each={['daily', 'weekly', 'monthly'] as const}>
                    {(fr) => (
                      <button type="button" data-frequency={fr} aria-pressed={f.frequency === fr} class={`rounded-lg border px-3 py-1.5 text-sm ${f.frequency === fr ? 'border-blue-8 bg-blue-3 text-blue-12' : 'border-line-strong text-gray-12 hover:bg-gray-3'}`} onClick={() => setF('frequency', fr)}>
                        {t(`scheduler.frequency_${fr}`)}
                      </button>
                    )}
                  </For>
                </div>
                <span class="text-xs text-gray-11">{t('scheduler.time')}</span>
                <div class="flex items-center gap-2">
                  {num('hour', 0, 23, t('scheduler.time_hour'))}
                  <span class="text-gray-12">:</span>
                  {num('minute', 0, 59, t('scheduler.time_minute'))}
                </div>
                <Show when={f.frequency === 'weekly'}>
                  <span class="text-xs text-gray-11">{t('scheduler.select_weekdays')}</span>
                  <div class="flex flex-wrap gap-1.5">
                    <For each={WEEK_ORDER}>
                      {(d) => (
                        <button type="button" data-weekday={d} aria-pressed={f.weekdays.includes(d)} class={`rounded-md border px-2.5 py-1 text-xs ${f.weekdays.includes(d) ? 'border-blue-8 bg-blue-3 text-blue-12' : 'border-line-strong text-gray-12'}`} onClick={() => setF('weekdays', toggleWeekday(f.weekdays, d))}>
                          {t(`scheduler.weekday_${WEEKDAY_KEY[d]}`)}
                        </button>
                      )}
                    </For>
                  </div>
                </Show>
                <Show when={f.frequency === 'monthly'}>
                  <span class="text-xs text-gray-11">{t('scheduler.day_of_month')}</span>
                  {num('dayOfMonth', 1, 31, t('scheduler.day_of_month'))}
                </Show>
                <Show when={bad().size > 0}>
                  <p class="text-xs text-red-11" data-range-error>{t('scheduler.out_of_range')}</p>
                </Show>
                <div class="rounded-lg border border-line bg-gray-2 p-3 text-xs text-gray-11" data-cron-preview>
                  <Show when={preview()} fallback={<span>—</span>}>
                    {(p) => (
                      <>
                        <div>
                          {t('scheduler.cron_expression')}: <code class="text-gray-12" data-cron>{p().cron}</code>
                        </div>
                        <div class="mt-1">
                          {t('scheduler.next_run_time')}: <span class="text-gray-12" data-next-run>{p().next}</span>
                        </div>
                      </>
                    )}
                  </Show>
                </div>
              </div>
              <div class="flex flex-col gap-2">
                <span class="text-sm font-medium text-gray-12">{t('scheduler.retry_label')}</span>
                <label class="flex items-center gap-2 text-sm text-gray-12">
                  <input type="checkbox" checked={f.retryEnabled} onChange={(e) => setF('retryEnabled', e.currentTarget.checked)} />
                  {t('scheduler.retry_enabled')}
                </label>
                <Show when={f.retryEnabled}>
                  <div class="flex items-center gap-2 text-sm text-gray-12">
                    {t('scheduler.retry_count')}: {num('retryCount', 1, 10, t('scheduler.retry_count'))} {t('scheduler.retry_times')}
                  </div>
                </Show>
              </div>
              <Show when={saveError()}>
                <p role="alert" data-save-error class="whitespace-pre-wrap rounded-lg border border-red-6 bg-red-2 px-3 py-2 text-sm text-red-11">{saveError()}</p>
              </Show>
            </div>
            <div class="flex justify-end gap-2 border-t border-line px-6 py-4">
              <Button variant="secondary" disabled={saving()} onClick={() => props.onClose()}>
                {t('common.cancel')}
              </Button>
              <Button disabled={!canSave()} data-action="save-task" onClick={() => void save()}>
                <Show when={saving()} fallback={<CalendarClock size={16} />}>
                  <Loader2 size={16} class="animate-spin" />
                </Show>
                {saving() ? t('common.loading') : props.task ? t('scheduler.save_changes') : t('scheduler.create_task')}
              </Button>
            </div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog>
  );
}
