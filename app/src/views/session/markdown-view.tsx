// Markdown on screen. A long streamed answer is split into blocks at blank lines outside code
// fences; each block is parsed once and kept, so a new chunk parses only the block it lands
// in. Links never navigate the page: http, https and mailto addresses open in the system
// browser through the opener.
import { createMemo, For, Show } from 'solid-js';
import { openUrl } from '../../ipc/plugins/opener';
import { isDesktop } from '../../lib/helpers';
import { renderMarkdown, renderMarkdownMany, type Tone } from './markdown';

interface Scan {
  blocks: string[];
  /** Where the block still open at the end starts (the text after it is re-read next time). */
  tail: number;
  /** The code fence open at `tail`, if any. */
  fence: string | null;
}

/** Splits text[from..] into blocks at blank lines outside code fences; the last block stays open. */
function scan(text: string, from: number, fenceAt: string | null): Scan {
  const blocks: string[] = [];
  let fence = fenceAt;
  let blockStart = -1;
  let blockFence = fenceAt;
  let lineStart = from;
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf('\n', lineStart);
    const last = lineEnd < 0;
    if (last) lineEnd = text.length;
    const line = text.slice(lineStart, lineEnd);
    const blank = line.trim() === '';
    if (!last || line !== '') {
      const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
      if (blank && fence === null) {
        if (blockStart >= 0 && !last) {
          blocks.push(text.slice(blockStart, lineStart - 1));
          blockStart = -1;
        }
      } else {
        if (blockStart < 0) {
          blockStart = lineStart;
          blockFence = fence;
        }
        if (m && !last) {
          if (fence === null) fence = m[1][0].repeat(m[1].length);
          else if (line.trim().startsWith(fence)) fence = null;
        }
      }
    }
    if (last) break;
    lineStart = lineEnd + 1;
  }
  // The open block (or, with none, the end of the text) is where the next scan begins.
  return blockStart >= 0 ? { blocks, tail: blockStart, fence: blockFence } : { blocks, tail: text.length, fence };
}

export function splitMarkdownBlocks(text: string): string[] {
  const s = scan(text, 0, null);
  const open = text.slice(s.tail);
  return open.trim() === '' ? s.blocks : [...s.blocks, open];
}

export interface Blocks {
  /** The closed blocks; the same array until another block closes. */
  closed: string[];
  /** The block still open at the end ('' when there is none). */
  open: string;
}

/**
 * The blocks of a text that grows at its end (a streamed answer): the closed blocks are kept
 * and only the open one is read again. A text that is not the old one grown starts afresh.
 */
export function createBlockSplitter() {
  let prev = '';
  let closed: string[] = [];
  let tail = 0;
  let fence: string | null = null;
  return (text: string): Blocks => {
    if (!(text.length >= prev.length && text.startsWith(prev.slice(0, tail)))) {
      closed = [];
      tail = 0;
      fence = null;
    }
    const s = scan(text, tail, fence);
    if (s.blocks.length > 0) closed = closed.concat(s.blocks);
    tail = s.tail;
    fence = s.fence;
    prev = text;
    const open = text.slice(tail);
    return { closed, open: open.trim() === '' ? '' : open };
  };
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

/** Puts the blocks not yet parsed into the cache, sanitised together. */
function prerender(blocks: string[], tone: Tone) {
  const todo = [...new Set(blocks.filter((b) => !cache.has(tone + '\u0000' + b)))];
  if (todo.length < 2) return;
  const htmls = renderMarkdownMany(todo, tone);
  todo.forEach((block, i) => {
    const html = htmls[i];
    if (html === null) return; // blockHtml shows it as text
    if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
    cache.set(tone + '\u0000' + block, html);
  });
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

/** Closed blocks are kept in pages of this many, so that a block added at the end lays out
 *  its own page again, not every block of a long answer. */
export const PAGE = 64;

/**
 * A Markdown text. While `streaming`, the block still open at the end is shown as plain text
 * and parsed once it closes (or the stream ends): parsing and sanitising a growing block again
 * on every frame would cost more than the rest of the stream. The closed blocks are parsed once
 * each, so the end result is the same as parsing the whole text at once.
 */
export function Markdown(props: { text: string; tone?: Tone; streaming?: boolean }) {
  const split = createBlockSplitter();
  const blocks = createMemo(() => split(props.text ?? ''));
  let warmed = 0;
  const closed = createMemo(() => {
    const list = blocks().closed;
    if (list.length < warmed) warmed = 0;
    prerender(list.slice(warmed), props.tone ?? 'light');
    warmed = list.length;
    return list;
  });
  const open = createMemo(() => blocks().open);
  const pages = createMemo(() => Array.from({ length: Math.ceil(closed().length / PAGE) }, (_, i) => i));
  const tone = () => props.tone ?? 'light';
  const sameBlocks = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
  return (
    <div class="md-body" data-markdown onClick={onMarkdownClick}>
      <For each={pages()}>
        {(page) => {
          const list = createMemo(() => closed().slice(page * PAGE, page * PAGE + PAGE), undefined, { equals: sameBlocks });
          return (
            <div class="md-page">
              <For each={list()}>{(block) => <div class="md-block" innerHTML={blockHtml(block, tone())} />}</For>
            </div>
          );
        }}
      </For>
      <Show when={open() !== ''}>
        <Show when={props.streaming} fallback={<div class="md-block" innerHTML={blockHtml(open(), tone())} />}>
          <div class="md-block md-open" data-open-block>
            {open()}
          </div>
        </Show>
      </Show>
    </div>
  );
}
