// The root of the interface: picks the view. Each view reads what it needs from the contexts
// (root/providers.tsx); nothing is passed down as props.
import { Match, Switch } from 'solid-js';
import { useI18n } from '../lib/i18n/context';
import { EmptyFrame } from '../ui/empty-frame';
import { ToastRegion } from '../ui/toast';
import { Channel } from '../views/channel/channel';
import { Dashboard } from '../views/dashboard/dashboard';
import { LoginView } from '../views/login/login-view';
import { Onboarding } from '../views/onboarding/onboarding';
import { SessionView } from '../views/session/session-view';
import { useAppState } from './app-state';

export function Root() {
  const app = useAppState();
  const { t } = useI18n();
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
            <SessionView />
          </div>
        </Match>
        <Match when={app.view() === 'channel'}>
          <div class={`h-full ${layerAnimation()}`}>
            <Channel />
          </div>
        </Match>
        <Match when={true}>
          <Dashboard />
        </Match>
      </Switch>
      <ToastRegion />
    </div>
  );
}
