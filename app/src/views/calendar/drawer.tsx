// The calendar drawer: a panel from the right over a dimmed, blurred window. A press on the
// dimmed layer, Escape and the close button close it. Its state lives as long as the page, so
// reopening keeps the view, the workspace filter and the chosen event.
import { Dialog } from '../../ui/dialog';
import X from 'lucide-solid/icons/x';
import { createEffect, createRoot, createSignal } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { useRegistryWorkspaces } from '../../lib/registry-workspaces';
import type { WorkspaceLike } from './calendar';
import { CalendarTab } from './calendar-tab';
import { createCalendarState, ipcCalendarQuery, type CalendarState } from './store';

let kept: { state: CalendarState; setWorkspaces: (list: readonly WorkspaceLike[]) => void } | null = null;

/** The page's one calendar state, made on first use; the drawer shown hands it the workspaces. */
function keptCalendar() {
  if (!kept) {
    kept = createRoot(() => {
      const [workspaces, setWorkspaces] = createSignal<readonly WorkspaceLike[]>([]);
      return { state: createCalendarState({ query: ipcCalendarQuery, workspaces }), setWorkspaces };
    });
  }
  return kept;
}

export function CalendarDrawer(props: {
  open: boolean;
  onClose: () => void;
  onViewSession: (sessionId: string, eventId: string, workspaceId: string) => void;
}) {
  const { t } = useI18n();
  const registry = useRegistryWorkspaces();
  const calendar = keptCalendar();
  createEffect(() => calendar.setWorkspaces(registry.workspaces()));
  let panel: HTMLElement | undefined;
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-30 bg-black/40" data-calendar-overlay data-blur-behind />
        <Dialog.Content
          class="fixed inset-y-0 right-0 z-30 flex w-[min(64rem,92vw)] flex-col overflow-auto border-l border-line bg-gray-1 pt-10 shadow-2xl focus:outline-none"
          aria-label={t('calendar.title')}
          data-calendar-drawer
          ref={panel}
          onOpenAutoFocus={(e: Event) => {
            // The chosen view's button, not the close button before it in the page, nor another
            // view's button, which would then look chosen beside the chosen one.
            const first = panel?.querySelector<HTMLElement>('[data-tab-view="calendar"] [data-view-choice][aria-pressed="true"]');
            if (!first) return;
            e.preventDefault();
            first.focus();
          }}
        >
          <Dialog.CloseButton class="absolute right-3 top-3 z-10 rounded-md p-1 text-gray-11 hover:bg-gray-a3" aria-label={t('calendar.close')} title={t('calendar.close')}>
            <X class="h-4 w-4" />
          </Dialog.CloseButton>
          <CalendarTab state={calendar.state} workspaces={registry.workspaces} onViewSession={props.onViewSession} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog>
  );
}
