// Word documents: the bytes pass the package check in a worker, then the Word renderer draws
// them into a white page area. Links inside the document never navigate the page.
import { createEffect, createSignal, on, onCleanup, Show } from 'solid-js';
import { readFile } from '../../ipc/plugins/fs';
import { useI18n } from '../../lib/i18n/context';
import type { ViewerProps } from './file-viewer';
import { createLoad } from './load';
import { ErrorView, failureMessage, LoadingOverlay, withLimit } from './viewer-states';
import { checkPackage, WORKER_LIMIT_MS } from './workers';

/** Clicks on links inside rendered documents stay on the page. */
export function keepLinksInside(el: HTMLElement) {
  el.addEventListener('click', (ev) => {
    const a = (ev.target as Element | null)?.closest?.('a');
    if (a && !(a.getAttribute('href') ?? '').startsWith('#')) ev.preventDefault();
  });
}

export default function WordViewer(props: ViewerProps) {
  const { t } = useI18n();
  const [host, setHost] = createSignal<HTMLDivElement>();
  const { state, reload } = createLoad(
    () => props.filePath,
    async (path, isCurrent) => {
      const bytes = await readFile(path);
      await checkPackage(bytes, 'word');
      const { renderAsync } = await import('docx-preview');
      const el = host();
      if (!el || !isCurrent()) return;
      el.replaceChildren();
      // Pictures as data addresses: the page loads images only from its own origin or data.
      await withLimit(renderAsync(bytes, el, undefined, { useBase64URL: true }), WORKER_LIMIT_MS, 'Rendering the document took too long.');
    },
  );
  createEffect(on(host, (el) => el && keepLinksInside(el)));
  createEffect(on(state, (s) => s.status === 'error' && host()?.replaceChildren()));
  onCleanup(() => host()?.replaceChildren());
  return (
    <div class="sv-pv-doc-viewer" data-viewer="word">
      <Show when={state().status === 'loading'}>
        <LoadingOverlay text={t('file_viewer.loading.word')} />
      </Show>
      <Show when={state().status === 'error'}>
        <ErrorView
          title={t('file_viewer.error.render_failed')}
          message={t('file_viewer.error.render_failed')}
          details={failureMessage((state() as { error: unknown }).error, '')}
          detailsLabel={t('login.error_details')}
          retryLabel={t('file_viewer.retry')}
          onRetry={reload}
        />
      </Show>
      <div class="sv-pv-paper" ref={setHost} hidden={state().status === 'error'} data-word-body />
    </div>
  );
}
