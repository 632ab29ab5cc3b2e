// The warning under an unencrypted address of another computer.
import ShieldAlert from 'lucide-solid/icons/lock-open';
import { Show } from 'solid-js';
import { useI18n } from '../lib/i18n/context';

/** Shown under a server address that would send prompts in clear text to another computer;
 *  `secure` is the encrypted address offered in its place (none: nothing is shown). */
export function InsecureUrlWarning(props: { secure: string | null; onUseSecure: (url: string) => void }) {
  const { t } = useI18n();
  return (
    <Show when={props.secure}>
      {(secure) => (
        <div class="mt-2 flex items-start gap-2 rounded-lg border border-amber-6 bg-amber-2 px-3 py-2 text-sm text-amber-12" data-insecure-warning>
          <ShieldAlert class="mt-0.5 h-4 w-4 shrink-0 text-amber-11" />
          <div class="min-w-0">
            <p>{t('dashboard.insecure_remote_warning')}</p>
            <button
              type="button"
              class="mt-1 break-all text-left font-medium underline focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
              onClick={() => props.onUseSecure(secure())}
              data-use-secure
            >
              {t('dashboard.use_secure_address', { url: secure() })}
            </button>
          </div>
        </div>
      )}
    </Show>
  );
}
