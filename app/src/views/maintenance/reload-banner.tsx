// The banner that says the engine needs a reload to pick up changed MCP servers.
import { Loader2, RotateCw } from 'lucide-solid';
import { Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';

export function ReloadBanner(props: { busy: boolean; onReload: () => void }) {
  const { t } = useI18n();
  return (
    <div class="flex flex-wrap items-center justify-between gap-3 rounded-xl border border-amber-7 bg-amber-3 p-4" role="status" data-mcp-reload-banner>
      <div>
        <div class="text-sm font-semibold text-amber-12">{t('mcp.reload_banner_title')}</div>
        <p class="text-sm text-amber-12">{t('mcp.reload_banner_description')}</p>
      </div>
      <Button class="px-3 py-1" disabled={props.busy} onClick={() => props.onReload()} data-action="reload-engine">
        <Show when={props.busy} fallback={<RotateCw size={14} />}>
          <Loader2 size={14} class="animate-spin" />
        </Show>
        {t('mcp.reload_engine')}
      </Button>
    </div>
  );
}
