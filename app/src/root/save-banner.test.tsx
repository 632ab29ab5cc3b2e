// The save banner: a failed save of the sessions names the folder and stays until a save
// succeeds; a failure from before the page loaded is shown too. The set-aside notice: what the
// program set aside of a damaged journal, until dismissed.
import { createComponent } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../lib/i18n/context';

const listeners = new Map<string, (message: { event: string; payload: unknown }) => void>();
let saveState: { error: string | null; folder: string } = { error: null, folder: '/data' };
let setAside: unknown = { files: [], folder: '/data', sessions: [], since: null };
const calls: string[] = [];
vi.mock('../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string) => {
    calls.push(name);
    if (name === 'velka_store_save_state') return saveState;
    if (name === 'velka_store_set_aside') return setAside;
    return null;
  }),
  addListener: (event: string, fn: (message: { event: string; payload: unknown }) => void) => {
    listeners.set(event, fn);
    return () => listeners.delete(event);
  },
}));
const { SaveBanner, SetAsideNotice } = await import('./save-banner');

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
  listeners.clear();
  calls.length = 0;
});

function mount(component: typeof SaveBanner = SaveBanner) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  dispose = render(() => createComponent(LanguageProvider, { get children() { return createComponent(component, {}); } }), host);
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

const notice = () => document.querySelector('[data-store-set-aside]') as HTMLElement | null;

test('what was set aside of a damaged journal is told until dismissed, and nothing when nothing was', async () => {
  setAside = { files: [], folder: '/d', sessions: [], since: null };
  mount(SetAsideNotice);
  await until(() => calls.includes('velka_store_set_aside'));
  await new Promise((r) => setTimeout(r, 20));
  expect(notice()).toBeNull();
  dispose();

  setAside = {
    files: ['velka-store.json.journal-2.damaged', 'velka-store.json.journal-3.damaged'],
    folder: '/home/u/.local/share/sorvanti',
    sessions: [
      { id: 's-1', title: 'Fix the build', lost: false },
      { id: 's-2', title: null, lost: false },
      { id: 's-3', title: null, lost: true },
    ],
    since: Date.UTC(2026, 4, 3, 14, 32),
  };
  mount(SetAsideNotice);
  await until(() => notice());
  const text = notice()!.textContent!;
  for (const part of ['Part of the session history could not be read', 'Fix the build, Untitled, a session whose start was lost.', '/home/u/.local/share/sorvanti', 'journal-2.damaged', 'journal-3.damaged', '2026'])
    expect(text).toContain(part);
  // A session whose start was lost has no title to show; its id means nothing to a user.
  expect(text).not.toContain('s-3');
  (document.querySelector('[data-store-set-aside-dismiss]') as HTMLButtonElement).click();
  await until(() => !notice());
  expect(calls).toContain('velka_store_set_aside_dismiss');
});

test('sessions whose start was lost are named together, in words', async () => {
  setAside = {
    files: ['velka-store.json.journal-4.damaged'],
    folder: '/d',
    sessions: [
      { id: 'lost-a', title: null, lost: true },
      { id: 'kept', title: 'Kept', lost: false },
      { id: 'lost-b', title: null, lost: true },
    ],
    since: null,
  };
  mount(SetAsideNotice);
  await until(() => notice());
  const sessions = document.querySelector('[data-store-set-aside-sessions]')!.textContent!;
  expect(sessions).toBe('Sessions that may be incomplete: Kept, 2 sessions whose start was lost.');
});
