// The settings tab's update section: a notice where updates cannot run, else the automatic
// check switch, the state of the update with its progress, and the buttons that move it on.
import { Show, type JSX } from 'solid-js';
import { formatBytes, relativeTime } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';
import type { UpdateStatus, UpdateStore, UpdaterEnvironment } from '../../root/maintenance/updates';

export interface UpdatesSectionProps {
  desktop: boolean;
  store: Pick<UpdateStore, 'updateStatus' | 'updateEnv' | 'checkForUpdates' | 'downloadUpdate' | 'installUpdateAndRestart'>;
  autoCheck: boolean;
  onToggleAutoCheck: () => void;
  busy: boolean;
  anyActiveRuns: boolean;
  /** The on/off switch of the settings tab. */
  pill: (props: { on: boolean; onClick: () => void; id: string }) => JSX.Element;
}

export function updateHeadline(s: UpdateStatus, t: (key: string, values?: Record<string, string>) => string): string {
  switch (s.state) {
    case 'checking':
      return t('settings.update_checking');
    case 'available':
      return t('settings.update_available', { version: `v${s.version}` });
    case 'downloading':
      return t('settings.update_downloading');
    case 'ready':
      return `${t('settings.update_ready')} v${s.version}`;
    case 'error':
      return t('settings.update_error');
    default:
      return t('settings.update_uptodate');
  }
}

export function updateDetail(s: UpdateStatus, t: (key: string, values?: Record<string, string>) => string): string | null {
  if (s.state === 'idle' && s.lastCheckedAt != null) return t('settings.last_checked', { time: relativeTime(s.lastCheckedAt) });
  if (s.state === 'available' && s.date) return t('settings.published', { date: s.date });
  if (s.state === 'downloading') {
    const done = formatBytes(s.downloadedBytes);
    return s.totalBytes != null ? `${done} / ${formatBytes(s.totalBytes)}` : done;
  }
  if (s.state === 'error') return s.message;
  return null;
}

function notSupported(env: UpdaterEnvironment | null): env is UpdaterEnvironment {
  return !!env && !env.supported;
}

export function UpdatesSection(props: UpdatesSectionProps) {
  const { t } = useI18n();
  const status = () => props.store.updateStatus();
  const percent = () => {
    const s = status();
    if (s.state !== 'downloading' || !s.totalBytes) return null;
    return Math.min(100, Math.round((s.downloadedBytes / s.totalBytes) * 100));
  };
  return (
    <Show when={props.desktop} fallback={<p class="text-sm text-gray-11" data-update-notice>{t('settings.updates_desktop_only')}</p>}>
      <Show
        when={!notSupported(props.store.updateEnv())}
        fallback={
          <p class="text-sm text-gray-11" data-update-notice>
            {props.store.updateEnv()?.reason ?? t('settings.updates_not_supported')}
          </p>
        }
      >
        <div class="flex flex-wrap items-center justify-between gap-3">
          <div class="min-w-0">
            <div class="text-sm text-gray-12">{t('settings.automatic_checks_label')}</div>
            <div class="text-xs text-gray-11">{t('settings.automatic_checks_hint')}</div>
          </div>
          <div class="shrink-0">{props.pill({ on: props.autoCheck, onClick: props.onToggleAutoCheck, id: 'auto-update' })}</div>
        </div>
        <div class="space-y-2" data-update-state={status().state}>
          <div class="flex flex-wrap items-center justify-between gap-3">
            <div class="min-w-0">
              <div class="text-sm text-gray-12" data-update-headline>
                {updateHeadline(status(), t)}
              </div>
              <Show when={updateDetail(status(), t)}>
                {(d) => (
                  <div class={`whitespace-pre-wrap break-words text-xs ${status().state === 'error' ? 'text-red-11' : 'text-gray-11'}`} data-update-detail>
                    {d()}
                  </div>
                )}
              </Show>
            </div>
            <div class="flex shrink-0 flex-wrap gap-2">
              <Button
                variant="secondary"
                class="px-3 py-1"
                disabled={props.busy || status().state === 'checking' || status().state === 'downloading'}
                onClick={() => void props.store.checkForUpdates()}
                data-action="check-update"
              >
                {t('settings.check_update')}
              </Button>
              <Show when={status().state === 'available'}>
                <Button variant="primary" class="px-3 py-1" disabled={props.busy} onClick={() => void props.store.downloadUpdate()} data-action="download-update">
                  {t('settings.download_update')}
                </Button>
              </Show>
              <Show when={status().state === 'ready'}>
                <Button
                  variant="primary"
                  class="px-3 py-1"
                  disabled={props.busy || props.anyActiveRuns}
                  title={props.anyActiveRuns ? t('settings.stop_runs_to_update') : undefined}
                  onClick={() => void props.store.installUpdateAndRestart()}
                  data-action="install-update"
                >
                  {t('settings.install_restart')}
                </Button>
              </Show>
            </div>
          </div>
          <Show when={status().state === 'downloading'}>
            <div
              class="h-1.5 w-full overflow-hidden rounded-full bg-gray-4"
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent() ?? undefined}
              data-update-progress
            >
              <div class="h-full bg-blue-9 transition-[width]" style={{ width: `${percent() ?? 10}%` }} />
            </div>
          </Show>
          <Show when={(() => { const s = status(); return s.state === 'available' ? s.notes : null; })()}>
            {(notes) => (
              <pre tabIndex={0} class="max-h-40 overflow-auto whitespace-pre-wrap rounded-lg border border-line bg-gray-1 p-3 text-xs text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8" data-update-notes>
                {notes()}
              </pre>
            )}
          </Show>
        </div>
      </Show>
    </Show>
  );
}
