// The settings tab's reset rows: reset onboarding and reset app data, each opening the reset
// dialog; both wait while any run is active.
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';
import type { ResetStore } from '../../root/maintenance/reset';

export function ResetRows(props: { store: ResetStore; busy: boolean; anyActiveRuns: boolean }) {
  const { t } = useI18n();
  const disabled = () => props.busy || props.store.resetModalBusy() || props.anyActiveRuns;
  const title = () => (props.anyActiveRuns ? t('settings.stop_runs_to_reset') : undefined);
  const row = (mode: 'onboarding' | 'all') => (
    <div class="flex flex-wrap items-center justify-between gap-3">
      <div class="min-w-0">
        <div class="text-sm text-gray-12">{mode === 'onboarding' ? t('settings.reset_onboarding_label') : t('settings.reset_app_data_label')}</div>
        <div class="text-xs text-gray-11">{mode === 'onboarding' ? t('settings.reset_onboarding_hint') : t('settings.reset_app_data_hint')}</div>
      </div>
      <Button
        variant={mode === 'all' ? 'danger' : 'secondary'}
        class="px-3 py-1"
        disabled={disabled()}
        title={title()}
        onClick={() => props.store.openResetModal(mode)}
        data-action={mode === 'onboarding' ? 'reset-onboarding' : 'reset-app-data'}
      >
        {t('common.reset')}
      </Button>
    </div>
  );
  return (
    <div class="space-y-4" data-reset-rows>
      {row('onboarding')}
      {row('all')}
      <p class="text-xs text-gray-11">
        {t('settings.reset_requires_hint_prefix')} <span class="font-mono">{t('settings.reset_keyword')}</span>{' '}
        {t('settings.reset_requires_hint_suffix')}
      </p>
    </div>
  );
}
