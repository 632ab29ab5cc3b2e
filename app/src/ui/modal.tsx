// The modal frame of the page's forms and the confirmation before a destructive action.
import X from 'lucide-solid/icons/x';
import { Show, type JSX } from 'solid-js';
import { useI18n } from '../lib/i18n/context';
import { Button } from './button';
import { Dialog } from './dialog';

/** A centred modal over a dimmed layer (Kobalte: focus kept inside, Escape closes). */
export function Modal(props: {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: string;
  children: JSX.Element;
  footer?: JSX.Element;
  width?: string;
  closeDisabled?: boolean;
  testId?: string;
  /** The control that has the focus when the dialog opens (else its first one, the close button). */
  initialFocus?: () => HTMLElement | undefined;
}) {
  const { t } = useI18n();
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && !props.closeDisabled && props.onClose()} modal>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-40 bg-black/40" />
        <div class="fixed inset-0 z-40 flex items-center justify-center p-4">
          <Dialog.Content
            class={`flex max-h-full w-full ${props.width ?? 'max-w-lg'} flex-col rounded-xl border border-line bg-gray-1 shadow-xl focus:outline-none`}
            data-modal={props.testId}
            onOpenAutoFocus={(e: Event) => {
              const first = props.initialFocus?.();
              if (!first) return;
              e.preventDefault();
              first.focus();
            }}
          >
            <div class="flex items-start justify-between gap-4 border-b border-line px-5 py-4">
              <div class="min-w-0">
                <Dialog.Title class="text-base font-semibold text-gray-12">{props.title}</Dialog.Title>
                <Show when={props.description}>
                  <Dialog.Description class="mt-1 text-sm text-gray-11">{props.description}</Dialog.Description>
                </Show>
              </div>
              <Dialog.CloseButton
                class="rounded-md p-1 text-gray-11 hover:bg-gray-a3 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-50"
                aria-label={t('common.close')}
                disabled={props.closeDisabled}
              >
                <X class="h-4 w-4" />
              </Dialog.CloseButton>
            </div>
            <div class="min-h-0 flex-1 overflow-auto px-5 py-4">{props.children}</div>
            <Show when={props.footer}>
              <div class="flex justify-end gap-2 border-t border-line px-5 py-3">{props.footer}</div>
            </Show>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog>
  );
}

/** A question before a destructive action: the confirm button is red and says what it does. */
export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  body: JSX.Element;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  return (
    <Modal
      open={props.open}
      onClose={props.onCancel}
      title={props.title}
      width="max-w-md"
      testId="confirm"
      footer={
        <>
          <Button variant="secondary" onClick={() => props.onCancel()} data-confirm-cancel>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" disabled={props.busy} onClick={() => props.onConfirm()} data-confirm-ok>
            {props.confirmLabel}
          </Button>
        </>
      }
    >
      <div class="space-y-2 text-sm text-gray-12">{props.body}</div>
    </Modal>
  );
}
