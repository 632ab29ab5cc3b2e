// The reset dialog's state and its confirmation: the program deletes its folders (refusing while
// any run is active, in any workspace or the scheduler), the page forgets its settings, and the
// program starts again (a plain browser reloads).
import { createSignal, type Accessor } from 'solid-js';
import { resetKestrovaState } from '../../ipc/ipc-api';
import { relaunch } from '../../ipc/plugins/process';
import { errorText, LEGACY_MODE_PREF_KEY, withCacheHint } from '../../lib/helpers';
import { storeContext } from '../../lib/store';

export type ResetMode = 'onboarding' | 'all';
export const STOP_RUNS_TO_RESET = 'Stop active runs before resetting.';
export const RESET_WORD = 'RESET';

/** Whether the typed confirmation is the reset word (blanks around it and case ignored). */
export const confirmationMatches = (text: string) => text.trim().toUpperCase() === RESET_WORD;

/** Removes every page setting the reset clears: the "velka." keys and the old mode key. */
export function clearResetKeys(storage: Pick<Storage, 'length' | 'key' | 'removeItem'>): void {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k !== null && (k.startsWith('velka.') || k === LEGACY_MODE_PREF_KEY)) keys.push(k);
  }
  for (const k of keys) storage.removeItem(k);
}

export interface ResetStoreOptions {
  desktop: boolean;
  anyActiveRuns: Accessor<boolean>;
  setError: (text: string | null) => void;
  reset?: (mode: ResetMode) => Promise<unknown>;
  relaunch?: () => Promise<void>;
  reload?: () => void;
  storage?: Pick<Storage, 'length' | 'key' | 'removeItem'>;
}

export function createResetStore(opts: ResetStoreOptions) {
  const reset = opts.reset ?? resetKestrovaState;
  const restart = opts.relaunch ?? relaunch;
  const reload = opts.reload ?? (() => window.location.reload());
  const [resetModalOpen, setResetModalOpen] = createSignal(false);
  const [resetModalMode, setResetModalMode] = createSignal<ResetMode>('onboarding');
  const [resetModalText, setResetModalText] = createSignal('');
  const [resetModalBusy, setResetModalBusy] = createSignal(false);

  function openResetModal(mode: ResetMode): void {
    if (opts.anyActiveRuns()) {
      opts.setError(STOP_RUNS_TO_RESET);
      return;
    }
    opts.setError(null);
    setResetModalMode(mode);
    setResetModalText('');
    setResetModalOpen(true);
  }

  async function confirmReset(): Promise<void> {
    if (resetModalBusy()) return;
    if (opts.anyActiveRuns()) {
      opts.setError(STOP_RUNS_TO_RESET);
      return;
    }
    if (!confirmationMatches(resetModalText())) return;
    setResetModalBusy(true);
    opts.setError(null);
    try {
      if (opts.desktop) await reset(resetModalMode());
      clearResetKeys(opts.storage ?? localStorage);
      if (opts.desktop) await restart();
      else reload();
    } catch (e) {
      opts.setError(withCacheHint(errorText(e)));
      setResetModalBusy(false);
    }
  }

  const canReset = () => !resetModalBusy() && !opts.anyActiveRuns() && confirmationMatches(resetModalText());

  return {
    resetModalOpen,
    resetModalMode,
    resetModalText,
    setResetModalText,
    resetModalBusy,
    canReset,
    openResetModal,
    closeResetModal: () => setResetModalOpen(false),
    confirmReset,
  };
}

export type ResetStore = ReturnType<typeof createResetStore>;
export const [ResetStoreProvider, useResetStore] = storeContext<ResetStore>('Reset store');
