// The save banner: a failed save of the sessions names the folder and stays until a save
// succeeds; a failure from before the page loaded is shown too.
import { createComponent } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../lib/i18n/context';

const listeners = new Map<string, (message: { event: string; payload: unknown }) => void>();
let saveState: { error: string | null; folder: string } = { error: null, folder: '/data' };
vi.mock('../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string) => (name === 'velka_store_save_state' ? saveState : null)),
  addListener: (event: string, fn: (message: { event: string; payload: unknown }) => void) => {
    listeners.set(event, fn);
    return () => listeners.delete(event);
  },
}));
const { SaveBanner } = await import('./save-banner');

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
  listeners.clear();
});

function mount() {
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(() => createComponent(LanguageProvider, { get children() { return createComponent(SaveBanner, {}); } }), host);
}
const until = async (cond: () => unknown) => {
  const end = Date.now() + 3000;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
};
const banner = () => document.querySelector('[data-store-save-banner]') as HTMLElement | null;

test('a failed save shows a banner naming the folder until a save succeeds', async () => {
  saveState = { error: null, folder: '/home/u/.local/share/sorvanti' };
  mount();
  await until(() => listeners.has('store:save'));
  expect(banner()).toBeNull();
  const emit = (payload: unknown) => listeners.get('store:save')!({ event: 'store:save', payload });
  emit({ error: 'Failed to write /home/u/.local/share/sorvanti/velka-store.json: No space left on device', folder: '/home/u/.local/share/sorvanti' });
  await until(() => banner());
  expect(banner()!.textContent).toContain('Sessions could not be saved');
  expect(banner()!.textContent).toContain('/home/u/.local/share/sorvanti');
  expect(banner()!.textContent).toContain('No space left on device');
  emit({ error: null, folder: '/home/u/.local/share/sorvanti' });
  await until(() => !banner());
});

test('a failure from before the page is shown when it appears', async () => {
  saveState = { error: 'Failed to write /d/velka-store.json: No space left on device', folder: '/d' };
  mount();
  await until(() => banner());
  expect(banner()!.textContent).toContain('/d');
});
