// The preview panel: slides in from the right over the conversation, beside the session sidebar.
// The close button or Escape anywhere in the window plays the slide-out and then closes it.
import File from 'lucide-solid/icons/file';
import FileCode from 'lucide-solid/icons/file-code';
import FileImage from 'lucide-solid/icons/file-image';
import FileSpreadsheet from 'lucide-solid/icons/file-spreadsheet';
import FileText from 'lucide-solid/icons/file-text';
import Presentation from 'lucide-solid/icons/presentation';
import X from 'lucide-solid/icons/x';
import { createSignal, onCleanup, onMount, Show, type Component } from 'solid-js';
import { Dynamic } from 'solid-js/web';
import { useI18n } from '../../../lib/i18n/context';
import { FileViewer } from './file-viewer';
import { fileKind, kindCaptionKey, type FileKind } from './kinds';
import type { OpenableArtifact } from './open-artifact';
import './preview.css';

export const PANEL_CLOSE_MS = 250;

const ICONS: Record<FileKind, Component<{ size?: number; class?: string }>> = {
  html: FileCode,
  pdf: FileText,
  image: FileImage,
  excel: FileSpreadsheet,
  word: FileText,
  ppt: Presentation,
  markdown: FileText,
  unsupported: File,
};

export function FilePreviewPanel(props: { file: OpenableArtifact; resolvedPath: string; onClose: () => void }) {
  const { t } = useI18n();
  const [closing, setClosing] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const close = () => {
    if (closing()) return;
    setClosing(true);
    timer = setTimeout(() => props.onClose(), PANEL_CLOSE_MS);
  };
  let closeButton: HTMLButtonElement | undefined;
  // Focus moves into the panel when it opens and back to what opened it when it goes.
  const opener = typeof document !== 'undefined' ? (document.activeElement as HTMLElement | null) : null;
  onCleanup(() => {
    if (opener?.isConnected) opener.focus({ preventScroll: true });
  });
  onMount(() => {
    closeButton?.focus({ preventScroll: true });
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    onCleanup(() => window.removeEventListener('keydown', onKey));
  });
  onCleanup(() => clearTimeout(timer));
  const kind = () => fileKind(props.file.name);
  return (
    <aside
      classList={{ 'sv-pv-panel': true, 'sv-pv-panel-closing': closing() }}
      aria-label={props.file.name}
      data-preview-panel={kind()}
      data-closing={closing() ? '' : undefined}
    >
      <header class="sv-pv-head">
        <Dynamic component={ICONS[kind()]} size={18} class="sv-pv-kind-icon" />
        <div class="min-w-0 flex-1">
          <div class="sv-pv-name" title={props.resolvedPath} data-preview-name>
            {props.file.name}
          </div>
          <div class="sv-pv-caption" data-preview-caption>
            {t(kindCaptionKey(kind()))}
          </div>
        </div>
        <button ref={closeButton} type="button" class="sv-icon-btn" onClick={close} aria-label={t('file_viewer.close_preview')} title={t('file_viewer.close_preview')} data-preview-close>
          <X size={16} />
        </button>
      </header>
      <div class="sv-pv-body">
        <FileViewer file={props.file} resolvedPath={props.resolvedPath} />
      </div>
      <Show when={props.file.size}>
        <footer class="sv-pv-foot" data-preview-size>
          {t('file_preview.file_size')}: {props.file.size}
        </footer>
      </Show>
    </aside>
  );
}
