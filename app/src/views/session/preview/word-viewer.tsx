// Word documents: the bytes pass the package check in a worker, then the Word renderer draws
// them into a white page area. Links inside the document never navigate the page.
import { createEffect, createSignal, on, onCleanup } from 'solid-js';
import { useI18n } from '../../../lib/i18n/context';
import type { ViewerProps } from './file-viewer';
import { createPackageLoad } from './load';
import { RenderStates, withLimit } from './viewer-states';
import { WORKER_LIMIT_MS } from './workers';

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
  const { state, reload } = createPackageLoad(
    () => props.filePath,
    'word',
    async (bytes, isCurrent) => {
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
    <div class="sv-pv-doc-viewer" tabIndex={0} role="region" aria-label={props.fileName} data-viewer="word">
      <RenderStates state={state()} loadingText={t('file_viewer.loading.word')} onRetry={reload} />
      <div class="sv-pv-paper" ref={setHost} hidden={state().status === 'error'} data-word-body />
    </div>
  );
}
