// The first view of the desktop build: runs the sign-in check and shows its state.
import { Match, onMount, Show, Switch } from 'solid-js';
import type { AuthStore } from './auth-store';
import { Button } from './controls/button';
import { Logo } from './controls/logo';
import { Spinner } from './controls/spinner';
import { translate, type Language } from './i18n';

export function LoginView(props: { auth: AuthStore; busy: boolean; language: Language }) {
  onMount(() => void props.auth.checkAuthOnStartup());
  const t = (key: string) => translate(key, props.language);
  return (
    <div class="flex h-full items-center justify-center bg-gray-1 p-6" data-view="login">
      <div class="flex w-full max-w-sm flex-col items-center text-center">
        <Logo size={56} />
        <h1 class="mt-4 text-2xl font-semibold text-gray-12">Velka</h1>
        <p class="mt-1 text-sm text-gray-11">{t('login.tagline')}</p>
        <Switch>
          <Match when={props.auth.authState() === 'checking' || props.auth.authState() === 'idle'}>
            <div class="mt-8 flex flex-col items-center gap-3" data-auth="checking">
              <Spinner />
              <p class="text-sm text-gray-11">{t('login.checking_auth')}</p>
            </div>
          </Match>
          <Match when={props.auth.authState() === 'error'}>
            <div class="mt-8 w-full rounded-xl border border-red-6 bg-red-2 p-4 text-left" data-auth="error">
              <h2 class="text-sm font-semibold text-red-11">{t('login.auth_failed')}</h2>
              <p class="mt-2 max-h-60 overflow-auto whitespace-pre-wrap break-words text-xs text-red-11" data-auth-error>
                {props.auth.authError() ?? t('login.auth_failed_detail')}
              </p>
              <Button class="mt-4 w-full" disabled={props.busy} onClick={() => void props.auth.retry()}>
                {t('login.retry')}
              </Button>
            </div>
          </Match>
          <Match when={props.auth.authState() === 'authenticated'}>
            <Show when={true}>
              <div class="mt-8" data-auth="authenticated">
                <Spinner />
              </div>
            </Show>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
