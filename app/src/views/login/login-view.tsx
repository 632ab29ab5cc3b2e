// The first view of the desktop build: runs the sign-in check and shows its state. The logo,
// the name and the tagline are painted from the first frame at a fixed place; the status
// (checking, signed in, the CLI missing, another failure) changes only below them.
import Check from 'lucide-solid/icons/check';
import RotateCw from 'lucide-solid/icons/rotate-cw';
import { createEffect, createMemo, For, Match, on, Show, Switch } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { useAppState, viewAfterSignIn } from '../../root/app-state';
import { Button } from '../../ui/button';
import { Logo } from '../../ui/logo';
import { Spinner } from '../../ui/spinner';
import { createAuthStore } from './auth-store';
import { parseCliMissing } from './cli-missing';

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
  const checking = () => auth.authState() === 'checking' || auth.authState() === 'idle';
  const missing = createMemo(() => (auth.authState() === 'error' ? parseCliMissing(auth.authError()) : null));

  return (
    <main class="flex h-full flex-col items-center overflow-y-auto bg-gray-1 px-6 pb-10" data-view="login">
      <div class="flex w-full max-w-md flex-col items-center pt-[max(3rem,16vh)] text-center">
        <div class="flex flex-col items-center" data-login-brand>
          <Logo size={56} />
          <h1 class="mt-4 text-2xl font-semibold text-gray-12">Velka</h1>
          <p class="mt-1 text-sm text-gray-11">{t('login.tagline')}</p>
        </div>
        <div class="mt-8 flex w-full flex-col items-center" data-login-status aria-live="polite">
          <Switch>
            <Match when={checking()}>
              <div class="flex flex-col items-center gap-3" data-auth="checking">
                <Spinner />
                <p class="text-sm text-gray-11">{t('login.checking_auth')}</p>
              </div>
            </Match>
            <Match when={auth.authState() === 'authenticated'}>
              <div class="flex flex-col items-center gap-3" data-auth="authenticated">
                <Check class="h-6 w-6 text-green-11" aria-hidden="true" />
              </div>
            </Match>
            <Match when={missing()}>
              {(cli) => (
                <section class="w-full rounded-xl border border-line bg-gray-2 p-5 text-left" data-auth="cli-missing">
                  <h2 class="text-base font-semibold text-gray-12">{t('login.cli_missing_title')}</h2>
                  <p class="mt-2 text-sm leading-normal text-gray-11">{t('login.cli_missing_detail')}</p>
                  <Show when={cli().install}>
                    <pre
                      class="mt-3 select-all overflow-x-auto rounded-lg border border-line bg-gray-3 px-3 py-2 font-mono text-[13px] text-gray-12"
                      data-install-command
                    >
                      <code>{cli().install}</code>
                    </pre>
                  </Show>
                  <Button
                    class="mt-4 w-full"
                    disabled={app.busy()}
                    onClick={() => void auth.retry()}
                    data-check-again
                  >
                    <RotateCw class="h-4 w-4" aria-hidden="true" />
                    {t('login.check_again')}
                  </Button>
                  <Show when={cli().places.length > 0 || cli().hints.length > 0}>
                    <details class="mt-4 text-sm text-gray-11" data-places>
                      <summary class="cursor-pointer select-none rounded text-gray-11 hover:text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8">
                        {t('login.places_searched')}
                      </summary>
                      <For each={cli().hints}>
                        {(hint) => <p class="mt-2 select-text [overflow-wrap:anywhere]">{hint}</p>}
                      </For>
                      <ul class="mt-2 flex flex-col gap-1 font-mono text-xs text-gray-11">
                        <For each={cli().places}>
                          {(place) => <li class="select-text whitespace-pre-wrap [overflow-wrap:anywhere]">{place}</li>}
                        </For>
                      </ul>
                    </details>
                  </Show>
                </section>
              )}
            </Match>
            <Match when={auth.authState() === 'error'}>
              <AuthError text={auth.authError()} busy={app.busy()} onRetry={() => void auth.retry()} />
            </Match>
          </Switch>
        </div>
      </div>
    </main>
  );
}

/** Any other failure: what failed in one line; the rest of the program's text folded below. */
function AuthError(props: { text: string | null; busy: boolean; onRetry: () => void }) {
  const { t } = useI18n();
  const lines = () => (props.text ?? '').split('\n');
  const first = () => lines()[0].trim() || t('login.auth_failed_detail');
  const rest = () => lines().slice(1).join('\n').trim();
  return (
    <section class="w-full rounded-xl border border-red-6 bg-red-2 p-5 text-left" data-auth="error">
      <h2 class="text-base font-semibold text-red-11">{t('login.auth_failed')}</h2>
      <p class="mt-2 select-text text-sm leading-normal text-red-11 [overflow-wrap:anywhere]" data-auth-error>
        {first()}
      </p>
      <Show when={rest()}>
        <details class="mt-3 text-sm text-red-11" data-auth-details>
          <summary class="cursor-pointer select-none focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8">
            {t('login.error_details')}
          </summary>
          <pre class="mt-2 select-text whitespace-pre-wrap font-mono text-xs [overflow-wrap:anywhere]">{rest()}</pre>
        </details>
      </Show>
      <Button class="mt-4 w-full" disabled={props.busy} onClick={() => props.onRetry()}>
        {t('login.retry')}
      </Button>
    </section>
  );
}
