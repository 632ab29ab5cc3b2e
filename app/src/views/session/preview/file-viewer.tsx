// The dispatcher: the kind of the file decides the viewer. Spreadsheets, Word and PowerPoint
// files, Markdown and PDF read the file's bytes and show their own loading and error states;
// web pages and images load from the asset address, on an origin other than the page's. A web
// page runs in a frame that may run scripts and nothing else: no same origin (so no storage, no
// bridge and no reach into the page), no pop-ups, no forms.
import { createEffect, createSignal, ErrorBoundary, lazy, Match, Show, Suspense, Switch } from 'solid-js';
import { convertFileSrc } from '../../../ipc/plugins/asset';
import { useI18n } from '../../../lib/i18n/context';
import { fileExtension, fileKind, type FileKind } from './kinds';
import { ErrorView, failureMessage, LoadingOverlay } from './viewer-states';

const PdfViewer = lazy(() => import('./pdf-viewer'));
const SheetViewer = lazy(() => import('./sheet-viewer'));
const WordViewer = lazy(() => import('./word-viewer'));
const PptViewer = lazy(() => import('./ppt-viewer'));
const MarkdownViewer = lazy(() => import('./markdown-viewer'));

export const HTML_SANDBOX = 'allow-scripts';

export interface ViewerProps {
  filePath: string;
  fileName: string;
}

const LOADING_KEY: Partial<Record<FileKind, string>> = {
  html: 'file_viewer.loading.html',
  pdf: 'file_viewer.loading.pdf',
  image: 'file_viewer.loading.image',
  excel: 'file_viewer.loading.excel',
  word: 'file_viewer.loading.word',
  ppt: 'file_viewer.loading.ppt',
  markdown: 'file_viewer.loading.markdown',
};

export function loadingKey(kind: FileKind): string | undefined {
  return LOADING_KEY[kind];
}

/** A web page or an image, loaded from its asset address. */
function AssetViewer(props: ViewerProps & { kind: 'html' | 'image' }) {
  const { t } = useI18n();
  const [address, setAddress] = createSignal<string | null>(null);
  const [convertError, setConvertError] = createSignal<string | null>(null);
  // Bumped by a retry after the address was refused: the path is converted again.
  const [conversion, setConversion] = createSignal(0);
  const [loading, setLoading] = createSignal(true);
  const [failed, setFailed] = createSignal(false);
  // Bumped by a retry: the element is made anew and loads the address again.
  const [attempt, setAttempt] = createSignal(0);
  let generation = 0;
  createEffect(() => {
    const path = props.filePath;
    conversion();
    const mine = ++generation;
    setAddress(null);
    setConvertError(null);
    setFailed(false);
    setLoading(true);
    convertFileSrc(path).then(
      (src) => {
        if (mine === generation) setAddress(src);
      },
      (e: unknown) => {
        console.error('[FileViewer] Failed to convert file path:', e);
        if (mine !== generation) return;
        setLoading(false);
        setConvertError(failureMessage(e, ''));
      },
    );
  });
  // The program refuses the address of a file that is not there (it may come back: the agent
  // may still be writing it), as it refuses one outside the allowed folders.
  const notFound = () => /^File not found\b/.test(convertError() ?? '');
  const retry = () => {
    if (convertError() !== null) {
      setConversion((n) => n + 1);
      return;
    }
    setFailed(false);
    setLoading(true);
    setAttempt((n) => n + 1);
  };
  const onLoad = () => setLoading(false);
  const onError = () => {
    setLoading(false);
    setFailed(true);
  };
  return (
    <div class="sv-pv-asset" data-viewer={props.kind}>
      <Switch>
        <Match when={convertError() !== null}>
          <ErrorView
            title={t('file_viewer.error.load_failed')}
            message={t(notFound() ? 'file_viewer.error.not_found' : 'file_viewer.error.convert_path')}
            details={convertError()}
            detailsLabel={t('login.error_details')}
            retryLabel={t('file_viewer.retry')}
            onRetry={retry}
          />
        </Match>
        <Match when={failed()}>
          <ErrorView
            title={t('file_viewer.error.load_failed')}
            message={t('file_viewer.error.check_file')}
            retryLabel={t('file_viewer.retry')}
            onRetry={retry}
          />
        </Match>
        <Match when={address()}>
          {(src) => (
            <Show when={attempt() + 1} keyed>
              {props.kind === 'html' ? (
                <iframe
                  class="sv-pv-frame"
                  src={src()}
                  title={props.fileName}
                  sandbox={HTML_SANDBOX}
                  referrerPolicy="no-referrer"
                  onLoad={onLoad}
                  onError={onError}
                  data-html-frame
                />
              ) : (
                <div class="sv-pv-image-box">
                  <img class="sv-pv-image" src={src()} alt={props.fileName} referrerPolicy="no-referrer" onLoad={onLoad} onError={onError} data-image />
                </div>
              )}
            </Show>
          )}
        </Match>
      </Switch>
      <Show when={loading() && convertError() === null && !failed()}>
        <LoadingOverlay text={t(LOADING_KEY[props.kind]!)} />
      </Show>
    </div>
  );
}

function Unsupported(props: { fileName: string }) {
  const { t } = useI18n();
  const ext = () => fileExtension(props.fileName);
  return (
    <div class="sv-pv-error" data-viewer="unsupported">
      <h3 class="sv-pv-error-title">{t('file_viewer.error.unsupported_preview')}</h3>
      <p class="sv-pv-error-message" data-file-type>
        {t('file_viewer.error.file_type')}: {ext() ? ext().toUpperCase() : t('common.unknown')}
      </p>
    </div>
  );
}

export function FileViewer(props: { file: { name: string }; resolvedPath: string }) {
  const { t } = useI18n();
  const kind = () => fileKind(props.file.name);
  const viewerProps = () => ({ filePath: props.resolvedPath, fileName: props.file.name });
  return (
    <div class="sv-pv-viewer" data-file-viewer={kind()}>
      {/* A viewer that fails to load or throws shows the error view, never a broken page. */}
      <ErrorBoundary
        fallback={(err, reset) => (
          <ErrorView title={t('file_viewer.error.load_failed')} message={failureMessage(err, t('file_viewer.error.check_file'))} retryLabel={t('file_viewer.retry')} onRetry={reset} />
        )}
      >
      <Suspense fallback={<LoadingOverlay text={t(LOADING_KEY[kind()] ?? 'file_viewer.loading.markdown')} />}>
        <Switch fallback={<Unsupported fileName={props.file.name} />}>
          <Match when={kind() === 'html' || kind() === 'image'}>
            <AssetViewer {...viewerProps()} kind={kind() as 'html' | 'image'} />
          </Match>
          <Match when={kind() === 'pdf'}>
            <PdfViewer {...viewerProps()} />
          </Match>
          <Match when={kind() === 'excel'}>
            <SheetViewer {...viewerProps()} />
          </Match>
          <Match when={kind() === 'word'}>
            <WordViewer {...viewerProps()} />
          </Match>
          <Match when={kind() === 'ppt'}>
            <PptViewer {...viewerProps()} />
          </Match>
          <Match when={kind() === 'markdown'}>
            <MarkdownViewer {...viewerProps()} />
          </Match>
        </Switch>
      </Suspense>
      </ErrorBoundary>
    </div>
  );
}
