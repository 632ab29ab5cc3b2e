// PDF documents, drawn by pdf.js: the file's bytes are parsed in pdf.js's own worker (bundled
// with the page), each page is drawn to a canvas when it comes near the visible area, and a
// document that does not open in time, or a page that fails, shows the error view.
import PdfWorker from 'pdfjs-dist/build/pdf.worker.min.mjs?worker';
import { createEffect, createSignal, For, on, onCleanup, Show } from 'solid-js';
import { readFile } from '../../../ipc/plugins/fs';
import { useI18n } from '../../../lib/i18n/context';
import type { ViewerProps } from './file-viewer';
import { createLoad } from './load';
import { ErrorView, failureMessage, LoadingOverlay, withLimit } from './viewer-states';
import { WORKER_LIMIT_MS } from './workers';

type PdfJs = typeof import('pdfjs-dist');
type PdfDocument = Awaited<ReturnType<PdfJs['getDocument']>['promise']>;

const MAX_PAGE_WIDTH = 900;
// One worker for every document: a new document is a new task on it.
let pdfjs: Promise<PdfJs> | null = null;
function loadPdfJs(): Promise<PdfJs> {
  if (!pdfjs) {
    pdfjs = import('pdfjs-dist').then((lib) => {
      lib.GlobalWorkerOptions.workerPort = new PdfWorker();
      return lib;
    });
    pdfjs.catch(() => (pdfjs = null));
  }
  return pdfjs;
}

interface PageSize {
  width: number;
  height: number;
}

export default function PdfViewer(props: ViewerProps) {
  const { t } = useI18n();
  const [pageError, setPageError] = createSignal<unknown>(null);
  const [firstDrawn, setFirstDrawn] = createSignal(false);
  // The loading task of the document on screen; destroying it frees the document in the worker.
  let current: { destroy(): Promise<void> } | null = null;
  const release = () => {
    const task = current;
    current = null;
    void task?.destroy().catch(() => undefined);
  };
  const { state, reload } = createLoad(
    () => props.filePath,
    async (path, isCurrent) => {
      release();
      setPageError(null);
      setFirstDrawn(false);
      const bytes = await readFile(path);
      const lib = await loadPdfJs();
      const base = new URL(`${import.meta.env.BASE_URL}pdfjs/`, window.location.href).href;
      const task = lib.getDocument({
        data: bytes,
        enableXfa: false,
        stopAtErrors: true,
        standardFontDataUrl: `${base}standard_fonts/`,
        cMapUrl: `${base}cmaps/`,
        cMapPacked: true,
        // Fonts a document names but does not carry are drawn with the bundled standard fonts,
        // which have the metrics the document was laid out with.
        useSystemFonts: false,
      });
      let doc: PdfDocument;
      try {
        doc = await withLimit(task.promise, WORKER_LIMIT_MS, 'Opening the PDF took too long.');
      } catch (e) {
        void task.destroy();
        throw e;
      }
      if (!isCurrent()) {
        void task.destroy();
        return null;
      }
      current = task;
      const first = await withLimit(doc.getPage(1), WORKER_LIMIT_MS, 'Reading the PDF took too long.');
      const v = first.getViewport({ scale: 1 });
      return { doc, count: doc.numPages, size: { width: v.width, height: v.height } as PageSize };
    },
  );
  onCleanup(release);
  const ready = () => {
    const s = state();
    return s.status === 'ready' && s.value ? s.value : null;
  };
  const failed = () => {
    const s = state();
    if (s.status === 'error') return s.error;
    return pageError();
  };
  const retry = () => {
    setPageError(null);
    reload();
  };
  return (
    <div class="sv-pv-pdf-viewer" tabIndex={0} role="region" aria-label={props.fileName} data-viewer="pdf">
      <Show when={!failed() && (state().status === 'loading' || (ready() && !firstDrawn()))}>
        <LoadingOverlay text={t('file_viewer.loading.pdf')} />
      </Show>
      <Show when={failed()}>
        {(e) => (
          <ErrorView
            title={t('file_viewer.error.load_failed')}
            message={failureMessage(e(), t('file_viewer.error.pdf_failed'))}
            retryLabel={t('file_viewer.retry')}
            onRetry={retry}
          />
        )}
      </Show>
      <Show when={!failed() && ready()} keyed>
        {(r) => (
          <div class="sv-pv-pages" data-pdf-pages={r.count}>
            <For each={Array.from({ length: r.count }, (_, i) => i + 1)}>
              {(n) => (
                <PdfPage
                  doc={r.doc}
                  number={n}
                  size={r.size}
                  label={t('file_viewer.pdf_page', { n })}
                  onDrawn={() => n === 1 && setFirstDrawn(true)}
                  onError={setPageError}
                />
              )}
            </For>
          </div>
        )}
      </Show>
    </div>
  );
}

function PdfPage(props: { doc: PdfDocument; number: number; size: PageSize; label: string; onDrawn: () => void; onError: (e: unknown) => void }) {
  const [box, setBox] = createSignal<HTMLDivElement>();
  // eslint-disable-next-line solid/reactivity -- a page's number is fixed for its component; the first is drawn before it is seen
  const [visible, setVisible] = createSignal(props.number === 1);
  const [drawn, setDrawn] = createSignal(false);
  createEffect(
    on(box, (el) => {
      if (!el || typeof IntersectionObserver === 'undefined') return;
      const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setVisible(true), { rootMargin: '600px 0px' });
      io.observe(el);
      onCleanup(() => io.disconnect());
    }),
  );
  createEffect(
    on([box, visible], ([el, vis]) => {
      if (!el || !vis || drawn()) return;
      setDrawn(true);
      let cancelled = false;
      let renderTask: { cancel(): void; promise: Promise<void> } | null = null;
      onCleanup(() => {
        cancelled = true;
        renderTask?.cancel();
      });
      void (async () => {
        try {
          const page = await withLimit(props.doc.getPage(props.number), WORKER_LIMIT_MS, 'Reading the PDF took too long.');
          if (cancelled) return;
          const width = Math.min(el.clientWidth || MAX_PAGE_WIDTH, MAX_PAGE_WIDTH);
          const base = page.getViewport({ scale: 1 });
          const scale = width / base.width;
          const ratio = Math.min(window.devicePixelRatio || 1, 2);
          const viewport = page.getViewport({ scale: scale * ratio });
          const canvas = document.createElement('canvas');
          canvas.width = Math.floor(viewport.width);
          canvas.height = Math.floor(viewport.height);
          canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
          canvas.style.height = `${Math.floor(viewport.height / ratio)}px`;
          const ctx = canvas.getContext('2d');
          if (!ctx) throw new Error('No canvas to draw on.');
          renderTask = page.render({ canvasContext: ctx, canvas, viewport });
          await withLimit(renderTask.promise, WORKER_LIMIT_MS, 'Drawing the PDF took too long.');
          if (cancelled) return;
          el.replaceChildren(canvas);
          props.onDrawn();
        } catch (e) {
          if (!cancelled && (e as { name?: string })?.name !== 'RenderingCancelledException') props.onError(e);
        }
      })();
    }),
  );
  return (
    <div
      ref={setBox}
      class="sv-pv-page"
      role="img"
      aria-label={props.label}
      style={{ 'aspect-ratio': `${props.size.width} / ${props.size.height}` }}
      data-pdf-page={props.number}
    />
  );
}
