// The root of the interface: picks the view. Each view reads what it needs from the contexts
// (root/providers.tsx); nothing is passed down as props. The store's notices (the save banner, the
// history set aside) take rows of their own above the view, so that they cover none of its
// controls.
import { Match, Switch } from 'solid-js';
import { useI18n } from '../lib/i18n/context';
import { ToastRegion } from '../ui/toast';
import { Channel } from '../views/channel/channel';
import { Dashboard } from '../views/dashboard/dashboard';
import { anyActiveRunsOf } from './maintenance/updates-provider';
import { ResetModal } from './maintenance/reset-modal';
import { useResetStore } from './maintenance/reset';
import { useSessionArea } from './session-area';
import { LoginView } from '../views/login/login-view';
import { Onboarding } from '../views/onboarding/onboarding';
import { SessionView } from '../views/session/session-view';
import { useAppState } from './app-state';
import { SaveBanner, SetAsideNotice } from './save-banner';

export function Root() {
  const app = useAppState();
  const { language } = useI18n();
  const reset = useResetStore();
  const session = useSessionArea();
  const layerAnimation = () => (app.previousView() === 'dashboard' ? 'animate-slide-in-right' : '');

  return (
    <div class="flex h-full flex-col" data-app>
      <SaveBanner />
      <SetAsideNotice />
      <div class="relative min-h-0 flex-1" data-app-view>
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
      </div>
      <ResetModal
        open={reset.resetModalOpen()}
        mode={reset.resetModalMode()}
        text={reset.resetModalText()}
        busy={reset.resetModalBusy()}
        canReset={reset.canReset()}
        hasActiveRuns={anyActiveRunsOf(session.store.sessions(), session.store.sessionStatusById())}
        language={language()}
        onClose={reset.closeResetModal}
        onConfirm={() => void reset.confirmReset()}
        onTextChange={reset.setResetModalText}
      />
      <ToastRegion />
    </div>
  );
}
