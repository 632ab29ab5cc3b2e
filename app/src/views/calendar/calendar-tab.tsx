// The activity calendar: a month grid, a week of day columns and a day of workspace columns, on
// our own grid. Long columns are virtual lists, so a busy month stays quick.
import BarChart3 from 'lucide-solid/icons/chart-column';
import CalendarDays from 'lucide-solid/icons/calendar-days';
import ChevronDown from 'lucide-solid/icons/chevron-down';
import ChevronLeft from 'lucide-solid/icons/chevron-left';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import Filter from 'lucide-solid/icons/funnel';
import X from 'lucide-solid/icons/x';
import { VList } from 'virtua/solid';
import { createMemo, createSignal, For, onCleanup, Show } from 'solid-js';
import { useEvent } from '../../lib/events';
import { useI18n } from '../../lib/i18n/context';
import { useRegistryWorkspaces } from '../scheduler/workspaces';
import { dateLabel, dayKey, formatDuration, groupByDay, monthGrid, type CalendarEntry, type CalendarView, type WorkspaceLike } from './calendar';
import { createCalendarState, ipcCalendarQuery, type CalendarDeps } from './store';

export interface CalendarTabProps {
  workspaces?: () => readonly WorkspaceLike[];
  onViewSession?: (sessionId: string, eventId: string, workspaceId: string) => void;
  query?: CalendarDeps['query'];
}

const STATUS_KEY = { in_progress: 'calendar.status_in_progress', completed: 'calendar.status_completed', pending: 'calendar.status_pending' } as const;
const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export function CalendarTab(props: CalendarTabProps) {
  const { t } = useI18n();
  const registry = props.workspaces ? null : useRegistryWorkspaces();
  const workspaces = () => props.workspaces?.() ?? registry!.workspaces();
  const cal = createCalendarState({ query: props.query ?? ipcCalendarQuery, workspaces });
  cal.show();
  onCleanup(cal.hide);
  useEvent('session:status', () => cal.sessionStatusChanged());
  const [statsOpen, setStatsOpen] = createSignal(false);
  const [filterOpen, setFilterOpen] = createSignal(false);
  const byDay = createMemo(() => groupByDay(cal.events()));
  const selected = createMemo(() => cal.events().find((e) => e.id === cal.selectedEventId()) ?? null);
  const views: [CalendarView, string][] = [
    ['resourceTimeGridDay', 'calendar.view_day'],
    ['timeGridWeek', 'calendar.view_week'],
    ['dayGridMonth', 'calendar.view_month'],
  ];
  const btn = 'inline-flex items-center gap-1 rounded-md border border-gray-6 bg-gray-2 px-2.5 py-1.5 text-sm text-gray-12 hover:bg-gray-4 active:bg-gray-5';

  return (
    <div class="calendar-container flex flex-col gap-4 rounded-lg bg-gray-1 p-4" data-tab-view="calendar" data-loads={cal.loads()}>
      <div class="flex flex-wrap items-center gap-2">
        <CalendarDays size={18} class="text-gray-11" />
        <h2 class="mr-2 text-base font-semibold text-gray-12">{t('calendar.title')}</h2>
        <div class="flex gap-1">
          <For each={views}>
            {([v, key]) => (
              <button type="button" data-view-choice={v} aria-pressed={cal.view() === v} class={`${btn} ${cal.view() === v ? 'border-blue-8 bg-blue-3 text-blue-11' : ''}`} onClick={() => cal.setView(v)}>
                {t(key)}
              </button>
            )}
          </For>
        </div>
        <button type="button" class={btn} title={t('calendar.prev')} aria-label={t('calendar.prev')} data-action="prev" onClick={cal.goToPrev}><ChevronLeft size={16} /></button>
        <button type="button" class={btn} data-action="today" onClick={cal.goToToday}>{t('calendar.today')}</button>
        <button type="button" class={btn} title={t('calendar.next')} aria-label={t('calendar.next')} data-action="next" onClick={cal.goToNext}><ChevronRight size={16} /></button>
        <span class="ml-1 text-sm font-medium text-gray-12" data-date-label>{dateLabel(cal.view(), cal.selectedDate())}</span>
        <div class="relative ml-auto flex gap-2">
          <button type="button" class={btn} data-action="stats" onClick={() => setStatsOpen((o) => !o)}>
            <BarChart3 size={14} />
            <span data-total-events>{cal.statistics().totalEvents}</span> {t('calendar.events')}
            <ChevronDown size={14} />
          </button>
          <button type="button" class={btn} data-action="filter" onClick={() => setFilterOpen((o) => !o)}>
            <Filter size={14} />
            {cal.selectedWorkspaceIds().length ? `${cal.selectedWorkspaceIds().length} ${t('calendar.selected')}` : t('calendar.all_workspaces')}
            <ChevronDown size={14} />
          </button>
          <Show when={statsOpen()}>
            <div class="absolute right-0 top-10 z-20 w-60 rounded-lg border border-gray-7 bg-gray-2 p-3 text-sm shadow-lg" data-stats>
              <Stat label={t('calendar.total_events')} value={String(cal.statistics().totalEvents)} />
              <Stat label={t('calendar.completed')} value={String(cal.statistics().completedEvents)} tone="text-green-11" />
              <Stat label={t('calendar.in_progress')} value={String(cal.statistics().inProgressEvents)} tone="text-blue-11" />
              <Stat label={t('calendar.total_time')} value={formatDuration(cal.statistics().totalTime)} />
              <Stat label={t('calendar.avg_duration')} value={formatDuration(cal.statistics().avgDuration)} />
            </div>
          </Show>
          <Show when={filterOpen()}>
            <div class="absolute right-0 top-10 z-20 w-72 rounded-lg border border-gray-7 bg-gray-2 p-3 text-sm shadow-lg" data-filter>
              <div class="mb-2 flex items-center justify-between">
                <span class="font-medium text-gray-12">{t('calendar.filter_workspaces')}</span>
                <button type="button" class="text-xs text-blue-11" onClick={() => cal.setSelectedWorkspaceIds([])}>{t('calendar.clear_all')}</button>
              </div>
              <For each={workspaces()}>
                {(w) => (
                  <label class="flex items-start gap-2 py-1">
                    <input
                      type="checkbox"
                      checked={cal.selectedWorkspaceIds().includes(w.id)}
                      onChange={(e) => cal.setSelectedWorkspaceIds((ids) => (e.currentTarget.checked ? [...ids, w.id] : ids.filter((x) => x !== w.id)))}
                    />
                    <span class="min-w-0">
                      <span class="block text-gray-12">{w.name}</span>
                      <span class="block truncate text-xs text-gray-11">{w.path}</span>
                    </span>
                  </label>
                )}
              </For>
            </div>
          </Show>
        </div>
      </div>
      <div class="flex min-h-0 gap-4">
        <div class="min-w-0 flex-1">
          <Show when={cal.view() === 'dayGridMonth'}>
            <MonthGrid date={cal.selectedDate()} byDay={byDay()} onPick={cal.setSelectedEventId} />
          </Show>
          <Show when={cal.view() === 'timeGridWeek'}>
            <Columns
              columns={Array.from({ length: 7 }, (_, i) => {
                const d = new Date(cal.selectedDate().getFullYear(), cal.selectedDate().getMonth(), cal.selectedDate().getDate() - 3 + i);
                return { key: dayKey(d.getTime()), title: d.toLocaleDateString('zh-CN', { month: 'numeric', day: 'numeric', weekday: 'short' }), entries: byDay().get(dayKey(d.getTime())) ?? [] };
              })}
              onPick={cal.setSelectedEventId}
            />
          </Show>
          <Show when={cal.view() === 'resourceTimeGridDay' || cal.view() === 'timeGridDay'}>
            <Columns
              columns={[...workspaces()]
                .sort((a, b) => a.name.localeCompare(b.name))
                .concat(cal.events().some((e) => e.workspaceId === 'unknown') ? [{ id: 'unknown', name: 'Unknown', path: '' }] : [])
                .map((w) => ({ key: w.id, title: w.name, entries: cal.events().filter((e) => e.workspaceId === w.id).sort((a, b) => a.start - b.start) }))}
              onPick={cal.setSelectedEventId}
            />
          </Show>
        </div>
        <Show when={selected()}>
          {(e) => (
            <aside class="w-72 shrink-0 rounded-lg border border-gray-7 bg-gray-2 p-4 text-sm" data-event-panel>
              <div class="flex items-start justify-between gap-2">
                <h3 class="font-semibold text-gray-12">{e().title}</h3>
                <button type="button" aria-label={t('calendar.close')} onClick={() => cal.setSelectedEventId(null)}><X size={14} /></button>
              </div>
              <dl class="mt-3 flex flex-col gap-1.5 text-gray-11">
                <div>{t(STATUS_KEY[e().status])}</div>
                <div>{t('calendar.workspace')}: <span class="text-gray-12">{e().workspaceName}</span></div>
                <div>{t('calendar.session')}: <span class="text-gray-12">{e().sessionTitle}</span></div>
                <div>{t('calendar.duration')}: <span class="text-gray-12">{formatDuration(e().duration)}</span></div>
                <div>{new Date(e().start).toLocaleString('zh-CN', { hour12: false })}</div>
              </dl>
              <Show when={props.onViewSession}>
                <button type="button" class="mt-4 w-full rounded-lg bg-gray-12 px-3 py-2 text-sm font-medium text-gray-1" data-action="view-session" onClick={() => props.onViewSession!(e().sessionId, e().id, e().workspaceId)}>
                  {t('calendar.view_session')}
                </button>
              </Show>
            </aside>
          )}
        </Show>
      </div>
    </div>
  );
}

function Stat(props: { label: string; value: string; tone?: string }) {
  return (
    <div class="flex justify-between py-0.5">
      <span class="text-gray-11">{props.label}</span>
      <span class={props.tone ?? 'text-gray-12'}>{props.value}</span>
    </div>
  );
}

function EventChip(props: { e: CalendarEntry; onPick: (id: string) => void; compact?: boolean }) {
  return (
    <button
      type="button"
      data-event={props.e.id}
      data-status={props.e.status}
      class={`event-status-${props.e.status} flex w-full items-center gap-1 truncate rounded border border-violet-7 bg-violet-4 px-1.5 text-left text-xs text-gray-12 transition hover:scale-[1.02] hover:shadow ${props.compact ? 'py-0' : 'min-h-9 py-1'} ${props.e.status === 'pending' ? 'opacity-70' : ''}`}
      onClick={() => props.onPick(props.e.id)}
    >
      <Show when={props.e.status === 'in_progress'}>
        <span class="h-1.5 w-1.5 shrink-0 animate-pulse rounded-full bg-green-9" />
      </Show>
      <span class="shrink-0 text-gray-11">{hhmm(props.e.start)}</span>
      <span class="truncate">{props.e.title}</span>
    </button>
  );
}

function MonthGrid(props: { date: Date; byDay: Map<string, CalendarEntry[]>; onPick: (id: string) => void }) {
  const { t } = useI18n();
  const [more, setMore] = createSignal<string | null>(null);
  const today = dayKey(Date.now());
  return (
    <div class="grid grid-cols-7 overflow-hidden rounded-lg border border-gray-6" data-month-grid>
      <For each={monthGrid(props.date)}>
        {(d) => {
          const key = dayKey(d.getTime());
          const list = () => props.byDay.get(key) ?? [];
          const inMonth = d.getMonth() === props.date.getMonth();
          return (
            <div class={`relative min-h-24 border-b border-r border-gray-6 p-1 ${key === today ? 'bg-blue-2' : ''}`} data-day={key}>
              <div class={`text-right text-xs ${inMonth ? 'text-gray-12' : 'text-gray-11 opacity-60'}`}>{d.getDate()}</div>
              <div class="flex flex-col gap-0.5">
                <For each={list().slice(0, 5)}>{(e) => <EventChip e={e} onPick={props.onPick} compact />}</For>
                <Show when={list().length > 5}>
                  <button type="button" class="rounded bg-blue-3 px-1 text-left text-xs text-blue-11" data-more onClick={() => setMore(more() === key ? null : key)}>
                    +{list().length - 5} {t('calendar.events')}
                  </button>
                </Show>
              </div>
              <Show when={more() === key}>
                <div class="absolute left-0 top-6 z-10 w-64 rounded-lg border border-gray-7 bg-gray-2 p-2 shadow-lg" style={{ 'max-height': '350px' }}>
                  <VList data={list()} style={{ height: `${Math.min(list().length * 24, 320)}px` }}>
                    {(e) => <div class="pb-0.5"><EventChip e={e} onPick={props.onPick} compact /></div>}
                  </VList>
                </div>
              </Show>
            </div>
          );
        }}
      </For>
    </div>
  );
}

function Columns(props: { columns: { key: string; title: string; entries: CalendarEntry[] }[]; onPick: (id: string) => void }) {
  return (
    <div class="flex overflow-x-auto rounded-lg border border-gray-6" data-columns>
      <For each={props.columns}>
        {(c) => (
          <div class="min-w-32 flex-1 border-r border-gray-6" data-column={c.key}>
            <div class="border-b border-gray-6 bg-gray-2 px-2 py-1.5 text-xs font-medium text-gray-12">{c.title} <span class="text-gray-11">({c.entries.length})</span></div>
            <VList data={c.entries} style={{ height: '520px' }} data-event-list>
              {(e) => <div class="px-1 pt-1"><EventChip e={e} onPick={props.onPick} /></div>}
            </VList>
          </div>
        )}
      </For>
    </div>
  );
}
