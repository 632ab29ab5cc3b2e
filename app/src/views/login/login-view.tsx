// The first view of the desktop build: runs the sign-in check and shows its state.
import { createEffect, Match, on, Switch } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { useAppState, viewAfterSignIn } from '../../root/app-state';
import { Button } from '../../ui/button';
import { Logo } from '../../ui/logo';
import { Spinner } from '../../ui/spinner';
import { createAuthStore } from './auth-store';

export function LoginView() {
  const { t } = useI18n();
  const app = useAppState();
  const auth = createAuthStore({
    setError: app.setError,
    setBusy: app.setBusy,
    onAuthSuccess: () => app.setView(viewAfterSignIn()),
  });
  // The check runs once the start-up calls are done.
  createEffect(on(app.startedUp, (ready) => ready && void auth.checkAuthOnStartup()));
  return (
    <div class="flex h-full items-center justify-center bg-gray-1 p-6" data-view="login">
      <div class="flex w-full max-w-sm flex-col items-center text-center">
        <Logo size={56} />
        <h1 class="mt-4 text-2xl font-semibold text-gray-12">Velka</h1>
        <p class="mt-1 text-sm text-gray-11">{t('login.tagline')}</p>
        <Switch>
          <Match when={auth.authState() === 'checking' || auth.authState() === 'idle'}>
            <div class="mt-8 flex flex-col items-center gap-3" data-auth="checking">
              <Spinner />
              <p class="text-sm text-gray-11">{t('login.checking_auth')}</p>
            </div>
          </Match>
          <Match when={auth.authState() === 'error'}>
            <div class="mt-8 w-full rounded-xl border border-red-6 bg-red-2 p-4 text-left" data-auth="error">
              <h2 class="text-sm font-semibold text-red-11">{t('login.auth_failed')}</h2>
              <p class="mt-2 max-h-60 overflow-auto whitespace-pre-wrap break-words text-xs text-red-11" data-auth-error>
                {auth.authError() ?? t('login.auth_failed_detail')}
              </p>
              <Button class="mt-4 w-full" disabled={app.busy()} onClick={() => void auth.retry()}>
                {t('login.retry')}
              </Button>
            </div>
          </Match>
          <Match when={auth.authState() === 'authenticated'}>
            <div class="mt-8" data-auth="authenticated">
              <Spinner />
            </div>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
