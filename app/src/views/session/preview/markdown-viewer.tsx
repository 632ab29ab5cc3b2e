// Markdown documents: a path with ".." is refused before any read, a file over 10 MiB is not
// rendered, and the text goes through the same safe renderer as the agent's answers, again in
// the other theme when the page's theme changes.
import { createSignal, onCleanup, onMount, Show } from 'solid-js';
import { readFile } from '../../../ipc/plugins/fs';
import { useI18n } from '../../../lib/i18n/context';
import { currentTheme, onMarkdownClick, renderMarkdown } from '../../../lib/markdown';
import type { ViewerProps } from './file-viewer';
import { createLoad } from './load';
import { markdownPathAllowed, oversizeMiB } from './markdown-limits';
import { ErrorView, failureMessage, LoadingOverlay } from './viewer-states';

type Failure = { kind: 'validation' | 'size' | 'reading' | 'rendering'; message: string };

class ViewerFailure extends Error {
  constructor(readonly failure: Failure) {
    super(failure.message);
  }
}

export default function MarkdownViewer(props: ViewerProps) {
  const { t } = useI18n();
  const [theme, setTheme] = createSignal(currentTheme());
  const { state, reload } = createLoad(
    () => props.filePath,
    async (path) => {
      if (!markdownPathAllowed(path)) {
        throw new ViewerFailure({ kind: 'validation', message: t('file_viewer.error.markdown_invalid_path') });
      }
      let bytes: Uint8Array;
      try {
        bytes = await readFile(path);
      } catch (e) {
        throw new ViewerFailure({ kind: 'reading', message: failureMessage(e, t('file_viewer.error.markdown_failed')) });
      }
      const size = oversizeMiB(bytes.byteLength);
      if (size !== null) throw new ViewerFailure({ kind: 'size', message: t('file_viewer.error.markdown_too_large', { size }) });
      return new TextDecoder('utf-8').decode(bytes);
    },
  );
  const html = () => {
    const s = state();
    if (s.status !== 'ready') return { ok: true as const, html: '' };
    try {
      const out = renderMarkdown(s.value, theme()) as unknown;
      if (typeof out !== 'string') throw new Error('Unexpected markdown rendering result');
      return { ok: true as const, html: out };
    } catch (e) {
      return { ok: false as const, message: failureMessage(e, t('file_viewer.error.render_failed')) };
    }
  };
  const failure = (): Failure | null => {
    const s = state();
    if (s.status === 'error') {
      return s.error instanceof ViewerFailure ? s.error.failure : { kind: 'reading', message: failureMessage(s.error, t('file_viewer.error.markdown_failed')) };
    }
    const h = html();
    return h.ok ? null : { kind: 'rendering', message: h.message };
  };
  onMount(() => {
    const observer = new MutationObserver(() => setTheme(currentTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    onCleanup(() => observer.disconnect());
  });
  return (
    <div class="sv-pv-md-viewer" tabIndex={0} role="region" aria-label={props.fileName} data-viewer="markdown">
      <Show when={state().status === 'loading'}>
        <LoadingOverlay text={t('file_viewer.loading.markdown')} />
      </Show>
      <Show when={failure()}>
        {(f) => (
          <ErrorView
            title={t('file_viewer.error.load_failed')}
            message={f().message}
            retryLabel={t('file_viewer.retry')}
            onRetry={f().kind === 'reading' || f().kind === 'rendering' ? reload : undefined}
          />
        )}
      </Show>
      <Show when={state().status === 'ready' && !failure()}>
        {/* eslint-disable-next-line solid/no-innerhtml -- renderMarkdown's output has passed DOMPurify */}
        <div class="sv-pv-md md-body" innerHTML={(html() as { html: string }).html} onClick={onMarkdownClick} data-markdown-body />
      </Show>
    </div>
  );
}
