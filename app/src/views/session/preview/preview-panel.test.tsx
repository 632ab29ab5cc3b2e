import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { LanguageProvider } from '../../../lib/i18n/context';
import { setLanguage } from '../../../lib/i18n';
import { FilePreviewPanel, PANEL_CLOSE_MS } from './preview-panel';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
  setLanguage('en');
  vi.useRealTimers();
});

function mount(file: { id: string; name: string; path: string; size?: string }, onClose = vi.fn()) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  dispose = render(
    () => (
      <LanguageProvider>
        <FilePreviewPanel file={file} resolvedPath={`/ws/${file.path}`} onClose={onClose} />
      </LanguageProvider>
    ),
    root,
  );
  return { root, onClose };
}

const until = async (fn: () => unknown) => {
  const end = Date.now() + 5000;
  while (!fn()) {
    if (Date.now() > end) throw new Error('not in time');
    await new Promise((r) => setTimeout(r, 10));
  }
};

describe('the preview panel', () => {
  test('Escape anywhere plays the slide-out and closes after it', () => {
    vi.useFakeTimers();
    const { root, onClose } = mount({ id: '1', name: 'notes.txt', path: 'notes.txt' });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(root.querySelector('[data-preview-panel]')!.hasAttribute('data-closing')).toBe(true);
    vi.advanceTimersByTime(PANEL_CLOSE_MS - 1);
    expect(onClose).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    // A second Escape during the slide-out does not close twice.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    vi.advanceTimersByTime(PANEL_CLOSE_MS);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test('focus moves to the close button and returns to the opener when the panel goes', () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    mount({ id: '1', name: 'notes.txt', path: 'notes.txt' });
    expect(document.activeElement?.hasAttribute('data-preview-close')).toBe(true);
    dispose?.();
    dispose = undefined;
    expect(document.activeElement).toBe(opener);
  });

  test('the close button closes the same way', () => {
    vi.useFakeTimers();
    const { root, onClose } = mount({ id: '1', name: 'notes.txt', path: 'notes.txt' });
    (root.querySelector('[data-preview-close]') as HTMLButtonElement).click();
    vi.advanceTimersByTime(PANEL_CLOSE_MS);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test.each([
    ['en', 'notes.txt', 'Document', 'File type: TXT'],
    ['en', 'Makefile', 'Document', 'File type: Unknown'],
    ['zh', 'notes.txt', '文档', '文件类型: TXT'],
  ] as const)('%s: %s is not previewable: caption %j, %j', (lang, name, caption, type) => {
    setLanguage(lang);
    const { root } = mount({ id: '1', name, path: name, size: '12 KB' });
    expect(root.querySelector('[data-preview-caption]')!.textContent).toBe(caption);
    expect(root.querySelector('[data-file-type]')!.textContent).toBe(type);
    expect(root.querySelector('[data-preview-size]')!.textContent).toBe(lang === 'en' ? 'File size: 12 KB' : '文件大小: 12 KB');
  });

  test('a web page whose address the program refuses shows the error view, no frame', async () => {
    const { root } = mount({ id: '1', name: 'page.html', path: 'page.html' });
    await until(() => root.querySelector('[data-viewer-error]'));
    expect(root.querySelector('[data-viewer-error-title]')!.textContent).toBe('Failed to load');
    expect(root.querySelector('[data-viewer-error-message]')!.textContent).toBe('Unable to convert file path');
    expect(root.querySelector('iframe')).toBeNull();
    expect(root.querySelector('[data-viewer-loading]')).toBeNull();
  });
});
