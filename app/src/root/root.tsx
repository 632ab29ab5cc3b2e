// The root of the interface: picks the view. Each view reads what it needs from the contexts
// (root/providers.tsx); nothing is passed down as props.
import { Match, Show, Switch } from 'solid-js';
import { useI18n } from '../lib/i18n/context';
import { EmptyFrame } from '../ui/empty-frame';
import { Channel } from '../views/channel/channel';
import { Dashboard } from '../views/dashboard/dashboard';
import { LoginView } from '../views/login/login-view';
import { Onboarding } from '../views/onboarding/onboarding';
import { useAppState } from './app-state';

export function Root() {
  const app = useAppState();
  const { t } = useI18n();
  const dashboardAnimation = () => {
    const prev = app.previousView();
    return prev === 'session' || prev === 'channel' ? 'animate-fade-in-scale' : '';
  };
  const layerAnimation = () => (app.previousView() === 'dashboard' ? 'animate-slide-in-right' : '');

  return (
    <div class="relative h-full" data-app>
      <Switch>
        <Match when={app.view() === 'login'}>
          <LoginView />
        </Match>
        <Match when={app.view() === 'onboarding'}>
          <Onboarding />
        </Match>
        <Match when={app.view() === 'session'}>
          <div class={`h-full ${layerAnimation()}`}>
            <EmptyFrame view="session" title={t('session.no_selected')} />
          </div>
        </Match>
        <Match when={app.view() === 'channel'}>
          <div class={`h-full ${layerAnimation()}`}>
            <Channel />
          </div>
        </Match>
        <Match when={true}>
          <Dashboard animate={dashboardAnimation()} />
        </Match>
      </Switch>
      <Show when={app.toast()}>
        <div
          class="animate-toast-in fixed right-4 top-4 z-50 rounded-lg border border-line-strong bg-gray-1 px-4 py-2 text-sm text-gray-12 shadow-lg"
          role="status"
          data-toast
        >
          {app.toast()}
        </div>
      </Show>
    </div>
  );
}
