// The reset dialog: the mode's title and warning, the typed confirmation, and the button that
// resets and restarts, enabled only once the word is typed and no run is active.
import { Dialog } from '../../ui/dialog';
import X from 'lucide-solid/icons/x';
import { Show } from 'solid-js';
import { translate, type Language } from '../../lib/i18n';
import { Button } from '../../ui/button';
import { TextInput } from '../../ui/text-input';
import type { ResetMode } from './reset';

export interface ResetModalProps {
  open: boolean;
  mode: ResetMode;
  text: string;
  busy: boolean;
  canReset: boolean;
  hasActiveRuns: boolean;
  language: Language;
  onClose: () => void;
  onConfirm: () => void;
  onTextChange: (text: string) => void;
}

export function ResetModal(props: ResetModalProps) {
  const t = (key: string) => translate(key, props.language);
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && !props.busy && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-40 bg-black/40" />
        <div class="fixed inset-0 z-50 flex items-center justify-center p-4">
          <Dialog.Content class="w-full max-w-md rounded-2xl border border-line bg-gray-1 p-6 shadow-xl" data-dialog="reset">
            <div class="flex items-start justify-between gap-3">
              <Dialog.Title class="text-lg font-semibold text-gray-12">
                {props.mode === 'onboarding' ? t('settings.reset_onboarding_title') : t('settings.reset_app_data_title')}
              </Dialog.Title>
              <button
                type="button"
                class="rounded-md p-1 text-gray-11 hover:bg-gray-4 disabled:opacity-50"
                aria-label={t('settings.reset_cancel')}
                disabled={props.busy}
                onClick={() => props.onClose()}
                data-action="close-reset"
              >
                <X size={16} />
              </button>
            </div>
            {/* The hint is the text table's own markup: it only sets the word in a fixed-width face. */}
            {/* eslint-disable-next-line solid/no-innerhtml -- a fixed text of the page's own tables, no outside input */}
            <p class="mt-2 text-sm text-gray-11" innerHTML={t('settings.reset_confirmation_hint')} />
            <div class="mt-4 rounded-lg border border-line bg-gray-2 p-3 text-sm text-gray-12">
              {props.mode === 'onboarding' ? t('settings.reset_onboarding_warning') : t('settings.reset_app_data_warning')}
              <Show when={props.hasActiveRuns}>
                <div class="mt-2 text-red-11" data-reset-active-runs>
                  {t('settings.reset_stop_active_runs')}
                </div>
              </Show>
            </div>
            <div class="mt-4">
              <TextInput
                label={t('settings.reset_confirmation_label')}
                placeholder={t('settings.reset_confirmation_placeholder')}
                value={props.text}
                disabled={props.busy}
                onInput={(e) => props.onTextChange(e.currentTarget.value)}
                data-reset-confirmation
              />
            </div>
            <div class="mt-6 flex justify-end gap-2">
              <Button variant="secondary" disabled={props.busy} onClick={() => props.onClose()}>
                {t('settings.reset_cancel')}
              </Button>
              <Button variant="danger" disabled={!props.canReset} onClick={() => props.onConfirm()} data-action="confirm-reset">
                {t('settings.reset_confirm_button')}
              </Button>
            </div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog>
  );
}
