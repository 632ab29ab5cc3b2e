// The focus handed back when a panel of the page closes, also to an opener the busy page has
// disabled meanwhile; and the page's dialogs telling assistive technology that they are modal.
import { createRoot, createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test } from 'vitest';
import { Dialog, returnFocusOnClose } from './dialog';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
});

const tick = () => new Promise((r) => setTimeout(r, 0));

async function closedWithOpener(disabledAtClose: boolean) {
  const opener = document.createElement('button');
  const elsewhere = document.createElement('button');
  const inside = document.createElement('button');
  document.body.append(opener, elsewhere, inside);
  const [open, setOpen] = createSignal(false);
  createRoot((d) => {
    dispose = d;
    returnFocusOnClose(open);
  });
  opener.focus();
  setOpen(true);
  inside.focus();
  opener.disabled = disabledAtClose;
  inside.remove();
  setOpen(false);
  await tick();
  return { opener, elsewhere };
}

test('the opener gets the focus back when the panel closes, or once it is enabled again', async () => {
  const enabled = await closedWithOpener(false);
  expect(document.activeElement).toBe(enabled.opener);
  dispose?.();
  document.body.innerHTML = '';

  const disabled = await closedWithOpener(true);
  expect(document.activeElement).toBe(document.body);
  disabled.opener.disabled = false;
  await tick();
  expect(document.activeElement).toBe(disabled.opener);
});

test('a focus put elsewhere while the opener is disabled stays there', async () => {
  const { opener, elsewhere } = await closedWithOpener(true);
  elsewhere.focus();
  opener.disabled = false;
  await tick();
  expect(document.activeElement).toBe(elsewhere);
});

// The page's modal dialogs say they are modal (Kobalte keeps the page behind out of reach but
// does not say so); a dialog opened with modal={false} does not.
test.each([
  [undefined, 'true'],
  [true, 'true'],
  [false, null],
])('a dialog with modal=%s carries aria-modal=%s', (modal, expected) => {
  window.scrollTo = () => undefined;
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(
    () => (
      <Dialog open modal={modal}>
        <Dialog.Portal>
          <Dialog.Content data-probe>
            <Dialog.Title>Probe</Dialog.Title>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog>
    ),
    host,
  );
  const content = document.querySelector('[data-probe]')!;
  expect(content.getAttribute('role')).toBe('dialog');
  expect(content.getAttribute('aria-modal')).toBe(expected);
});
