// The banner that says the engine needs a reload to pick up changed MCP servers.
import Loader2 from 'lucide-solid/icons/loader-circle';
import RotateCw from 'lucide-solid/icons/rotate-cw';
import { Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';

// A refused reload (client mode, a run still going) says why under the banner's text.
export function ReloadBanner(props: { busy: boolean; error?: string | null; onReload: () => void }) {
  const { t } = useI18n();
  return (
    <div class="flex flex-wrap items-center justify-between gap-3 rounded-xl border border-amber-7 bg-amber-3 p-4" role="status" data-mcp-reload-banner>
      <div>
        <div class="text-sm font-semibold text-amber-12">{t('mcp.reload_banner_title')}</div>
        <p class="text-sm text-amber-12">{t('mcp.reload_banner_description')}</p>
        <Show when={props.error}>
          <p class="mt-1 text-sm font-medium text-red-11" role="alert" data-reload-error>
            {props.error}
          </p>
        </Show>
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
