// The repair of the outside coding-agent tool's cache: the program deletes its cache folders and
// says what it found.
import { createSignal } from 'solid-js';
import { resetDovuduvoCache } from '../../ipc/ipc-api';
import { createRunAction } from '../../lib/action';
import { errorText } from '../../lib/helpers';
import { storeContext } from '../../lib/store';

export interface CacheResetResult {
  removed: string[];
  missing: string[];
  errors: string[];
}

export const CACHE_REPAIR_DESKTOP_ONLY = 'Cache repair requires the desktop app.';
export const CACHE_REPAIRED = 'DovuDuvo cache repaired. Restart the engine if it was running.';
export const CACHE_NOTHING = 'No DovuDuvo cache found. Nothing to repair.';

export function repairResultText(r: CacheResetResult): string {
  if (r.errors?.length) return r.errors[0];
  if (r.removed?.length) return CACHE_REPAIRED;
  return CACHE_NOTHING;
}

export interface CacheStoreOptions {
  desktop: boolean;
  setError: (text: string | null) => void;
  repair?: () => Promise<CacheResetResult>;
}

export function createCacheStore(opts: CacheStoreOptions) {
  const repair = opts.repair ?? resetDovuduvoCache;
  const [cacheRepairBusy, setBusy] = createSignal(false);
  const [cacheRepairResult, setResult] = createSignal<string | null>(null);
  // The repair's failure is its result line, beside what it found.
  const runRepair = createRunAction({ setBusy, setError: setResult, failureText: errorText });

  async function repairDovuduvoCache(): Promise<void> {
    if (!opts.desktop) {
      setResult(CACHE_REPAIR_DESKTOP_ONLY);
      return;
    }
    if (cacheRepairBusy()) return;
    opts.setError(null);
    await runRepair(null, async () => setResult(repairResultText(await repair())));
  }

  return { cacheRepairBusy, cacheRepairResult, repairDovuduvoCache };
}

export type CacheStore = ReturnType<typeof createCacheStore>;
export const [CacheStoreProvider, useCacheStore] = storeContext<CacheStore>('Cache store');
