// @vitest-environment node
import { createRoot, createSignal } from 'solid-js';
import { describe, expect, test, vi } from 'vitest';
import type { DownloadEvent } from '../../ipc/plugins/updater';
import { createResetStore, clearResetKeys, confirmationMatches } from './reset';
import { createCacheStore, repairResultText } from './cache';
import { AUTO_CHECK_INTERVAL_MS, createUpdateStore, STOP_RUNS_TO_INSTALL, type UpdateStoreOptions } from './updates';

const HOUR = 3_600_000;

function fakeUpdate(events: DownloadEvent[] = [], fail?: string) {
  return {
    version: '0.3.0',
    date: '2026-12-01',
    body: 'Notes',
    download: vi.fn(async (on?: (e: DownloadEvent) => void) => {
      for (const e of events) on?.(e);
      if (fail) throw fail;
    }),
    install: vi.fn(async () => undefined),
    close: vi.fn(async () => undefined),
  };
}

function make(over: Partial<UpdateStoreOptions> = {}) {
  const written: Record<string, string> = {};
  const errors: (string | null)[] = [];
  const store = createUpdateStore({
    desktop: true,
    anyActiveRuns: () => false,
    setError: (e) => errors.push(e),
    autoCheck: () => true,
    storedLastCheckedAt: () => null,
    now: () => 1_000 * HOUR,
    writeKey: (k, v) => (written[k] = v),
    check: async () => null,
    relaunch: async () => undefined,
    updaterEnvironment: async () => ({ supported: true, reason: null, executablePath: '/x', appBundlePath: null }),
    ...over,
  });
  return { store, written, errors };
}

describe('updates', () => {
  test('a check with no update is idle with the time, written back', async () => {
    await createRoot(async () => {
      const { store, written } = make();
      store.restore();
      await store.checkForUpdates();
      expect(store.updateStatus()).toEqual({ state: 'idle', lastCheckedAt: 1_000 * HOUR });
      await Promise.resolve();
      expect(written['velka.updateLastCheckedAt']).toBe(String(1_000 * HOUR));
    });
  });

  test('found, downloaded with progress (size unknown or known), ready, installed and restarted', async () => {
    await createRoot(async () => {
      const seen: unknown[] = [];
      const update = fakeUpdate([
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 10 } },
        { event: 'Progress', data: { chunkLength: 5 } },
        { event: 'Finished' },
      ]);
      const relaunch = vi.fn(async () => undefined);
      const { store } = make({ check: async () => update, relaunch });
      await store.checkForUpdates();
      expect(store.updateStatus()).toMatchObject({ state: 'available', version: '0.3.0', date: '2026-12-01', notes: 'Notes' });
      update.download.mockImplementationOnce(async (on) => {
        on?.({ event: 'Started', data: {} });
        seen.push(store.updateStatus());
        on?.({ event: 'Progress', data: { chunkLength: 10 } });
        on?.({ event: 'Progress', data: { chunkLength: 5 } });
        seen.push(store.updateStatus());
      });
      await store.downloadUpdate();
      expect(seen[0]).toMatchObject({ state: 'downloading', totalBytes: null, downloadedBytes: 0 });
      expect(seen[1]).toMatchObject({ state: 'downloading', totalBytes: null, downloadedBytes: 15 });
      expect(store.updateStatus()).toMatchObject({ state: 'ready', version: '0.3.0' });
      await store.installUpdateAndRestart();
      expect(update.install).toHaveBeenCalled();
      expect(update.close).toHaveBeenCalled();
      expect(relaunch).toHaveBeenCalled();
    });
  });

  test('a refused download (bad signature) is an error with the program text, nothing installed', async () => {
    await createRoot(async () => {
      const update = fakeUpdate([{ event: 'Started', data: { contentLength: 100 } }], 'The update was refused: its signature does not verify');
      const { store } = make({ check: async () => update });
      await store.checkForUpdates();
      await store.downloadUpdate();
      const s = store.updateStatus();
      expect(s.state).toBe('error');
      expect(s.state === 'error' && s.message).toBe('"The update was refused: its signature does not verify"');
      expect(update.install).not.toHaveBeenCalled();
    });
  });

  test('install waits while a run is active', async () => {
    await createRoot(async () => {
      const update = fakeUpdate();
      const { store, errors } = make({ check: async () => update, anyActiveRuns: () => true });
      await store.checkForUpdates();
      await store.downloadUpdate();
      await store.installUpdateAndRestart();
      expect(errors.at(-1)).toBe(STOP_RUNS_TO_INSTALL);
      expect(update.install).not.toHaveBeenCalled();
    });
  });

  test('quiet failure keeps the previous state; a loud one shows it', async () => {
    await createRoot(async () => {
      const { store } = make({ check: async () => Promise.reject('offline'), storedLastCheckedAt: () => 5 });
      store.restore();
      await store.checkForUpdates({ quiet: true });
      expect(store.updateStatus()).toEqual({ state: 'idle', lastCheckedAt: 5 });
      await store.checkForUpdates();
      expect(store.updateStatus()).toEqual({ state: 'error', lastCheckedAt: null, message: '"offline"' });
    });
  });

  test.each([
    [23 * HOUR, false],
    [25 * HOUR, true],
  ])('start-up check with the last check %d ms ago runs: %s', async (ago, runs) => {
    await createRoot(async () => {
      const check = vi.fn(async () => null);
      const { store } = make({ check, storedLastCheckedAt: () => 1_000 * HOUR - ago });
      store.restore();
      await store.startUpCheck();
      expect(check).toHaveBeenCalledTimes(runs ? 1 : 0);
      expect(AUTO_CHECK_INTERVAL_MS).toBe(24 * HOUR);
    });
  });

  test.each([
    [1 * HOUR, false],
    [23 * HOUR, false],
    [25 * HOUR, true],
  ])('a stored time read after the store was made (%d ms ago) still decides the start-up check: runs %s', async (ago, runs) => {
    await createRoot(async () => {
      const check = vi.fn(async () => null);
      const [stored, setStored] = createSignal<number | null>(null);
      const { store } = make({ check, storedLastCheckedAt: stored });
      store.restore();
      setStored(1_000 * HOUR - ago);
      await store.startUpCheck();
      expect(check).toHaveBeenCalledTimes(runs ? 1 : 0);
      if (!runs) expect(store.updateStatus()).toEqual({ state: 'idle', lastCheckedAt: 1_000 * HOUR - ago });
    });
  });

  test('unsupported environment: a loud check says why, the quiet start-up check changes nothing', async () => {
    await createRoot(async () => {
      const check = vi.fn(async () => null);
      const reason = 'Velka cannot write to the folder /opt it is installed in.';
      const { store } = make({
        check,
        updaterEnvironment: async () => ({ supported: false, reason, executablePath: '/opt/velka', appBundlePath: null }),
      });
      await store.startUpCheck();
      expect(store.updateStatus()).toEqual({ state: 'idle', lastCheckedAt: null });
      await store.checkForUpdates();
      expect(store.updateStatus()).toEqual({ state: 'error', lastCheckedAt: null, message: reason });
      expect(check).not.toHaveBeenCalled();
    });
  });
});

describe('reset', () => {
  test.each([
    ['reset', true],
    ['  Reset ', true],
    ['RESETS', false],
    ['', false],
  ])('confirmation %j matches: %s', (text, ok) => expect(confirmationMatches(text)).toBe(ok));

  test('clears the velka keys and the old mode key, keeps developer mode', () => {
    const data = new Map([
      ['velka.language', 'zh'],
      ['velka.updateAutoCheck', '0'],
      ['sorvanti_mode_pref', 'host'],
      ['developer-mode', 'true'],
    ]);
    const storage = {
      get length() {
        return data.size;
      },
      key: (i: number) => [...data.keys()][i] ?? null,
      removeItem: (k: string) => void data.delete(k),
    };
    clearResetKeys(storage);
    expect([...data.keys()]).toEqual(['developer-mode']);
  });

  test('refused while runs are active; a failed reset shows the text and keeps storage', async () => {
    await createRoot(async () => {
      const [active, setActive] = createSignal(true);
      const errors: (string | null)[] = [];
      const removeItem = vi.fn();
      const relaunch = vi.fn(async () => undefined);
      const reset = vi.fn<(mode: string) => Promise<unknown>>(async () => Promise.reject('boom'));
      const store = createResetStore({
        desktop: true,
        anyActiveRuns: active,
        setError: (e) => errors.push(e),
        reset,
        relaunch,
        storage: { length: 1, key: () => 'velka.x', removeItem },
      });
      store.openResetModal('all');
      expect(store.resetModalOpen()).toBe(false);
      expect(errors.at(-1)).toBe('Stop active runs before resetting.');
      setActive(false);
      store.openResetModal('all');
      expect(store.resetModalOpen()).toBe(true);
      store.setResetModalText('reset');
      expect(store.canReset()).toBe(true);
      await store.confirmReset();
      expect(reset).toHaveBeenCalledWith('all');
      expect(errors.at(-1)).toBe('"boom"');
      expect(removeItem).not.toHaveBeenCalled();
      expect(relaunch).not.toHaveBeenCalled();
      expect(store.resetModalOpen()).toBe(true);
      expect(store.resetModalBusy()).toBe(false);
      reset.mockImplementationOnce(async () => null);
      await store.confirmReset();
      expect(removeItem).toHaveBeenCalledWith('velka.x');
      expect(relaunch).toHaveBeenCalled();
    });
  });
});

describe('cache repair', () => {
  test.each([
    [{ removed: ['/a'], missing: [], errors: ['Failed to remove /b: busy'] }, 'Failed to remove /b: busy'],
    [{ removed: ['/a'], missing: ['/b'], errors: [] }, 'DovuDuvo cache repaired. Restart the engine if it was running.'],
    [{ removed: [], missing: ['/b'], errors: [] }, 'No DovuDuvo cache found. Nothing to repair.'],
  ])('result %j', (r, text) => expect(repairResultText(r)).toBe(text));

  test('off the desktop it says so and calls nothing', async () => {
    await createRoot(async () => {
      const repair = vi.fn();
      const store = createCacheStore({ desktop: false, setError: () => undefined, repair });
      await store.repairDovuduvoCache();
      expect(store.cacheRepairResult()).toBe('Cache repair requires the desktop app.');
      expect(repair).not.toHaveBeenCalled();
    });
  });
});
