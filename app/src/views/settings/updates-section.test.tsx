import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../../lib/i18n/context';
import type { UpdateStatus, UpdaterEnvironment } from '../../root/maintenance/updates';
import { UpdatesSection } from './updates-section';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
});

function mount(status: UpdateStatus, opts: { env?: UpdaterEnvironment | null; desktop?: boolean; active?: boolean } = {}) {
  const [s] = createSignal(status);
  const store = {
    updateStatus: s,
    updateEnv: () => opts.env ?? null,
    checkForUpdates: vi.fn(async () => undefined),
    downloadUpdate: vi.fn(async () => undefined),
    installUpdateAndRestart: vi.fn(async () => undefined),
  };
  const root = document.createElement('div');
  document.body.appendChild(root);
  dispose = render(
    () => (
      <LanguageProvider>
        <UpdatesSection
          desktop={opts.desktop ?? true}
          store={store}
          autoCheck
          onToggleAutoCheck={() => undefined}
          busy={false}
          anyActiveRuns={opts.active ?? false}
          pill={(p) => <button data-pill={p.id}>{String(p.on)}</button>}
        />
      </LanguageProvider>
    ),
    root,
  );
  return { root, store };
}

describe('the update section', () => {
  test('downloading shows the bytes and the progress bar; an unknown size shows the bytes alone', () => {
    const { root } = mount({ state: 'downloading', lastCheckedAt: 1, version: '0.3.0', totalBytes: 2048, downloadedBytes: 1024, notes: null });
    expect(root.querySelector('[data-update-detail]')!.textContent).toBe('1 KB / 2 KB');
    expect(root.querySelector('[data-update-progress]')!.getAttribute('aria-valuenow')).toBe('50');
    expect((root.querySelector('[data-action="check-update"]') as HTMLButtonElement).disabled).toBe(true);
    dispose?.();
    document.body.innerHTML = '';
    const unknown = mount({ state: 'downloading', lastCheckedAt: 1, version: '0.3.0', totalBytes: null, downloadedBytes: 0, notes: null });
    expect(unknown.root.querySelector('[data-update-detail]')!.textContent).toBe('0 B');
  });

  test('install waits while a run is active, with its title', () => {
    const { root } = mount({ state: 'ready', lastCheckedAt: 1, version: '0.3.0', notes: null }, { active: true });
    const install = root.querySelector('[data-action="install-update"]') as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    expect(install.title).toBe('Stop active runs to update.');
  });

  test('notices: a plain browser, and an environment that cannot update with its reason', () => {
    const web = mount({ state: 'idle', lastCheckedAt: null }, { desktop: false });
    expect(web.root.querySelector('[data-update-notice]')!.textContent).toBe('Updates are only available in the desktop app.');
    dispose?.();
    document.body.innerHTML = '';
    const reason = 'Velka cannot write to the folder /usr/bin it is installed in.';
    const ro = mount({ state: 'idle', lastCheckedAt: null }, { env: { supported: false, reason, executablePath: '/usr/bin/velka', appBundlePath: null } });
    expect(ro.root.querySelector('[data-update-notice]')!.textContent).toBe(reason);
    expect(ro.root.querySelector('[data-action="check-update"]')).toBeNull();
  });

  test('available: the version, the date and the notes, and the download button', () => {
    const { root, store } = mount({ state: 'available', lastCheckedAt: 1, version: '0.3.0', date: '2026-12-01', notes: 'Fixes' });
    expect(root.querySelector('[data-update-headline]')!.textContent).toContain('v0.3.0');
    expect(root.querySelector('[data-update-detail]')!.textContent).toContain('2026-12-01');
    expect(root.querySelector('[data-update-notes]')!.textContent).toBe('Fixes');
    (root.querySelector('[data-action="download-update"]') as HTMLButtonElement).click();
    expect(store.downloadUpdate).toHaveBeenCalled();
  });
});
