// The states every viewer shares: a quiet loading overlay over the viewer's own area, and the
// error view (what failed in one line, the details folded under it, and a retry where there is
// one).
import AlertTriangle from 'lucide-solid/icons/triangle-exclamation-point';
import Loader2 from 'lucide-solid/icons/loader-circle';
import RotateCw from 'lucide-solid/icons/rotate-cw';
import { Show } from 'solid-js';
import { useI18n } from '../../../lib/i18n/context';
import type { LoadState } from './load';

export function LoadingOverlay(props: { text: string }) {
  return (
    <div class="sv-pv-loading" role="status" aria-live="polite" data-viewer-loading>
      <Loader2 size={18} class="sv-pv-spin" />
      <span>{props.text}</span>
    </div>
  );
}

export interface ErrorViewProps {
  title: string;
  message: string;
  /** The underlying failure's words, when they say more than the message. */
  details?: string | null;
  retryLabel?: string;
  onRetry?: () => void;
  detailsLabel?: string;
}

export function ErrorView(props: ErrorViewProps) {
  const extra = () => (props.details && props.details !== props.message ? props.details : null);
  return (
    <div class="sv-pv-error" role="alert" data-viewer-error>
      <AlertTriangle size={22} class="sv-pv-error-icon" />
      <h3 class="sv-pv-error-title" data-viewer-error-title>
        {props.title}
      </h3>
      <p class="sv-pv-error-message" data-viewer-error-message>
        {props.message}
      </p>
      <Show when={extra()}>
        <details class="sv-pv-error-details">
          <summary>{props.detailsLabel ?? 'Details'}</summary>
          <pre data-viewer-error-details>{extra()}</pre>
        </details>
      </Show>
      <Show when={props.onRetry}>
        <button type="button" class="sv-btn sv-btn-secondary" onClick={() => props.onRetry?.()} data-viewer-retry>
          <RotateCw size={14} />
          <span>{props.retryLabel}</span>
        </button>
      </Show>
    </div>
  );
}

/** A rendered document's states: the loading overlay, and a failed render with its details and a
 *  retry. */
export function RenderStates(props: { state: LoadState<unknown>; loadingText: string; onRetry: () => void }) {
  const { t } = useI18n();
  return (
    <>
      <Show when={props.state.status === 'loading'}>
        <LoadingOverlay text={props.loadingText} />
      </Show>
      <Show when={props.state.status === 'error'}>
        <ErrorView
          title={t('file_viewer.error.render_failed')}
          message={t('file_viewer.error.render_failed')}
          details={failureMessage((props.state as { error: unknown }).error, '')}
          detailsLabel={t('login.error_details')}
          retryLabel={t('file_viewer.retry')}
          onRetry={props.onRetry}
        />
      </Show>
    </>
  );
}

/** The words of a failure: an Error's message, a text as it is, else the fallback. */
export function failureMessage(e: unknown, fallback: string): string {
  if (e instanceof Error) return e.message || fallback;
  if (typeof e === 'string') return e.trim() === '' ? fallback : e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message || fallback;
  }
  return fallback;
}

/** Rejects with `message` when the limit passes first; the timer is always cleared. */
export function withLimit<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
