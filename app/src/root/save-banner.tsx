// The banner that says the sessions could not be saved (the disk under the data folder is full or
// refuses writes): shown while the program's writes of its session store fail, gone once one
// succeeds. The program says so by the event `store:save`; the banner also asks once when it
// appears, for a failure that came before the page.
import { createSignal, onMount, Show } from 'solid-js';
import { velkaStoreSaveState } from '../ipc/ipc-api';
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
          class="absolute inset-x-0 top-0 z-50 border-b border-red-7 bg-red-3 px-4 py-2 text-sm text-red-12"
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
