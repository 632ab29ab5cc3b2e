// The left column of the session screen (recent sessions, progress, artifacts, context) and the
// minimap rail beside the messages.
import Check from 'lucide-solid/icons/check';
import ChevronDown from 'lucide-solid/icons/chevron-down';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import FileText from 'lucide-solid/icons/file-text';
import Folder from 'lucide-solid/icons/folder';
import Plus from 'lucide-solid/icons/plus';
import { batch, createEffect, createSelector, createSignal, For, Index, on, onCleanup, onMount, Show, type JSX } from 'solid-js';
import { createStore, reconcile } from 'solid-js/store';
import type { VirtualizerHandle } from 'virtua/solid';
import { openPath } from '../../ipc/plugins/opener';
import { useI18n } from '../../lib/i18n/context';
import { pluginLabel, type Artifact } from './parts';
import type { SessionRecord, SessionStatus, TodoItem } from '../../lib/session-types';

export type SectionName = 'progress' | 'artifacts' | 'context';

function Section(props: { id: string; title: string; open: boolean; onToggle: () => void; children: JSX.Element }) {
  return (
    <section id={props.id} class="rounded-lg border border-line bg-gray-1">
      <button type="button" class="flex w-full items-center gap-1.5 px-3 py-2 text-left text-xs font-semibold text-gray-12" onClick={() => props.onToggle()} aria-expanded={props.open}>
        {props.open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
        {props.title}
      </button>
      <Show when={props.open}>
        <div class="px-3 pb-3">{props.children}</div>
      </Show>
    </section>
  );
}

export function Sidebar(props: {
  todos: TodoItem[];
  artifacts: Artifact[];
  activePlugins: string[];
  activePluginStatus: string | null;
  authorizedDirs: string[];
  workingFiles: string[];
  expanded: Record<SectionName, boolean>;
  onToggleSection: (name: SectionName) => void;
  onOpenArtifact: (a: Artifact) => void;
  sessions: SessionRecord[];
  selectedSessionId: string | null;
  onSelectSession: (id: string) => void;
  sessionStatusById: Record<string, SessionStatus>;
  onCreateSession: () => void;
  newTaskDisabled: boolean;
}) {
  const { t } = useI18n();
  const todos = () => props.todos.filter((x) => (x.content ?? '').trim() !== '');
  const lastSegment = (p: string) => p.split(/[/\\]/).filter(Boolean).pop() ?? p;
  return (
    <aside class="sv-sidebar" data-session-sidebar>
      <button type="button" class="sv-btn sv-btn-primary w-full" disabled={props.newTaskDisabled} onClick={() => props.onCreateSession()} data-new-task>
        <Plus size={15} />
        {t('session.new_task')}
      </button>
      <div>
        <div class="mb-1 px-1 text-xs font-semibold text-gray-11">{t('session.recents')}</div>
        <For each={props.sessions.slice(0, 8)}>
          {(s) => {
            const status = () => props.sessionStatusById[s.id];
            return (
              <button
                type="button"
                class={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] ${
                  s.id === props.selectedSessionId ? 'bg-gray-a4 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3'
                }`}
                onClick={() => {
                  console.log('[Sidebar] select', s.id, status());
                  props.onSelectSession(s.id);
                }}
                data-recent-session={s.id}
                aria-current={s.id === props.selectedSessionId ? 'true' : undefined}
                title={s.title || t('session.untitled')}
              >
                <span class="min-w-0 flex-1 truncate">{s.title || t('session.untitled')}</span>
                <Show when={status() === 'running' || status() === 'retry'}>
                  <span class={`inline-flex items-center gap-1 rounded-full px-1.5 text-[11px] ${status() === 'running' ? 'bg-violet-3 text-violet-11' : 'bg-gray-3 text-gray-11'}`}>
                    <span class={`h-1.5 w-1.5 rounded-full ${status() === 'running' ? 'animate-pulse bg-violet-9' : 'bg-gray-9'}`} />
                    {t(status() === 'running' ? 'status.running' : 'session.retrying')}
                  </span>
                </Show>
              </button>
            );
          }}
        </For>
      </div>
      <Show when={todos().length > 0}>
        <Section id="sidebar-progress" title={t('session.progress')} open={props.expanded.progress} onToggle={() => props.onToggleSection('progress')}>
          <ol class="flex flex-col gap-1.5" data-progress>
            <For each={todos()}>
              {(item) => (
                <li class="flex items-start gap-2 text-[13px]" data-todo-status={item.status}>
                  <span
                    class={`mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded-full ${
                      item.status === 'completed' ? 'bg-green-9 text-white' : item.status === 'inprogress' || item.status === 'in_progress' ? 'bg-blue-3' : 'bg-gray-4'
                    }`}
                  >
                    <Show when={item.status === 'completed'}>
                      <Check size={10} />
                    </Show>
                    <Show when={item.status === 'inprogress' || item.status === 'in_progress'}>
                      <span class="h-1.5 w-1.5 animate-pulse rounded-full bg-blue-9" />
                    </Show>
                  </span>
                  <span class={item.status === 'completed' ? 'text-gray-11 line-through' : 'text-gray-12'}>{item.content}</span>
                </li>
              )}
            </For>
          </ol>
        </Section>
      </Show>
      <Section id="sidebar-artifacts" title={t('session.artifacts')} open={props.expanded.artifacts} onToggle={() => props.onToggleSection('artifacts')}>
        <Show when={props.artifacts.length > 0} fallback={<p class="text-xs text-gray-11">{t('session.no_artifacts')}</p>}>
          <For each={props.artifacts}>
            {(a) => (
              <button type="button" class="flex w-full items-center gap-2 rounded px-1 py-1 text-left text-[13px] text-gray-12 hover:bg-gray-a3" onClick={() => props.onOpenArtifact(a)} title={a.path}>
                <FileText size={13} class="shrink-0 text-gray-11" />
                <span class="truncate">{a.name}</span>
              </button>
            )}
          </For>
        </Show>
      </Section>
      <Section id="sidebar-context" title={t('session.context')} open={props.expanded.context} onToggle={() => props.onToggleSection('context')}>
        <Show when={props.activePlugins.length > 0 || props.activePluginStatus}>
          <div class="mb-2 text-xs font-medium text-gray-11">{t('session.active_plugins')}</div>
          <Show when={props.activePlugins.length > 0} fallback={<p class="text-xs text-gray-11">{props.activePluginStatus || t('session.no_plugins')}</p>}>
            <For each={props.activePlugins}>
              {(p) => (
                <div class="flex items-center gap-2 text-[13px] text-gray-12">
                  <span class="h-1.5 w-1.5 rounded-full bg-green-9" />
                  {pluginLabel(p)}
                </div>
              )}
            </For>
          </Show>
        </Show>
        <div class="mb-1 mt-1 text-xs font-medium text-gray-11">{t('session.selected_folders')}</div>
        <For each={props.authorizedDirs.slice(0, 3)}>
          {(dir) => (
            <button
              type="button"
              class="flex w-full items-center gap-2 rounded px-1 py-1 text-left text-[13px] text-gray-12 hover:bg-gray-a3"
              title={dir}
              onClick={() => openPath(dir).catch((e) => console.error('Failed to open folder:', e))}
              data-folder
            >
              <Folder size={13} class="shrink-0 text-gray-11" />
              <span class="truncate">{lastSegment(dir)}</span>
            </button>
          )}
        </For>
        <div class="mb-1 mt-2 text-xs font-medium text-gray-11">{t('session.working_files')}</div>
        <Show when={props.workingFiles.length > 0} fallback={<p class="text-xs text-gray-11">{t('session.none_yet')}</p>}>
          <For each={props.workingFiles}>{(f) => <div class="truncate text-[13px] text-gray-12">{f}</div>}</For>
        </Show>
      </Section>
    </aside>
  );
}

/** A message the minimap marks: its id, its role and its place in the message list. */
export interface MinimapEntry {
  id: string;
  role: 'user' | 'assistant';
  index: number;
}

/** Where the message list lies in its scroll area, from the list's own measurements (rows not
 *  yet drawn count at the list's estimate of their size). */
export interface ListGeometry {
  /** The list's start below the top of the area's content. */
  listStart: number;
  scrollTop: number;
  scrollHeight: number;
  viewHeight: number;
  offsetOf: (index: number) => number;
  sizeOf: (index: number) => number;
}

/**
 * The minimap's layout: one marker per message, each at its message's place in the whole
 * scroll height scaled to the area's visible height; the active message is the one whose centre
 * is nearest the centre of what is on screen (its position among the entries, -1 without any).
 */
export function minimapLayout(entries: readonly MinimapEntry[], g: ListGeometry): { tops: number[]; active: number } {
  const total = Math.max(1, g.scrollHeight);
  const tops = entries.map((e) => Math.round(((g.listStart + g.offsetOf(e.index)) / total) * g.viewHeight));
  if (entries.length === 0) return { tops, active: -1 };
  // The centres grow with the position: the first at or past the screen's centre, or the one
  // before it.
  const target = g.scrollTop + g.viewHeight / 2;
  const centre = (k: number) => g.listStart + g.offsetOf(entries[k].index) + g.sizeOf(entries[k].index) / 2;
  let lo = 0;
  let hi = entries.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (centre(mid) < target) lo = mid + 1;
    else hi = mid;
  }
  const active = lo > 0 && target - centre(lo - 1) <= Math.abs(centre(lo) - target) ? lo - 1 : lo;
  return { tops, active };
}

export function MessageMinimap(props: {
  container: () => HTMLElement | undefined;
  handle: () => VirtualizerHandle | undefined;
  entries: readonly MinimapEntry[];
}) {
  const { t } = useI18n();
  // One top per marker, changed one by one: a measurement that moves a few messages redraws
  // only their markers, and a scroll only the two whose active state changes.
  const [tops, setTops] = createStore<number[]>([]);
  const [active, setActive] = createSignal(-1);
  const isActive = createSelector(active);
  let listStart = 0;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Measured in a task just after the next frame is drawn, when the layout is fresh: reading
  // it in the frame itself, before the frame's other changes, would lay out twice.
  const measure = () => {
    if (frame || timer !== undefined) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      timer = setTimeout(read, 0);
    });
  };
  const read = () => {
    timer = undefined;
    const el = props.container();
    const handle = props.handle();
    if (!el || !handle) return;
    const list = el.querySelector<HTMLElement>('[data-message-list]');
    if (list) listStart = list.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    const layout = minimapLayout(props.entries, {
      listStart,
      scrollTop: el.scrollTop,
      scrollHeight: el.scrollHeight,
      viewHeight: el.clientHeight,
      offsetOf: (i) => handle.getItemOffset(i),
      sizeOf: (i) => handle.getItemSize(i),
    });
    batch(() => {
      if (tops.length !== layout.tops.length) setTops(reconcile(layout.tops));
      else layout.tops.forEach((top, i) => tops[i] !== top && setTops(i, top));
      setActive(layout.active);
    });
  };
  onMount(() => {
    const el = props.container();
    el?.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    // Rows change their size as the list measures them and as a stream grows.
    const observer = el && typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    for (const child of el ? Array.from(el.children) : []) observer?.observe(child);
    onCleanup(() => {
      el?.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
      observer?.disconnect();
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    });
  });
  // Measured again whenever the messages marked change, and once the list is there.
  createEffect(on(() => [props.entries, props.handle()], measure));
  return (
    <nav class="sv-minimap" aria-label="minimap" data-minimap>
      <Index each={props.entries}>
        {(entry, i) => {
          const label = () => t(entry().role === 'user' ? 'session.minimap.user' : 'session.minimap.agent');
          return (
            <button
              type="button"
              classList={{ 'sv-marker': true, 'sv-marker-user': entry().role === 'user', 'sv-marker-active': isActive(i) }}
              style={{ top: `${tops[i] ?? 0}px` }}
              title={label()}
              aria-label={`${label()} message ${i + 1}`}
              aria-current={isActive(i) ? 'true' : undefined}
              data-minimap-marker={entry().id}
              onClick={() => props.handle()?.scrollToIndex(entry().index, { align: 'center', smooth: true })}
            />
          );
        }}
      </Index>
    </nav>
  );
}
