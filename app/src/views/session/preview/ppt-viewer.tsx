// PowerPoint presentations: the bytes pass the package check in a worker, then the renderer turns
// each slide into HTML, which is cleaned (no scripts, no handlers, pictures only as data
// addresses, no style that loads an address) before it is shown in a white page area.
import DOMPurify from 'dompurify';
import { createSignal, onCleanup } from 'solid-js';
import { useI18n } from '../../../lib/i18n/context';
import type { ViewerProps } from './file-viewer';
import { createPackageLoad } from './load';
import { RenderStates, withLimit } from './viewer-states';
import { WORKER_LIMIT_MS } from './workers';
import { keepLinksInside } from './word-viewer';

const SLIDE_WIDTH = 960;
const SLIDE_RATIO = 9 / 16;

let purifier: ReturnType<typeof DOMPurify> | null = null;
function cleaner() {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    for (const attr of ['src', 'href', 'xlink:href']) {
      const v = el.getAttribute?.(attr);
      if (v === null || v === undefined) continue;
      const pictureData = attr !== 'href' && /^data:image\/(png|jpe?g|gif|webp|bmp|svg\+xml|tiff);/i.test(v.trim());
      if (!pictureData && !v.trim().startsWith('#')) el.removeAttribute(attr);
    }
    const style = el.getAttribute?.('style');
    if (style && /url\s*\(|@import|expression\s*\(/i.test(style.replace(/url\s*\(\s*['"]?data:image\//gi, ''))) el.removeAttribute('style');
  });
  purifier = p;
  return p;
}

/** A slide's HTML without anything that runs or loads from elsewhere. */
export function cleanSlideHtml(html: string): string {
  return cleaner().sanitize(html, { FORBID_TAGS: ['style', 'link', 'meta', 'base', 'form', 'iframe', 'object', 'embed'], ALLOW_DATA_ATTR: false }) as string;
}

export default function PptViewer(props: ViewerProps) {
  const { t } = useI18n();
  const [host, setHost] = createSignal<HTMLDivElement>();
  const { state, reload } = createPackageLoad(
    () => props.filePath,
    'ppt',
    async (bytes, isCurrent) => {
      const { pptxToHtml } = await import('@jvmr/pptx-to-html');
      const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
      // Slides fit the page area's width; another aspect ratio than 16:9 is letterboxed.
      const width = Math.floor(host()?.clientWidth || SLIDE_WIDTH);
      const slides = await withLimit(
        pptxToHtml(buffer, { width, height: Math.round(width * SLIDE_RATIO), scaleToFit: true, letterbox: true }),
        WORKER_LIMIT_MS,
        'Rendering the presentation took too long.',
      );
      const el = host();
      if (!el || !isCurrent()) return;
      el.replaceChildren();
      for (const html of slides) {
        const slide = document.createElement('div');
        slide.className = 'sv-pv-slide';
        slide.setAttribute('data-slide', '');
        slide.innerHTML = cleanSlideHtml(html);
        el.append(slide);
      }
    },
  );
  const bind = (el: HTMLDivElement) => {
    setHost(el);
    keepLinksInside(el);
  };
  onCleanup(() => host()?.replaceChildren());
  return (
    <div class="sv-pv-doc-viewer" tabIndex={0} role="region" aria-label={props.fileName} data-viewer="ppt">
      <RenderStates state={state()} loadingText={t('file_viewer.loading.ppt')} onRetry={reload} />
      <div class="sv-pv-paper sv-pv-slides" ref={bind} hidden={state().status === 'error'} data-ppt-body />
    </div>
  );
}
