// The application update: the check against the configured endpoint, the download with its
// progress, the install and the restart, and the automatic check once per day at start-up. The
// program verifies the package's signature before the download answers; the page only shows.
import { createEffect, createSignal, on, type Accessor } from 'solid-js';
import { updaterEnvironment } from '../../ipc/ipc-api';
import { relaunch } from '../../ipc/plugins/process';
import { check, type DownloadEvent, type Update } from '../../ipc/plugins/updater';
import { errorText } from '../../lib/helpers';
import { writeKey } from '../../lib/persist';
import { storeContext } from '../../lib/store';

export interface UpdaterEnvironment {
  supported: boolean;
  reason: string | null;
  executablePath: string | null;
  appBundlePath: string | null;
}

export type UpdateStatus =
  | { state: 'idle'; lastCheckedAt: number | null }
  | { state: 'checking'; startedAt: number }
  | { state: 'available'; lastCheckedAt: number; version: string; date: string | null; notes: string | null }
  | {
      state: 'downloading';
      lastCheckedAt: number;
      version: string;
      totalBytes: number | null;
      downloadedBytes: number;
      notes: string | null;
    }
  | { state: 'ready'; lastCheckedAt: number; version: string; notes: string | null }
  | { state: 'error'; lastCheckedAt: number | null; message: string };

export interface PendingUpdate {
  update: Pick<Update, 'version' | 'download' | 'install' | 'close'> & { date?: string; body?: string };
  version: string;
  notes: string | null;
}

export const UPDATE_CHECK_TIMEOUT_MS = 8000;
export const AUTO_CHECK_INTERVAL_MS = 86_400_000;
export const UPDATE_LAST_CHECKED_KEY = 'velka.updateLastCheckedAt';
export const NOT_SUPPORTED_TEXT = 'Updates are not supported in this environment.';
export const STOP_RUNS_TO_INSTALL = 'Stop active runs before installing an update.';

export interface UpdateStoreOptions {
  desktop: boolean;
  /** Automatic checks on (the stored preference "velka.updateAutoCheck"). */
  autoCheck: Accessor<boolean>;
  /** The stored time of the last check ("velka.updateLastCheckedAt"), read at start. */
  storedLastCheckedAt: Accessor<number | null>;
  anyActiveRuns: Accessor<boolean>;
  setError: (text: string | null) => void;
  now?: () => number;
  check?: (options: { timeout: number }) => Promise<PendingUpdate['update'] | null>;
  relaunch?: () => Promise<void>;
  updaterEnvironment?: () => Promise<UpdaterEnvironment>;
  writeKey?: (key: string, value: string) => void;
}

export function createUpdateStore(opts: UpdateStoreOptions) {
  const now = opts.now ?? Date.now;
  const runCheck = opts.check ?? ((o) => check(o));
  const restart = opts.relaunch ?? relaunch;
  const readEnv = opts.updaterEnvironment ?? updaterEnvironment;
  const write = opts.writeKey ?? writeKey;
  const [updateStatus, setUpdateStatus] = createSignal<UpdateStatus>({ state: 'idle', lastCheckedAt: null });
  const [pendingUpdate, setPendingUpdate] = createSignal<PendingUpdate | null>(null);
  const [updateEnv, setUpdateEnv] = createSignal<UpdaterEnvironment | null>(null);

  async function checkForUpdates(options: { quiet?: boolean } = {}): Promise<void> {
    if (!opts.desktop) return;
    const env = updateEnv();
    if (env && !env.supported) {
      if (!options.quiet) {
        const current = updateStatus();
        setUpdateStatus({
          state: 'error',
          lastCheckedAt: current.state === 'idle' ? current.lastCheckedAt : null,
          message: env.reason ?? NOT_SUPPORTED_TEXT,
        });
      }
      return;
    }
    const previous = updateStatus();
    setUpdateStatus({ state: 'checking', startedAt: now() });
    try {
      const update = await runCheck({ timeout: UPDATE_CHECK_TIMEOUT_MS });
      if (!update) {
        setPendingUpdate(null);
        setUpdateStatus({ state: 'idle', lastCheckedAt: now() });
        return;
      }
      const notes = typeof update.body === 'string' ? update.body : null;
      setPendingUpdate({ update, version: update.version, notes });
      setUpdateStatus({
        state: 'available',
        lastCheckedAt: now(),
        version: update.version,
        date: update.date ?? null,
        notes,
      });
    } catch (e) {
      if (options.quiet) {
        setUpdateStatus(previous);
        return;
      }
      setPendingUpdate(null);
      setUpdateStatus({ state: 'error', lastCheckedAt: null, message: errorText(e) });
    }
  }

  async function downloadUpdate(): Promise<void> {
    const pending = pendingUpdate();
    if (!pending) return;
    opts.setError(null);
    const current = updateStatus();
    const lastCheckedAt = current.state === 'available' ? current.lastCheckedAt : now();
    setUpdateStatus({
      state: 'downloading',
      lastCheckedAt,
      version: pending.version,
      totalBytes: null,
      downloadedBytes: 0,
      notes: pending.notes,
    });
    const onEvent = (event: DownloadEvent) => {
      const s = updateStatus();
      if (s.state !== 'downloading') return;
      if (event.event === 'Started') {
        const total = event.data?.contentLength;
        setUpdateStatus({ ...s, totalBytes: typeof total === 'number' ? total : null });
      } else if (event.event === 'Progress') {
        const n = event.data?.chunkLength;
        setUpdateStatus({ ...s, downloadedBytes: s.downloadedBytes + (typeof n === 'number' ? n : 0) });
      }
    };
    try {
      await pending.update.download(onEvent);
      setUpdateStatus({ state: 'ready', lastCheckedAt, version: pending.version, notes: pending.notes });
    } catch (e) {
      setUpdateStatus({ state: 'error', lastCheckedAt, message: errorText(e) });
    }
  }

  async function installUpdateAndRestart(): Promise<void> {
    const pending = pendingUpdate();
    if (!pending) return;
    if (opts.anyActiveRuns()) {
      opts.setError(STOP_RUNS_TO_INSTALL);
      return;
    }
    opts.setError(null);
    try {
      await pending.update.install();
      await pending.update.close();
      await restart();
    } catch (e) {
      setUpdateStatus({ state: 'error', lastCheckedAt: null, message: errorText(e) });
    }
  }

  /** Step 2 of the automatic check (step 1, the stored choice, is the preferences' own): the
   *  last check time; then every idle state with a time is written back. */
  // The stored preferences are read after this store is made: their time of the last check is
  // taken whenever it arrives, as long as no check has run since.
  function adoptStoredTime(): void {
    const last = opts.storedLastCheckedAt();
    const s = updateStatus();
    if (last == null || !Number.isFinite(last) || last <= 0) return;
    if (s.state === 'idle' && s.lastCheckedAt == null) setUpdateStatus({ state: 'idle', lastCheckedAt: last });
  }

  function restore(): void {
    adoptStoredTime();
    createEffect(on(opts.storedLastCheckedAt, adoptStoredTime, { defer: true }));
    createEffect(
      on(updateStatus, (s) => {
        if (s.state === 'idle' && s.lastCheckedAt != null) write(UPDATE_LAST_CHECKED_KEY, String(s.lastCheckedAt));
      }),
    );
  }

  /** Steps 3 and 4, once the version and the global templates are loaded. */
  async function startUpCheck(): Promise<void> {
    if (!opts.desktop) return;
    try {
      setUpdateEnv(await readEnv());
    } catch {
      // unknown environment: checks go ahead
    }
    if (!opts.autoCheck()) return;
    adoptStoredTime();
    const s = updateStatus();
    const last = s.state === 'idle' ? s.lastCheckedAt : null;
    if (last == null || now() - last > AUTO_CHECK_INTERVAL_MS) {
      await checkForUpdates({ quiet: true }).catch(() => undefined);
    }
  }

  return {
    updateStatus,
    pendingUpdate,
    updateEnv,
    checkForUpdates,
    downloadUpdate,
    installUpdateAndRestart,
    restore,
    startUpCheck,
  };
}

export type UpdateStore = ReturnType<typeof createUpdateStore>;
export const [UpdateStoreProvider, useUpdateStore] = storeContext<UpdateStore>('Update store');
