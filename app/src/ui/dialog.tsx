// The page's dialogs: Kobalte's dialog, with the focus handed back to what opened it. Kobalte
// returns the focus only to a Dialog.Trigger; the page opens its dialogs from plain buttons,
// key presses and the agent's requests, so without this the focus fell to <body> on close.
import { Dialog as Base } from '@kobalte/core/dialog';
import { createContext, createEffect, createRenderEffect, on, onCleanup, splitProps, useContext, type ComponentProps } from 'solid-js';

/** Whether the focus has been put somewhere on purpose: on a connected element other than <body>. */
function focusPlaced() {
  const active = document.activeElement;
  return !!active && active !== document.body && active.isConnected;
}

/**
 * Focuses `target` once it is enabled again (a busy page disables its controls for a while),
 * unless the focus has been put somewhere meanwhile (any focus ends the wait) or `target` has
 * left the page.
 */
function focusWhenEnabled(target: HTMLElement) {
  const watch = new MutationObserver(() => {
    if (!target.isConnected) return stop();
    if (target.matches(':disabled')) return;
    stop();
    if (!focusPlaced()) target.focus({ preventScroll: true });
  });
  const stop = () => {
    watch.disconnect();
    document.removeEventListener('focusin', stop, true);
  };
  watch.observe(target, { attributes: true, attributeFilter: ['disabled'] });
  document.addEventListener('focusin', stop, true);
}

/**
 * For the first field of a view that has just been drawn: it takes the focus unless something
 * has it already (a view that replaced the one holding the focus leaves it on <body>). A field
 * disabled for the moment (the page is still busy connecting) takes it once it is enabled.
 */
export function focusIfLost(target: HTMLElement | undefined) {
  if (!target || focusPlaced()) return;
  if (target.matches(':disabled')) focusWhenEnabled(target);
  else target.focus({ preventScroll: true });
}

/**
 * Remembers what had the focus when `open()` turned true and answers a function that gives it
 * back. Giving back does nothing when the focus has since been put somewhere on purpose (it is on
 * a connected element other than <body>), or when the opener is gone from the page; an opener
 * disabled for the moment gets the focus once it is enabled.
 */
export function createFocusReturn(open: () => boolean) {
  let opener: HTMLElement | null = null;
  createRenderEffect(
    on(open, (isOpen) => {
      if (!isOpen) return;
      const active = document.activeElement;
      opener = active instanceof HTMLElement && active !== document.body ? active : null;
    }),
  );
  const giveBack = (force = false) => {
    const target = opener;
    opener = null;
    if ((!force && focusPlaced()) || !target?.isConnected) return;
    if (target.matches(':disabled')) focusWhenEnabled(target);
    else target.focus({ preventScroll: true });
  };
  return Object.assign(() => giveBack(), { now: () => giveBack(true) });
}

/**
 * For a panel of the page's own (not a Kobalte dialog): the focus goes back once it closes. The
 * answer hands the focus back at once, wherever it is: for a panel that gives way to a dialog,
 * which then returns the focus to what opened the panel, not to the panel's vanished button.
 */
export function returnFocusOnClose(open: () => boolean) {
  const giveBack = createFocusReturn(open);
  createEffect(
    on(
      open,
      (isOpen, wasOpen) => {
        if (!isOpen && wasOpen) setTimeout(giveBack, 0);
      },
      { defer: true },
    ),
  );
  return giveBack.now;
}

/** For a panel of the page's own that is shown by mounting it: the focus goes back once it is
 *  taken away. */
export function returnFocusOnUnmount() {
  const giveBack = createFocusReturn(() => true);
  onCleanup(() => setTimeout(giveBack, 0));
}

const GiveBack = createContext<{ giveBack: () => void; modal: () => boolean }>({ giveBack: () => {}, modal: () => true });

function Root(props: ComponentProps<typeof Base>) {
  const giveBack = createFocusReturn(() => !!(props.open ?? props.defaultOpen));
  return (
    <GiveBack.Provider value={{ giveBack, modal: () => props.modal ?? true }}>
      <Base {...props} />
    </GiveBack.Provider>
  );
}

function Content(props: ComponentProps<typeof Base.Content>) {
  const { giveBack, modal } = useContext(GiveBack);
  const [local, others] = splitProps(props, ['onCloseAutoFocus']);
  // Kobalte keeps the rest of the page out of reach while a modal dialog is open, but does not
  // say so: assistive technology learns it from aria-modal.
  return (
    <Base.Content
      aria-modal={modal() ? 'true' : undefined}
      {...others}
      onCloseAutoFocus={(e: Event) => {
        local.onCloseAutoFocus?.(e);
        if (e.defaultPrevented) return;
        e.preventDefault();
        giveBack();
      }}
    />
  );
}

export const Dialog = Object.assign(Root, {
  Root,
  Content,
  Portal: Base.Portal,
  Overlay: Base.Overlay,
  Title: Base.Title,
  Description: Base.Description,
  CloseButton: Base.CloseButton,
  Trigger: Base.Trigger,
});

/** The dimmed layer and the centred panel of the page's small dialogs. */
export const OVERLAY = 'fixed inset-0 z-40 bg-black/40 animate-[modal-backdrop-in_150ms_ease-out]';
export const PANEL =
  'fixed left-1/2 top-1/2 z-50 w-[min(480px,calc(100vw-32px))] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-line bg-gray-1 p-5 shadow-2xl outline-none';
