// Markdown on screen. A long streamed answer is split into blocks at blank lines outside code
// fences; each block is parsed once and kept, so a new chunk parses only the block it lands
// in. Links never navigate the page: http, https and mailto addresses open in the system
// browser through the opener.
import { batch, createEffect, createMemo, createSignal, For, Index, onCleanup, Show, untrack } from 'solid-js';
import { escapeHtml, onMarkdownClick, parseMarkdown, renderMarkdown, sanitizeMany, type Tone } from '../../lib/markdown';
import { markdownWork, SlicedWork } from './sliced-work';

/**
 * A copy of `s` that shares no memory with the text it was cut from. A piece cut from a string
 * keeps that whole string alive in the window's engine, and a streamed text is a new string
 * after every chunk: the pieces and blocks cut from it while it streamed each kept a whole copy
 * of the text as it stood then (the window's web process grew by about forty times an 18 MiB
 * answer). A piece or block that is kept is copied once, when it is cut.
 */
export function ownCopy(s: string): string {
  return JSON.parse(JSON.stringify(s)) as string;
}

interface Resume {
  /** Where the last line (no line break yet) starts, and the state before it was read. */
  lineStart: number;
  fence: string | null;
  blockStart: number;
  blockFence: string | null;
}

interface Scan {
  blocks: string[];
  /** Where the block still open at the end starts (the text after it is re-read next time). */
  tail: number;
  /** The code fence open at `tail`, if any. */
  fence: string | null;
  /** Where the next scan of the same text grown may begin: its last line, unfinished. */
  resume: Resume;
}

/** Splits text[from..] into blocks at blank lines outside code fences; the last block stays open.
 *  `at` resumes a scan of the text before it grew (`searched`: how far it had been read; no
 *  line break lies between the resumed line's start and there). */
function scan(text: string, from: number, fenceAt: string | null, at?: Resume, searched = 0): Scan {
  const blocks: string[] = [];
  let fence = at ? at.fence : fenceAt;
  let blockStart = at ? at.blockStart : -1;
  let blockFence = at ? at.blockFence : fenceAt;
  let lineStart = at ? at.lineStart : from;
  let resume: Resume = { lineStart, fence, blockStart, blockFence };
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf('\n', Math.max(lineStart, searched));
    const last = lineEnd < 0;
    if (last) {
      lineEnd = text.length;
      resume = { lineStart, fence, blockStart, blockFence };
    }
    const line = text.slice(lineStart, lineEnd);
    const blank = line.trim() === '';
    if (!last || line !== '') {
      const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
      if (blank && fence === null) {
        if (blockStart >= 0 && !last) {
          blocks.push(ownCopy(text.slice(blockStart, lineStart - 1)));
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
  return blockStart >= 0
    ? { blocks, tail: blockStart, fence: blockFence, resume }
    : { blocks, tail: text.length, fence, resume };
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
  let resume: Resume | undefined;
  return (text: string): Blocks => {
    // A text that is not the old one grown starts afresh: its closed blocks are compared whole (a
    // session loaded afresh may change them anywhere), the open block only where the last scan
    // stopped, so a frame of one endless streamed line costs what arrived.
    const near = Math.max(tail, prev.length - CHECK);
    if (
      !(text.length >= prev.length && text.startsWith(prev.slice(0, tail)) && text.startsWith(prev.slice(near), near))
    ) {
      closed = [];
      tail = 0;
      fence = null;
      resume = undefined;
    }
    const s = resume ? scan(text, tail, fence, resume, prev.length) : scan(text, tail, fence);
    if (s.blocks.length > 0) closed = closed.concat(s.blocks);
    tail = s.tail;
    fence = s.fence;
    resume = s.resume;
    prev = text;
    const open = text.slice(tail);
    return { closed, open: open.trim() === '' ? '' : open };
  };
}

/** How much of the old open block a grown text is compared against, before where its scan stopped. */
const CHECK = 4096;

const cache = new Map<string, string>();
const CACHE_LIMIT = 4000;
function blockHtml(block: string, tone: Tone): string {
  const key = tone + '\u0000' + block;
  let html = cache.get(key);
  if (html === undefined && block.length > PLAIN_BLOCK) html = plainHtml(block);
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

/** Closed blocks are kept in pages of this many, so that a block added at the end lays out
 *  its own page again, not every block of a long answer; a full page off screen is skipped by
 *  the browser's layout (content-visibility in session.css). A page still filling is always
 *  laid out: until a skipped page has been drawn once it counts as a full page's guessed
 *  height, and a short answer counted so would jump by thousands of pixels and scroll the
 *  reader into blank space. */
export const PAGE = 64;

/** The most blocks parsed and sanitised together in one step of the sliced work. */
export const STEP_BLOCKS = 16;

/** A step parses blocks until the time it has taken, times `ratio`, reaches the budget: `ratio`
 *  is what a whole step (parsing, sanitising, putting the blocks in the page) took against its
 *  parsing alone, as last measured. */
const stepCost = { ratio: 3 };

const NONE: string[] = [];
const sameStrings = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Index of the first block where two lists differ (the shorter one's length when one is the other's start). */
function firstDifference(a: readonly string[], b: readonly string[]): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return n;
}

/** The most characters of the open block laid out as one piece while it streams. */
export const PIECE = 16 * 1024;

/**
 * The open block of a stream in pieces of at most PIECE characters, cut at a line break when
 * the piece has one: each piece is a box of its own, so a chunk added at the end lays out the
 * last piece only, not a block of megabytes (an agent that streams one endless line). The
 * pieces before the last keep their texts while the block grows.
 */
/** Where the piece that starts at `from` ends, and where the next one starts. */
function cutPiece(t: string, from: number): { end: number; next: number } {
  // Searched within the piece only: a line of megabytes is never read back to its start.
  const at = t.slice(from, from + PIECE + 1).lastIndexOf('\n');
  const cut = at < 0 ? -1 : from + at;
  return cut >= from ? { end: cut, next: cut + 1 } : { end: from + PIECE, next: from + PIECE };
}

/** A block longer than this is shown as plain text in pieces, never parsed: one paragraph of
 *  megabytes (an agent that streams one endless line) would hold the page for seconds. */
export const PLAIN_BLOCK = 256 * 1024;

function plainHtml(block: string): string {
  const out: string[] = [];
  let from = 0;
  while (block.length - from > PIECE) {
    const c = cutPiece(block, from);
    out.push(`<div class="md-piece">${escapeHtml(block.slice(from, c.end))}</div>`);
    from = c.next;
  }
  out.push(`<div class="md-piece">${escapeHtml(block.slice(from))}</div>`);
  return `<div class="md-open" data-plain-block>${out.join('')}</div>`;
}

export function createPieces(text: () => string) {
  let done: string[] = [];
  let lastAt = 0; // where the last done piece starts
  let used = 0; // where the last piece starts
  const pieces = createMemo(() => {
    const t = text();
    const lastDone = done[done.length - 1];
    // A text that is not the old one grown starts afresh.
    if (t.length < used || (lastDone !== undefined && !t.startsWith(lastDone, lastAt))) {
      done = [];
      lastAt = used = 0;
    }
    let grown = false;
    while (t.length - used > PIECE) {
      const c = cutPiece(t, used);
      if (!grown) done = [...done];
      grown = true;
      done.push(ownCopy(t.slice(used, c.end)));
      lastAt = used;
      used = c.next;
    }
    return { done, last: t.slice(used) };
  });
  return pieces;
}

/**
 * A Markdown text. While `streaming`, the block still open at the end is shown as plain text
 * and parsed once it closes (or the stream ends): parsing and sanitising a growing block again
 * on every frame would cost more than the rest of the stream. The blocks are parsed once each,
 * a few at a time in slices of the page's Markdown work (`markdownWork`), so a burst of closed
 * blocks or a long stored answer never holds the page; the blocks not laid out yet are shown
 * as plain text meanwhile, in their place. The end result is the same as parsing the whole
 * text at once.
 */
export function Markdown(props: { text: string; tone?: Tone; streaming?: boolean; work?: SlicedWork }) {
  // eslint-disable-next-line solid/reactivity -- one queue for the component's life: its steps are removed from it at cleanup
  const work = props.work ?? markdownWork;
  const split = createBlockSplitter();
  const blocks = createMemo(() => split(props.text ?? ''));
  const tone = () => props.tone ?? 'light';
  // The blocks to lay out: the closed ones, and the open one once the stream has ended.
  const wanted = createMemo(() => {
    const b = blocks();
    return props.streaming || b.open === '' || b.open.length > PLAIN_BLOCK ? b.closed : [...b.closed, b.open];
  });
  // The open block while streaming; after the end, a last block too long to parse stays in its
  // pieces as plain text (what was laid out while it streamed is kept, not laid out again).
  const open = () => {
    const o = blocks().open;
    return props.streaming || o.length > PLAIN_BLOCK ? o : '';
  };
  const openPieces = createPieces(open);

  // Laid out so far: `shown[i]` is the block whose HTML is in page i / PAGE.
  type Page = { htmls: () => string[]; set: (h: string[]) => void };
  const [pages, setPages] = createSignal<Page[]>([]);
  const [ready, setReady] = createSignal(0);
  let shown: string[] = [];
  // eslint-disable-next-line solid/reactivity -- the tone the shown HTML was made in; the effect below compares it with the current one
  let shownTone = tone();
  let target: string[] = [];

  const truncate = (n: number) => {
    shown = shown.slice(0, n);
    const keep = Math.ceil(n / PAGE);
    const list = pages().slice(0, keep);
    if (keep > 0 && n % PAGE !== 0) list[keep - 1].set(list[keep - 1].htmls().slice(0, n % PAGE));
    setPages(list);
    setReady(n);
  };

  const append = (htmls: string[]) => {
    let list = pages();
    let grown = false;
    for (const html of htmls) {
      const at = shown.length % PAGE;
      if (at === 0) {
        const [get, set] = createSignal<string[]>([]);
        list = grown ? list : [...list];
        grown = true;
        list.push({ htmls: get, set });
      }
      const page = list[list.length - 1];
      page.set([...page.htmls(), html]);
      shown.push(target[shown.length]);
    }
    if (grown) setPages(list);
    setReady(shown.length);
  };

  // One step: the next blocks, parsed one by one while the slice's budget lasts (one at least),
  // then sanitised together and put in the page.
  const step = (left: () => number): boolean => {
    const from = shown.length;
    const end = Math.min(target.length, from + STEP_BLOCKS);
    if (from >= end) return false;
    const t = shownTone;
    const budget = left();
    const todo: string[] = [];
    const parsed: (string | null)[] = [];
    let to = from;
    let parsing = 0;
    while (to < end) {
      const block = target[to++];
      if (cache.has(t + '\u0000' + block)) continue;
      if (block.length > PLAIN_BLOCK) {
        if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
        cache.set(t + '\u0000' + block, plainHtml(block));
        continue;
      }
      const before = left();
      todo.push(block);
      parsed.push(parseMarkdown(block, t));
      parsing += before - left();
      if (parsing * stepCost.ratio >= budget) break;
    }
    if (todo.length > 0) {
      const htmls = sanitizeMany(parsed);
      todo.forEach((block, i) => {
        const html = htmls[i];
        if (html === null) return; // blockHtml shows it as text
        if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
        cache.set(t + '\u0000' + block, html);
      });
    }
    batch(() => append(target.slice(from, to).map((b) => blockHtml(b, t))));
    const spent = budget - left();
    // (The page's clock is coarse: a few tenths of a millisecond of parsing say little.)
    if (parsing >= 0.5) stepCost.ratio = Math.min(8, Math.max(1, (stepCost.ratio + spent / parsing) / 2));
    return shown.length < target.length;
  };

  createEffect(() => {
    const list = wanted();
    const t = tone();
    untrack(() => {
      target = list;
      if (t !== shownTone) {
        shownTone = t;
        truncate(0);
      } else if (shown.length > 0) {
        const same = firstDifference(shown, list);
        if (same < shown.length) truncate(same);
      }
      if (shown.length < target.length) work.add(step, true);
    });
  });
  onCleanup(() => work.remove(step));

  // Page p holds blocks [p * PAGE, (p + 1) * PAGE): the laid-out ones, then the ones still waiting
  // for their turn as plain text, one element each (so that the ones still waiting keep their
  // layout while the others are taken away). A full page off screen is skipped by the browser,
  // its style and layout included, so a pile of waiting blocks far above the screen (parsing
  // behind a fast stream) costs a frame nothing until it is drawn.
  const pageNumbers = createMemo(
    () => Array.from({ length: Math.ceil(wanted().length / PAGE) }, (_, i) => i),
    [],
    { equals: (a, b) => a.length === b.length },
  );
  const PageView = (p: { at: number }) => {
    // eslint-disable-next-line solid/reactivity -- a page's number is fixed for its component (one per number)
    const first = p.at * PAGE;
    const waiting = createMemo(
      () => {
        const list = wanted();
        const from = Math.max(first, ready());
        const to = Math.min(first + PAGE, list.length);
        return from < to ? list.slice(from, to) : NONE;
      },
      NONE,
      { equals: sameStrings },
    );
    return (
      <div class="md-page" classList={{ 'md-page-full': wanted().length >= first + PAGE }}>
        {/* Every block's HTML is DOMPurify's output (sanitizeMany, renderMarkdown) or escaped text (plainHtml). */}
        {/* eslint-disable-next-line solid/no-innerhtml -- sanitized or escaped (above) */}
        <Index each={pages()[p.at]?.htmls() ?? NONE}>{(html) => <div class="md-block" innerHTML={html()} />}</Index>
        <For each={waiting()}>
          {(block) => (
            <div class="md-block md-open" data-pending-block>
              {block}
            </div>
          )}
        </For>
      </div>
    );
  };
  return (
    <div class="md-body" data-markdown onClick={onMarkdownClick}>
      <For each={pageNumbers()}>{(at) => <PageView at={at} />}</For>
      <Show when={open() !== ''}>
        <div class="md-block md-open" data-open-block={props.streaming ? '' : undefined} data-plain-block={props.streaming ? undefined : ''}>
          <For each={openPieces().done}>{(piece) => <div class="md-piece">{piece}</div>}</For>
          <div>{openPieces().last}</div>
        </div>
      </Show>
    </div>
  );
}
