// Onboarding: a frame for now, with the way on to the dashboard.
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { EmptyFrame } from '../../ui/empty-frame';

export function Onboarding() {
  const { t } = useI18n();
  const app = useAppState();
  return (
    <EmptyFrame view="onboarding" title={t('onboarding.welcome_title')}>
      <button
        type="button"
        class="text-sm text-blue-11 underline"
        onClick={() => app.setView('dashboard')}
        data-open-dashboard
      >
        {t('dashboard.nav_dashboard')}
      </button>
    </EmptyFrame>
  );
}
