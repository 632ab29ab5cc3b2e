// The session store's two notices, each a row of its own above the view (root.tsx), so that it
// covers none of the view's controls: a user must be able to leave a session, switch workspaces or
// start a task while the disk is full.
//
// The save banner says that the sessions could not be saved (the disk under the data folder is
// full or refuses writes): shown while the program's writes of its session store fail, gone once
// one succeeds. The program says so by the event `store:save`; the banner also asks once when it
// appears, for a failure that came before the page.
//
// The set-aside notice says, once, that the program found its session journal damaged at start:
// since when changes may be missing, in which sessions, and where the part it could not read is
// kept. It stays until the user dismisses it, which the program remembers, so that a reload or
// another window does not tell it again.
import X from 'lucide-solid/icons/x';
import { createSignal, For, onMount, Show } from 'solid-js';
import { velkaStoreSaveState, velkaStoreSetAside, velkaStoreSetAsideDismiss } from '../ipc/ipc-api';
import type { SetAsideHistory } from '../ipc/types';
import { useEvent } from '../lib/events';
import { useI18n } from '../lib/i18n/context';

export type StoreSaveState = { error: string | null; folder: string };

export function SaveBanner() {
  const { t } = useI18n();
  const [state, setState] = createSignal<StoreSaveState | null>(null);
  let heard = false;
  useEvent<StoreSaveState>('store:save', (s) => {
    heard = true;
    setState(s);
  });
  onMount(() => {
    velkaStoreSaveState()
      .then((s) => {
        if (!heard) setState(s);
      })
      .catch(() => {});
  });
  return (
    <Show when={state()?.error}>
      {(error) => (
        <div
          class="shrink-0 border-b border-red-7 bg-red-3 px-4 py-2 text-sm text-red-12 [overflow-wrap:anywhere]"
          role="alert"
          data-store-save-banner
        >
          <span class="font-semibold">{t('store.unsaved_title')}</span>{' '}
          {t('store.unsaved_description', { folder: state()?.folder ?? '', error: error() })}
        </div>
      )}
    </Show>
  );
}

export function SetAsideNotice() {
  const { t, language } = useI18n();
  const [aside, setAside] = createSignal<SetAsideHistory | null>(null);
  onMount(() => {
    velkaStoreSetAside()
      .then((a) => setAside(a.files.length > 0 ? a : null))
      .catch(() => {});
  });
  // Chinese sentences follow each other without a space (the title is set apart by one in both).
  const sep = () => (language() === 'zh' ? '' : ' ');
  const when = (ms: number) =>
    new Date(ms).toLocaleString(language() === 'zh' ? 'zh-CN' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' });
  // Sessions by their titles; those whose start was lost (no record left, so no title either)
  // together, in words, never by their ids.
  const sessionNames = (sessions: SetAsideHistory['sessions']) => {
    const names = sessions.filter((s) => !s.lost).map((s) => s.title || t('session.untitled'));
    const lost = sessions.length - names.length;
    if (lost === 1) names.push(t('store.set_aside_lost_one'));
    else if (lost > 1) names.push(t('store.set_aside_lost_many', { count: lost }));
    return names.join(language() === 'zh' ? '、' : ', ');
  };
  const dismiss = () => {
    setAside(null);
    void velkaStoreSetAsideDismiss().catch(() => {});
  };
  return (
    <Show when={aside()}>
      {(a) => (
        <div
          class="flex shrink-0 items-start gap-3 border-b border-amber-7 bg-amber-3 px-4 py-2 text-sm text-amber-12 [overflow-wrap:anywhere]"
          role="status"
          data-store-set-aside
        >
          <div class="min-w-0 flex-1">
            <span class="font-semibold">{t('store.set_aside_title')}</span>{' '}
            <Show when={a().since}>{(since) => <>{t('store.set_aside_since', { time: when(since()) }) + sep()}</>}</Show>
            <Show when={a().sessions.length > 0}>
              <span data-store-set-aside-sessions>
                {t('store.set_aside_sessions', { sessions: sessionNames(a().sessions) })}
              </span>
              {sep()}
            </Show>
            {t('store.set_aside_kept', { folder: a().folder }) + ' '}
            <For each={a().files}>
              {(f, i) => (
                <>
                  <code class="font-mono text-xs" data-store-set-aside-file>
                    {f}
                  </code>
                  {i() < a().files.length - 1 ? ', ' : ''}
                </>
              )}
            </For>
          </div>
          <button
            type="button"
            class="shrink-0 rounded-md p-1 text-amber-12 hover:bg-amber-a4 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
            aria-label={t('store.set_aside_dismiss')}
            title={t('store.set_aside_dismiss')}
            onClick={dismiss}
            data-store-set-aside-dismiss
          >
            <X class="h-4 w-4" />
          </button>
        </div>
      )}
    </Show>
  );
}
