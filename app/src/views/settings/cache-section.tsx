// The developer section's cache row: the outside tool's cache repair and its last result.
import { Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';
import type { CacheStore } from '../../root/maintenance/cache';

export function CacheRepairRow(props: { store: CacheStore; desktop: boolean }) {
  const { t } = useI18n();
  return (
    <div class="flex flex-wrap items-center justify-between gap-3" data-cache-repair>
      <div class="min-w-0">
        <div class="text-sm text-gray-12">{t('settings.dovuduvo_cache_label')}</div>
        <div class="text-xs text-gray-11">{t('settings.dovuduvo_cache_hint')}</div>
        <Show when={props.store.cacheRepairResult()}>
          {(r) => (
            <div class="mt-1 whitespace-pre-wrap break-words text-xs text-gray-12" data-cache-repair-result>
              {r()}
            </div>
          )}
        </Show>
      </div>
      <Button
        variant="secondary"
        class="px-3 py-1"
        disabled={props.store.cacheRepairBusy() || !props.desktop}
        title={props.desktop ? undefined : t('settings.cache_repair_requires_desktop')}
        onClick={() => void props.store.repairDovuduvoCache()}
        data-action="repair-cache"
      >
        {props.store.cacheRepairBusy() ? t('settings.repairing_cache') : t('settings.repair_cache')}
      </Button>
    </div>
  );
}
