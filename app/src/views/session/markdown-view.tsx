// Markdown on screen. A long streamed answer is split into blocks at blank lines outside code
// fences; each block is parsed once and kept, so a new chunk parses only the block it lands
// in. Links never navigate the page: http, https and mailto addresses open in the system
// browser through the opener.
import { createMemo, For } from 'solid-js';
import { openUrl } from '../../ipc/plugins/opener';
import { isDesktop } from '../../lib/helpers';
import { renderMarkdown, type Tone } from './markdown';

export function splitMarkdownBlocks(text: string): string[] {
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (m) {
      if (fence === null) fence = m[1][0].repeat(m[1].length);
      else if (line.trim().startsWith(fence)) fence = null;
    }
    if (fence === null && line.trim() === '' && current.length > 0) {
      blocks.push(current.join('\n'));
      current = [];
      continue;
    }
    if (line.trim() === '' && current.length === 0) continue;
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join('\n'));
  return blocks;
}

const cache = new Map<string, string>();
const CACHE_LIMIT = 4000;
function blockHtml(block: string, tone: Tone): string {
  const key = tone + '\u0000' + block;
  let html = cache.get(key);
  if (html === undefined) {
    try {
      html = renderMarkdown(block, tone);
    } catch (e) {
      console.error('Markdown parsing error:', e);
      const div = document.createElement('div');
      div.textContent = block;
      html = `<p>${div.innerHTML}</p>`;
    }
    if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
    cache.set(key, html);
  }
  return html;
}

export function onMarkdownClick(e: MouseEvent) {
  const a = (e.target as Element | null)?.closest?.('a');
  if (!a) return;
  e.preventDefault();
  const kind = a.getAttribute('data-link');
  const href = a.getAttribute('href');
  if (kind === 'external' && href && isDesktop()) {
    openUrl(href).catch((err) => console.error('Failed to open link:', err));
  }
}

export function Markdown(props: { text: string; tone?: Tone }) {
  const blocks = createMemo(() => splitMarkdownBlocks(props.text ?? ''));
  return (
    <div class="md-body" data-markdown onClick={onMarkdownClick}>
      <For each={blocks()}>{(block) => <div class="md-block" innerHTML={blockHtml(block, props.tone ?? 'light')} />}</For>
    </div>
  );
}
