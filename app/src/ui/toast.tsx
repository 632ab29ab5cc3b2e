// Short notices at the top right: Kobalte's toast (announced politely, closed after TOAST_MS).
// One notice at a time: a new one replaces the one shown, and its time starts again.
import { Toast, toaster } from '@kobalte/core/toast';
import { Portal } from 'solid-js/web';

export const TOAST_MS = 3000;
let shown: number | null = null;

export function showToast(text: string): void {
  if (shown !== null) toaster.dismiss(shown);
  shown = toaster.show((props) => (
    <Toast
      toastId={props.toastId}
      class="animate-toast-in rounded-lg border border-line-strong bg-gray-1 px-4 py-2 text-sm text-gray-12 shadow-lg"
      data-toast
    >
      <Toast.Description>{text}</Toast.Description>
    </Toast>
  ));
}

/** The place notices appear; mounted once, by the root. */
export function ToastRegion() {
  return (
    <Portal>
      <Toast.Region duration={TOAST_MS} limit={1} pauseOnInteraction={false} pauseOnPageIdle={false}>
        <Toast.List class="fixed right-4 top-4 z-50 flex flex-col gap-2" />
      </Toast.Region>
    </Portal>
  );
}
