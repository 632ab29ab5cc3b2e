// The overlay shown while a workspace opens: assistive technology hears it as a status, with the
// workspace's name and what is being done, and nothing of it stands outside a landmark.
import { createComponent, createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test } from 'vitest';
import { setLanguage } from '../../lib/i18n';
import { LanguageProvider } from '../../lib/i18n/context';
import { WorkspaceSwitchOverlay } from './components';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
});

test('the workspace being opened is announced as a status that holds all of the overlay', () => {
  setLanguage('en');
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(
    () =>
      createComponent(LanguageProvider, {
        get children() {
          return createComponent(WorkspaceSwitchOverlay, {
            open: true,
            workspace: { id: 'w1', name: 'Alpha', path: '/home/someone/alpha' },
            statusKey: null,
          });
        },
      }),
    host,
  );
  const overlay = host.querySelector('[data-switch-overlay]')!;
  const status = overlay.querySelector('[role="status"]')!;
  expect(status).not.toBeNull();
  expect(status.textContent).toContain('Opening Alpha');
  // Every text of the overlay is inside the status.
  expect(status.textContent!.length).toBe(overlay.textContent!.length);
});

test('the control that had the focus gets it back once the workspace is open', async () => {
  setLanguage('en');
  const button = document.createElement('button');
  const host = document.createElement('div');
  document.body.append(button, host);
  const [open, setOpen] = createSignal(false);
  dispose = render(
    () =>
      createComponent(LanguageProvider, {
        get children() {
          return createComponent(WorkspaceSwitchOverlay, {
            get open() {
              return open();
            },
            workspace: { id: 'w1', name: 'Alpha', path: '/home/someone/alpha' },
            statusKey: null,
          });
        },
      }),
    host,
  );
  button.focus();
  setOpen(true);
  // The busy page disables the button; the browser takes the focus from it.
  button.blur();
  button.disabled = true;
  expect(document.activeElement).toBe(document.body);
  button.disabled = false;
  setOpen(false);
  await new Promise((r) => setTimeout(r, 0));
  expect(document.activeElement).toBe(button);
});
