// The left column of the session screen (recent sessions, progress, artifacts, context) and the
// minimap rail beside the messages.
import { Check, ChevronDown, ChevronRight, FileText, Folder, Plus } from 'lucide-solid';
import { createEffect, createSelector, createSignal, For, Index, on, onCleanup, onMount, Show, type JSX } from 'solid-js';
import type { VirtualizerHandle } from 'virtua/solid';
import { openPath } from '../../ipc/plugins/opener';
import { useI18n } from '../../lib/i18n/context';
import { pluginLabel, type Artifact } from './parts';
import type { SessionRecord, SessionStatus, TodoItem } from './types';

export type SectionName = 'progress' | 'artifacts' | 'context';

function Section(props: { id: string; title: string; open: boolean; onToggle: () => void; children: JSX.Element }) {
  return (
    <section id={props.id} class="rounded-lg border border-line bg-gray-1">
      <button type="button" class="flex w-full items-center gap-1.5 px-3 py-2 text-left text-xs font-semibold text-gray-12" onClick={props.onToggle} aria-expanded={props.open}>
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

/** How often, at most, the minimap's markers are placed again while the list is measured. */
export const PLACES_MS = 200;

export function MessageMinimap(props: { container: () => HTMLElement | undefined; handle: () => VirtualizerHandle | undefined; count: number; roles: () => string[]; ids: () => string[] }) {
  const { t } = useI18n();
  const [markers, setMarkers] = createSignal<{ top: number; role: string; id: string }[]>([]);
  const [activeIndex, setActiveIndex] = createSignal(-1);
  // Only the marker that stops being active and the one that becomes it are drawn again.
  const isActive = createSelector(activeIndex);
  let placed = -Infinity;
  let placeTimer: ReturnType<typeof setTimeout> | undefined;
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
    {
      timer = undefined;
      const el = props.container();
      const h = props.handle();
      if (!el || !h) return;
      const roles = props.roles();
      const ids = props.ids();
      const total = Math.max(1, el.scrollHeight);
      const visible = el.clientHeight;
      // The markers' places follow the list's measured sizes, which change as rows are first
      // drawn while the reader scrolls: at most every PLACES_MS (a long session has thousands
      // of markers), and only those whole pixels that moved are written.
      const now = performance.now();
      const old = markers();
      if (roles.length !== old.length || now - placed >= PLACES_MS) {
        placed = now;
        const out = roles.map((role, i) => ({ role, id: ids[i], top: Math.round((h.getItemOffset(i) / total) * visible) }));
        if (out.length !== old.length || out.some((m, i) => m.top !== old[i].top || m.role !== old[i].role || m.id !== old[i].id)) setMarkers(out);
      } else if (placeTimer === undefined) {
        placeTimer = setTimeout(() => {
          placeTimer = undefined;
          measure();
        }, PLACES_MS);
      }
      const centre = el.scrollTop + visible / 2;
      let best = -1;
      let bestD = Infinity;
      for (let i = 0; i < roles.length; i++) {
        const mid = h.getItemOffset(i) + h.getItemSize(i) / 2;
        const d = Math.abs(mid - centre);
        if (d < bestD) {
          bestD = d;
          best = i;
        }
      }
      setActiveIndex(best);
    }
  };
  onMount(() => {
    const el = props.container();
    el?.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    onCleanup(() => {
      el?.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      clearTimeout(placeTimer);
    });
  });
  // Measured again whenever the number of messages changes.
  createEffect(on(() => props.count, measure));
  return (
    <nav class="sv-minimap" aria-label="minimap" data-minimap>
      <Index each={markers()}>
        {(marker, i) => {
          const m = () => marker();
          return (
          <button
            type="button"
            class={`sv-marker ${m().role === 'user' ? 'sv-marker-user' : ''} ${isActive(i) ? 'sv-marker-active' : ''}`}
            style={{ top: `${m().top}px` }}
            title={t(m().role === 'user' ? 'session.minimap.user' : 'session.minimap.agent')}
            aria-label={`${t(m().role === 'user' ? 'session.minimap.user' : 'session.minimap.agent')} message ${i + 1}`}
            aria-current={isActive(i) ? 'true' : undefined}
            onClick={() => props.handle()?.scrollToIndex(i, { align: 'center', smooth: true })}
          />
          );
        }}
      </Index>
    </nav>
  );
}
