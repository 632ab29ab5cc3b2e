import { render } from 'solid-js/web';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setLanguage } from '../../../lib/i18n';
import { LanguageProvider } from '../../../lib/i18n/context';

const readFile = vi.fn<(path: string) => Promise<Uint8Array>>();
vi.mock('../../../ipc/plugins/fs', () => ({ readFile: (path: string) => readFile(path) }));

const { default: MarkdownViewer } = await import('./markdown-viewer');

let dispose: (() => void) | undefined;
beforeEach(() => readFile.mockReset());
afterEach(() => {
  dispose?.();
  document.body.innerHTML = '';
  document.documentElement.removeAttribute('data-theme');
  setLanguage('en');
});

function mount(path: string) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  dispose = render(
    () => (
      <LanguageProvider>
        <MarkdownViewer filePath={path} fileName="notes.md" />
      </LanguageProvider>
    ),
    root,
  );
  return root;
}

const until = async (fn: () => unknown) => {
  const end = Date.now() + 5000;
  while (!fn()) {
    if (Date.now() > end) throw new Error('not in time');
    await new Promise((r) => setTimeout(r, 5));
  }
};

describe('the Markdown viewer', () => {
  test.each([
    ['en', 'Invalid file path: the path holds characters that are not allowed or reaches into a restricted area'],
    ['zh', '无效的文件路径：路径包含非法字符或试图访问受限区域'],
  ] as const)('%s: a path with ".." is refused before any read, without retry', async (lang, message) => {
    setLanguage(lang);
    const root = mount('/ws/../etc/notes.md');
    await until(() => root.querySelector('[data-viewer-error]'));
    expect(root.querySelector('[data-viewer-error-message]')!.textContent).toBe(message);
    expect(root.querySelector('[data-viewer-retry]')).toBeNull();
    expect(readFile).not.toHaveBeenCalled();
  });

  test.each([
    ['en', 'File too large (10.00 MB); the largest supported is 10 MB'],
    ['zh', '文件过大（10.00MB），最大支持 10MB'],
  ] as const)('%s: a file of 10,485,761 bytes shows the size error, no retry', async (lang, message) => {
    setLanguage(lang);
    readFile.mockResolvedValue(new Uint8Array(10_485_761));
    const root = mount('/ws/big.md');
    await until(() => root.querySelector('[data-viewer-error]'));
    expect(root.querySelector('[data-viewer-error-title]')!.textContent).toBe(lang === 'en' ? 'Failed to load' : '加载失败');
    expect(root.querySelector('[data-viewer-error-message]')!.textContent).toBe(message);
    expect(root.querySelector('[data-viewer-retry]')).toBeNull();
  });

  test('a read the program refuses shows its words with a retry that reads again', async () => {
    readFile.mockRejectedValueOnce('path not allowed: /etc/notes.md').mockResolvedValueOnce(new TextEncoder().encode('# Back'));
    const root = mount('/etc/notes.md');
    await until(() => root.querySelector('[data-viewer-retry]'));
    expect(root.querySelector('[data-viewer-error-message]')!.textContent).toBe('path not allowed: /etc/notes.md');
    (root.querySelector('[data-viewer-retry]') as HTMLButtonElement).click();
    await until(() => root.querySelector('[data-markdown-body] h1'));
    expect(root.querySelector('[data-markdown-body] h1')!.textContent).toBe('Back');
    expect(readFile).toHaveBeenCalledTimes(2);
  });

  test('raw HTML stays text, and a theme change renders the code block in the other tone', async () => {
    readFile.mockResolvedValue(new TextEncoder().encode('<img src=x onerror=alert(1)>\n\n```js\nx\n```\n'));
    const root = mount('/ws/a.md');
    await until(() => root.querySelector('[data-markdown-body] .md-code'));
    expect(root.querySelector('[data-markdown-body] img')).toBeNull();
    expect(root.querySelector('.md-code-light')).not.toBeNull();
    document.documentElement.setAttribute('data-theme', 'dark');
    await until(() => root.querySelector('.md-code-dark'));
    expect(readFile).toHaveBeenCalledTimes(1);
  });
});
