// The activity calendar: a month grid, and a time grid of hour slots for a week of days or a day
// of workspace columns, opened at the current time with a line across it. A day cell draws a few
// events and a "+n more" link that lists them all; a column draws only the blocks near what is in
// view, so a busy day stays quick.
import BarChart3 from 'lucide-solid/icons/chart-column';
import CalendarDays from 'lucide-solid/icons/calendar-days';
import ChevronDown from 'lucide-solid/icons/chevron-down';
import ChevronLeft from 'lucide-solid/icons/chevron-left';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import Clock from 'lucide-solid/icons/clock';
import ExternalLink from 'lucide-solid/icons/external-link';
import Filter from 'lucide-solid/icons/funnel';
import X from 'lucide-solid/icons/x';
import { VList } from 'virtua/solid';
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from 'solid-js';
import { useEvent } from '../../lib/events';
import { useI18n } from '../../lib/i18n/context';
import { useRegistryWorkspaces } from '../../lib/registry-workspaces';
import { blockBox, CELL_LIMIT, dateLabel, dayKey, formatDuration, groupByDay, HOUR_PX, monthGrid, placeInDay, rangeText, scrollTopForNow, SLOT_OVERLAP, type CalendarEntry, type CalendarView, type Placed, type WorkspaceLike } from './calendar';
import { createCalendarState, ipcCalendarQuery, type CalendarDeps, type CalendarState } from './store';

export interface CalendarTabProps {
  workspaces?: () => readonly WorkspaceLike[];
  onViewSession?: (sessionId: string, eventId: string, workspaceId: string) => void;
  query?: CalendarDeps['query'];
  /** A state that outlives the tab (the drawer's); without it the tab makes its own. */
  state?: CalendarState;
}

const STATUS_KEY = { in_progress: 'calendar.status_in_progress', completed: 'calendar.status_completed', pending: 'calendar.status_pending' } as const;
const STATUS_DOT = { in_progress: 'bg-blue-9 animate-pulse', completed: 'bg-green-9', pending: 'bg-gray-9' } as const;
const STATUS_TEXT = { in_progress: 'text-blue-11', completed: 'text-green-12', pending: 'text-gray-11' } as const;
const LOCALE = { en: 'en-US', zh: 'zh-CN' } as const;
const byStart = (a: CalendarEntry, b: CalendarEntry) => a.start - b.start || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export function CalendarTab(props: CalendarTabProps) {
  const { t, language } = useI18n();
  const locale = () => LOCALE[language()] ?? 'en-US';
  // Whether the workspaces, the state and the query are handed in is fixed for the tab's life (a
  // test hands them in); a context is read at setup.
  // eslint-disable-next-line solid/reactivity -- see above
  const registry = props.workspaces ? null : useRegistryWorkspaces();
  const workspaces = () => props.workspaces?.() ?? registry!.workspaces();
  // eslint-disable-next-line solid/reactivity -- see above
  const cal = props.state ?? createCalendarState({ query: props.query ?? ipcCalendarQuery, workspaces });
  cal.show();
  onCleanup(cal.hide);
  useEvent('session:status', () => cal.sessionStatusChanged());
  // The statistics box and the filter box open at the same place: opening one closes the other.
  const [box, setBox] = createSignal<'stats' | 'filter' | null>(null);
  const statsOpen = () => box() === 'stats';
  const filterOpen = () => box() === 'filter';
  const toggleBox = (which: 'stats' | 'filter') => setBox((b) => (b === which ? null : which));
  const boxButton: Partial<Record<'stats' | 'filter', HTMLButtonElement>> = {};
  let boxes: HTMLDivElement | undefined;
  // Escape with a box open closes that box (and only it), before the drawer hears the key; the
  // focus, when it was in the box (or nowhere), goes to the button that opened it. A more
  // pop-over open too is closed by the next Escape.
  const onBoxKey = (e: KeyboardEvent) => {
    const open = box();
    if (e.key !== 'Escape' || open === null || e.defaultPrevented) return;
    e.stopPropagation();
    e.preventDefault();
    const active = document.activeElement;
    const focusBack = !active || active === document.body || (boxes?.contains(active) ?? false);
    setBox(null);
    if (focusBack) boxButton[open]?.focus({ preventScroll: true });
  };
  window.addEventListener('keydown', onBoxKey, true);
  onCleanup(() => window.removeEventListener('keydown', onBoxKey, true));
  const byDay = createMemo(() => groupByDay(cal.events()));
  const selected = createMemo(() => cal.events().find((e) => e.id === cal.selectedEventId()) ?? null);
  const views: [CalendarView, string][] = [
    ['resourceTimeGridDay', 'calendar.view_day'],
    ['timeGridWeek', 'calendar.view_week'],
    ['dayGridMonth', 'calendar.view_month'],
  ];
  const base = 'inline-flex items-center gap-1 rounded-md border px-2.5 py-1.5 text-sm';
  const btn = `${base} border-gray-6 bg-gray-2 text-gray-12 hover:bg-gray-4 active:bg-gray-5`;
  const chosen = `${base} border-blue-8 bg-blue-4 font-medium text-blue-12`;
  const midnight = (d: Date, offset = 0) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset).getTime();

  return (
    <div class="calendar-container flex flex-1 flex-col gap-4 rounded-lg bg-gray-1 p-4" data-tab-view="calendar" data-loads={cal.loads()}>
      <div class="flex flex-wrap items-center gap-2">
        <CalendarDays size={18} class="text-gray-11" />
        <h2 class="mr-2 text-base font-semibold text-gray-12">{t('calendar.title')}</h2>
        <div class="flex gap-1">
          <For each={views}>
            {([v, key]) => (
              <button type="button" data-view-choice={v} aria-pressed={cal.view() === v} class={cal.view() === v ? chosen : btn} onClick={() => cal.setView(v)}>
                {t(key)}
              </button>
            )}
          </For>
        </div>
        <button type="button" class={btn} title={t('calendar.prev')} aria-label={t('calendar.prev')} data-action="prev" onClick={cal.goToPrev}><ChevronLeft size={16} /></button>
        <button type="button" class={btn} data-action="today" onClick={cal.goToToday}>{t('calendar.today')}</button>
        <button type="button" class={btn} title={t('calendar.next')} aria-label={t('calendar.next')} data-action="next" onClick={cal.goToNext}><ChevronRight size={16} /></button>
        <span class="ml-1 text-sm font-medium text-gray-12" data-date-label>{dateLabel(cal.view(), cal.selectedDate())}</span>
        <div class="relative z-30 ml-auto flex gap-2" ref={boxes}>
          <button type="button" class={btn} ref={(b) => (boxButton.stats = b)} data-action="stats" aria-expanded={statsOpen()} onClick={() => toggleBox('stats')}>
            <BarChart3 size={14} />
            <span data-total-events>{cal.statistics().totalEvents}</span> {t('calendar.events')}
            <ChevronDown size={14} />
          </button>
          <button type="button" class={btn} ref={(b) => (boxButton.filter = b)} data-action="filter" aria-expanded={filterOpen()} onClick={() => toggleBox('filter')}>
            <Filter size={14} />
            {cal.selectedWorkspaceIds().length ? `${cal.selectedWorkspaceIds().length} ${t('calendar.selected')}` : t('calendar.all_workspaces')}
            <ChevronDown size={14} />
          </button>
          <Show when={statsOpen()}>
            <div class="absolute right-0 top-10 z-20 w-60 rounded-lg border border-gray-7 bg-gray-1 p-3 text-sm shadow-lg" data-stats>
              <Stat label={t('calendar.total_events')} value={String(cal.statistics().totalEvents)} />
              <Stat label={t('calendar.completed')} value={String(cal.statistics().completedEvents)} tone="text-green-11" />
              <Stat label={t('calendar.in_progress')} value={String(cal.statistics().inProgressEvents)} tone="text-blue-11" />
              <Stat label={t('calendar.total_time')} value={formatDuration(cal.statistics().totalTime)} />
              <Stat label={t('calendar.avg_duration')} value={formatDuration(cal.statistics().avgDuration)} />
            </div>
          </Show>
          <Show when={filterOpen()}>
            <div class="absolute right-0 top-10 z-20 w-72 rounded-lg border border-gray-7 bg-gray-1 p-3 text-sm shadow-lg" data-filter>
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
      {/* The time grids take the height the drawer has left below the header. */}
      <div class="flex flex-1 gap-4">
        <div class="flex min-w-0 flex-1 flex-col">
          <Show when={cal.view() === 'dayGridMonth'}>
            <MonthGrid date={cal.selectedDate()} byDay={byDay()} onPick={cal.setSelectedEventId} />
          </Show>
          <Show when={cal.view() === 'timeGridWeek'}>
            <TimeGrid
              view="timeGridWeek"
              columns={Array.from({ length: 7 }, (_, i) => {
                const start = midnight(cal.selectedDate(), i - 3);
                const title = new Date(start).toLocaleDateString(locale(), { month: 'numeric', day: 'numeric', weekday: 'short' });
                return { key: dayKey(start), title, midnight: start, entries: byDay().get(dayKey(start)) ?? [] };
              })}
              onPick={cal.setSelectedEventId}
            />
          </Show>
          <Show when={cal.view() === 'resourceTimeGridDay' || cal.view() === 'timeGridDay'}>
            <TimeGrid
              view={cal.view()}
              columns={[...workspaces()]
                .sort((a, b) => a.name.localeCompare(b.name))
                .concat(cal.events().some((e) => e.workspaceId === 'unknown') ? [{ id: 'unknown', name: 'Unknown', path: '' }] : [])
                .map((w) => ({ key: w.id, title: w.name, midnight: midnight(cal.selectedDate()), entries: cal.events().filter((e) => e.workspaceId === w.id).sort(byStart) }))}
              onPick={cal.setSelectedEventId}
            />
          </Show>
        </div>
        <Show when={selected()}>
          {(e) => (
            <aside class="w-72 shrink-0 self-start rounded-lg border border-gray-7 bg-gray-2 p-4 text-sm [overflow-wrap:anywhere]" data-event-panel>
              <div class="flex items-center justify-between gap-2">
                <h3 class="font-semibold text-gray-12">{t('calendar.event_details')}</h3>
                <button type="button" class="rounded p-0.5 text-gray-11 hover:bg-gray-a3" title={t('calendar.close')} aria-label={t('calendar.close')} data-action="close-event" onClick={() => cal.setSelectedEventId(null)}>
                  <X size={14} />
                </button>
              </div>
              <p class="mt-3 font-medium text-gray-12" data-event-title>{e().title}</p>
              <div class={`mt-1 flex items-center gap-1.5 ${STATUS_TEXT[e().status]}`} data-event-status={e().status}>
                <span class={`h-2 w-2 shrink-0 rounded-full ${STATUS_DOT[e().status]}`} />
                {t(STATUS_KEY[e().status])}
              </div>
              <div class="mt-3 flex items-start gap-1.5 text-gray-12">
                <Clock size={14} class="mt-0.5 shrink-0 text-gray-11" />
                <span data-event-range>{rangeText(e().start, e().end, locale())}</span>
              </div>
              <div class="ml-5 text-gray-11">
                {t('calendar.duration')}: <span class="text-gray-12">{formatDuration(e().duration)}</span>
              </div>
              <div class="mt-3 flex flex-col gap-1.5 text-gray-11">
                <div>{t('calendar.workspace')}: <span class="text-gray-12">{e().workspaceName}</span></div>
                <div>{t('calendar.session')}: <span class="text-gray-12">{e().sessionTitle}</span></div>
                <div data-event-type>{t('calendar.type')}: <span class="text-gray-12">Assistant</span></div>
              </div>
              <Show when={props.onViewSession}>
                <button type="button" class="mt-4 flex w-full items-center justify-center gap-1.5 rounded-lg bg-gray-12 px-3 py-2 text-sm font-medium text-gray-1" data-action="view-session" onClick={() => props.onViewSession!(e().sessionId, e().id, e().workspaceId)}>
                  <ExternalLink size={14} />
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

function EventChip(props: { e: CalendarEntry; onPick: (id: string) => void; compact?: boolean; block?: boolean; second?: string }) {
  const dot = () => (
    <Show when={props.e.status === 'in_progress'}>
      <span class="h-1.5 w-1.5 shrink-0 animate-pulse rounded-full bg-green-9" />
    </Show>
  );
  return (
    <button
      type="button"
      data-event={props.e.id}
      data-status={props.e.status}
      class={`event-status-${props.e.status} flex w-full overflow-hidden rounded border border-violet-7 bg-violet-4 px-1.5 text-left text-xs text-gray-12 transition hover:shadow ${props.block ? 'h-full flex-col items-start py-0.5' : `items-center gap-1 truncate hover:scale-[1.02] ${props.compact ? 'py-0' : 'min-h-9 py-1'}`} ${props.e.status === 'pending' ? 'opacity-70' : ''}`}
      onClick={() => props.onPick(props.e.id)}
    >
      <Show
        when={props.block}
        fallback={
          <>
            {dot()}
            <span class="shrink-0 text-gray-11">{hhmm(props.e.start)}</span>
            <span class="truncate">{props.e.title}</span>
          </>
        }
      >
        <span class="flex w-full items-center gap-1 overflow-hidden whitespace-nowrap text-gray-11">
          {dot()}
          <span class="truncate">{hhmm(props.e.start)} - {hhmm(props.e.end)}</span>
        </span>
        <span class="w-full truncate">{props.second ?? props.e.title}</span>
      </Show>
    </button>
  );
}

/**
 * A block brought to the front (pointed at or focused): drawn across its whole column, with its
 * whole time and title wrapped onto as many lines as they need. The block's own box below it
 * still takes the presses; this only shows.
 */
function BlockFront(props: { e: CalendarEntry; second?: string }) {
  return (
    <div
      aria-hidden="true"
      class="absolute inset-x-0.5 top-0 hidden min-h-full flex-col rounded border border-violet-7 bg-violet-4 px-1.5 py-0.5 text-xs text-gray-12 shadow-lg [overflow-wrap:anywhere] group-focus-within:flex group-focus-within:ring-2 group-focus-within:ring-blue-8 group-hover:flex"
      data-block-front={props.e.id}
    >
      <span class="flex items-center gap-1 text-gray-11">
        <Show when={props.e.status === 'in_progress'}>
          <span class="h-1.5 w-1.5 shrink-0 animate-pulse rounded-full bg-green-9" />
        </Show>
        {hhmm(props.e.start)} - {hhmm(props.e.end)}
      </span>
      <span>{props.second ?? props.e.title}</span>
    </div>
  );
}

/** Which cell's "+n more" pop-over is open; Escape closes it (and only it, unless the key closed
 *  something else already), before the drawer hears the key. */
function createMorePopover() {
  const [more, setMore] = createSignal<string | null>(null);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || more() === null || e.defaultPrevented) return;
    e.stopPropagation();
    e.preventDefault();
    setMore(null);
  };
  window.addEventListener('keydown', onKey, true);
  onCleanup(() => window.removeEventListener('keydown', onKey, true));
  return {
    isOpen: (key: string) => more() === key,
    toggle: (key: string) => setMore(more() === key ? null : key),
  };
}

/** A cell's link to the events it does not draw: the pop-over below it lists all of the cell's events. */
function MoreLink(props: { entries: CalendarEntry[]; hidden: number; open: boolean; onToggle: () => void; onPick: (id: string) => void; alignRight?: boolean }) {
  const { t } = useI18n();
  return (
    <div class="relative">
      <button type="button" class="calendar-more-link w-full rounded bg-blue-3 px-1 text-left text-xs text-blue-12" aria-expanded={props.open} data-more onClick={() => props.onToggle()}>
        {t('calendar.more').replace('{n}', String(props.hidden))}
      </button>
      <Show when={props.open}>
        {/* Below its link, which stays pressable to close it. */}
        <div class={`absolute top-full z-20 mt-1 w-64 rounded-lg border border-gray-7 bg-gray-2 p-2 font-normal shadow-lg ${props.alignRight ? 'right-0' : 'left-0'}`} data-more-popover>
          {/* Rows of 22 px (an 18 px chip and its gap): a short list fits without a blank below it. */}
          <VList data={props.entries} style={{ height: `${Math.min(props.entries.length * 22, 320)}px` }} data-more-list>
            {(e) => <div class="pb-1"><EventChip e={e} onPick={props.onPick} compact /></div>}
          </VList>
        </div>
      </Show>
    </div>
  );
}

function MonthGrid(props: { date: Date; byDay: Map<string, CalendarEntry[]>; onPick: (id: string) => void }) {
  const more = createMorePopover();
  const today = dayKey(Date.now());
  const limit = CELL_LIMIT.dayGridMonth;
  return (
    <div class="grid grid-cols-7 rounded-lg border border-gray-6" data-month-grid>
      <For each={monthGrid(props.date)}>
        {(d) => {
          const key = dayKey(d.getTime());
          const list = () => props.byDay.get(key) ?? [];
          const inMonth = d.getMonth() === props.date.getMonth();
          return (
            <div class={`relative min-h-24 border-b border-r border-gray-6 p-1 ${key === today ? 'bg-blue-2' : ''}`} data-day={key}>
              <div class={`text-right text-xs ${inMonth ? 'text-gray-12' : 'text-gray-11'}`}>{d.getDate()}</div>
              <div class="flex flex-col gap-0.5">
                <For each={list().slice(0, limit)}>{(e) => <EventChip e={e} onPick={props.onPick} compact />}</For>
                <Show when={list().length > limit}>
                  <MoreLink entries={list()} hidden={list().length - limit} open={more.isOpen(key)} onToggle={() => more.toggle(key)} onPick={props.onPick} />
                </Show>
              </div>
            </div>
          );
        }}
      </For>
    </div>
  );
}

const HOURS = Array.from({ length: 24 }, (_, h) => h);

/**
 * Hour slots with a column per day or workspace; blocks placed by time, a line at the present.
 * Each column's entries come in start order; past the view's limit its heading has a more link.
 */
function TimeGrid(props: {
  view: CalendarView;
  columns: { key: string; title: string; midnight: number; entries: CalendarEntry[] }[];
  onPick: (id: string) => void;
}) {
  let scroller!: HTMLDivElement;
  const { t } = useI18n();
  const more = createMorePopover();
  const limit = () => CELL_LIMIT[props.view];
  const [top, setTop] = createSignal(0);
  // The grid's height follows the drawer's; blocks are drawn for about a screen above and two below.
  const [viewHeight, setViewHeight] = createSignal(560);
  onMount(() => {
    const watch = new ResizeObserver(() => setViewHeight(scroller.clientHeight));
    watch.observe(scroller);
    onCleanup(() => watch.disconnect());
  });
  const [now, setNow] = createSignal(Date.now());
  const timer = setInterval(() => setNow(Date.now()), 30_000);
  onCleanup(() => clearInterval(timer));
  // Opened (and on each change of view) an hour before the present.
  const toNow = () => {
    scroller.scrollTop = scrollTopForNow(new Date());
    setTop(scroller.scrollTop);
  };
  onMount(toNow);
  createEffect(on(() => props.view, () => requestAnimationFrame(toNow), { defer: true }));
  const full = 24 * HOUR_PX;
  const nowTop = (midnight: number) => {
    const at = now() - midnight;
    return at >= 0 && at < 86_400_000 ? (at / 3_600_000) * HOUR_PX : null;
  };
  return (
    // Its own stacking context, so that its heading row and blocks stay under the header's boxes.
    // No scroll anchoring: the heading row above the hours grows when a "+n more" link comes in,
    // and anchoring would then scroll the hours down by that much, away from the present.
    <div
      ref={scroller}
      class="relative isolate min-h-80 flex-1 basis-0 overflow-auto rounded-lg border border-gray-6 [overflow-anchor:none] focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
      // Scrolled by keyboard too, also when it holds no block to focus.
      tabIndex={0}
      role="region"
      aria-label={t(props.view === 'timeGridWeek' ? 'calendar.view_week' : 'calendar.view_day')}
      onScroll={() => setTop(scroller.scrollTop)}
      data-time-grid={props.view}
    >
      <div class="sticky top-0 z-20 flex min-w-max border-b border-gray-6 bg-gray-2">
        <div class="w-14 shrink-0" />
        <For each={props.columns}>
          {(c, i) => {
            // From the middle column on, the pop-over opens leftwards, so that it stays in view.
            // Keyed by the day too, so that a pop-over of one day does not stay open on the next.
            const key = () => `${c.key}@${c.midnight}`;
            return (
              <div class="min-w-32 flex-1 border-l border-gray-6 px-2 py-1.5 text-xs font-medium text-gray-12" data-column-head={c.key}>
                <div data-column-title={c.key}>
                  {c.title} <span class="text-gray-11">({c.entries.length})</span>
                </div>
                <Show when={c.entries.length > limit()}>
                  <div class="mt-1">
                    <MoreLink
                      entries={c.entries}
                      hidden={c.entries.length - limit()}
                      open={more.isOpen(key())}
                      onToggle={() => more.toggle(key())}
                      onPick={props.onPick}
                      alignRight={props.columns.length > 1 && i() >= (props.columns.length - 1) / 2}
                    />
                  </div>
                </Show>
              </div>
            );
          }}
        </For>
      </div>
      <div class="flex min-w-max" style={{ height: `${full}px` }}>
        <div class="relative w-14 shrink-0" aria-hidden="true">
          <For each={HOURS}>
            {(h) => (
              <div class="absolute right-1.5 -translate-y-1/2 text-[11px] text-gray-11" style={{ top: `${h * HOUR_PX}px` }}>
                {h === 0 ? '' : `${String(h).padStart(2, '0')}:00`}
              </div>
            )}
          </For>
        </div>
        <For each={props.columns}>
          {(c) => {
            // The first events of the day in start order; the others are behind the heading's link.
            const placed = createMemo(() => placeInDay(c.entries.slice(0, limit()), c.midnight));
            // Only the blocks near the visible part exist.
            const box = (p: Placed) => blockBox(p, SLOT_OVERLAP[props.view]);
            const near = createMemo(() => placed().filter((p) => p.top + p.height >= top() - viewHeight() && p.top <= top() + 2 * viewHeight()));
            return (
              <div
                class="relative min-w-32 flex-1 border-l border-gray-6"
                style={{ 'background-image': 'linear-gradient(to bottom, var(--gray-5) 1px, transparent 1px)', 'background-size': `100% ${HOUR_PX}px` }}
                data-column={c.key}
              >
                <For each={near()}>
                  {(p) => {
                    const second = () => (props.view === 'timeGridDay' ? p.e.workspaceName || 'Unknown' : undefined);
                    // The block's row spans the column but takes no presses itself: only the
                    // block's own box does, so that a press or a pointer goes to the block drawn
                    // there, also while another block is in front.
                    return (
                      <div
                        class="group pointer-events-none absolute inset-x-0 hover:z-20! focus-within:z-20!"
                        style={{ top: `${p.top}px`, height: `${p.height}px`, 'z-index': p.lane }}
                        data-block={p.e.id}
                      >
                        <div class="pointer-events-auto absolute inset-y-0 px-0.5" style={{ left: `${box(p).left}%`, width: `${box(p).width}%` }}>
                          <EventChip e={p.e} onPick={props.onPick} block second={second()} />
                        </div>
                        <BlockFront e={p.e} second={second()} />
                      </div>
                    );
                  }}
                </For>
                <Show when={nowTop(c.midnight)}>
                  {(y) => (
                    <div class="pointer-events-none absolute inset-x-0 z-10 border-t-2 border-red-9" style={{ top: `${y()}px` }} data-now-line>
                      <span class="absolute -left-1 -top-[5px] h-2 w-2 rounded-full bg-red-9" />
                    </div>
                  )}
                </Show>
              </div>
            );
          }}
        </For>
      </div>
    </div>
  );
}
