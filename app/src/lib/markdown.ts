// Markdown of the agent's answers. The agent's output is untrusted: raw HTML is shown as text,
// links go only to http, https, mailto, relative addresses and "#", code-block language labels
// are escaped and limited to a short plain name, and images are never loaded (their alt text
// becomes a link to the picture), so an injected answer cannot send data anywhere by making the
// page fetch an address. The HTML that results passes DOMPurify with a short allow-list.
import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';
import { openUrl } from '../ipc/plugins/opener';
import { isDesktop } from './helpers';

export type Tone = 'light' | 'dark';

export function escapeHtml(text: string): string {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/** White space and control characters, which a browser drops from an address before reading
 *  its scheme ("java\tscript:" is "javascript:"). */
// eslint-disable-next-line no-control-regex -- the control characters are what it matches
const SPACE_OR_CONTROL = /[\s\u0000-\u001f]/g;

/** The blocked-scheme test: empty, script-like or local addresses are unsafe. */
export function isUnsafeUrl(url: string | null | undefined): boolean {
  try {
    if (!url) return true;
    const t = String(url).replace(SPACE_OR_CONTROL, '').toLowerCase();
    if (t === '') return true;
    if (/^(javascript|data|vbscript|file|about|blob):/.test(t)) return true;
    return t.includes('%6a%61%76%61%73%63%72%69%70%74') || t.includes('%64%61%74%61');
  } catch {
    return true;
  }
}

export type LinkKind = 'external' | 'anchor' | 'relative' | null;

/** Where a link may go: an absolute http, https or mailto address (opened in the system
 *  browser), an anchor, or a relative address; anything else is no link. */
export function linkKind(url: string | null | undefined): LinkKind {
  if (isUnsafeUrl(url)) return null;
  const t = String(url).trim();
  if (t.startsWith('#')) return 'anchor';
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(t.replace(SPACE_OR_CONTROL, ''));
  if (scheme) return ['http', 'https', 'mailto'].includes(scheme[1].toLowerCase()) ? 'external' : null;
  if (t.startsWith('//') || t.startsWith('\\\\') || t.startsWith('/\\') || t.startsWith('\\/')) return null;
  return 'relative';
}

/** A code-block language label: a short plain name, else none. */
export function codeLabel(lang: string | null | undefined): string {
  const first = String(lang ?? '').trim().split(/\s+/)[0] ?? '';
  return /^[A-Za-z0-9_+#.-]{1,24}$/.test(first) ? first : '';
}

const CODE_BOX: Record<Tone, string> = {
  light: 'md-code md-code-light',
  dark: 'md-code md-code-dark',
};

export function createSafeMarkdownRenderer(tone: Tone) {
  return {
    html({ text }: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(text);
    },
    code({ text, lang }: Tokens.Code) {
      const label = codeLabel(lang);
      const head = label ? `<div class="md-code-label">${escapeHtml(label.toUpperCase())}</div>` : '';
      return `<div class="${CODE_BOX[tone]}">${head}<pre><code>${escapeHtml(text)}</code></pre></div>`;
    },
    codespan({ text }: Tokens.Codespan) {
      return `<code class="md-inline-code">${escapeHtml(text)}</code>`;
    },
    link(this: { parser: { parseInline(t: Tokens.Generic[]): string } }, { href, title, tokens }: Tokens.Link) {
      const inner = this.parser.parseInline(tokens);
      const kind = linkKind(href);
      if (!kind) return `<span class="md-link-blocked">${inner}</span>`;
      const t = title ? ` title="${escapeHtml(title)}"` : '';
      return `<a href="${escapeHtml(href)}" data-link="${kind}" target="_blank" rel="noopener noreferrer"${t}>${inner}</a>`;
    },
    image({ href, text }: Tokens.Image) {
      const alt = text && text.trim() !== '' ? text : '图片';
      if (linkKind(href) !== 'external') {
        return `<span class="md-image-blocked">[不安全的图片: ${escapeHtml(alt)}]</span>`;
      }
      // Never loaded: a link to the picture, opened in the system browser on request.
      return `<a href="${escapeHtml(href)}" data-link="external" data-image-link class="md-image-link" target="_blank" rel="noopener noreferrer">${escapeHtml(alt)}</a>`;
    },
  };
}

const ALLOWED_TAGS = [
  'a', 'p', 'br', 'hr', 'strong', 'em', 'del', 's', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'input',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'div', 'span',
];
const ALLOWED_ATTR = ['href', 'title', 'class', 'target', 'rel', 'data-link', 'data-image-link', 'align', 'type', 'checked', 'disabled', 'start'];

let purifier: ReturnType<typeof DOMPurify> | null = null;
function purify(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      const href = node.getAttribute('href');
      if (!linkKind(href)) {
        node.removeAttribute('href');
        node.removeAttribute('data-link');
      }
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
    if (node.tagName === 'INPUT' && node.getAttribute('type') !== 'checkbox') node.remove();
  });
  purifier = p;
  return p;
}

export function sanitizeHtml(html: string): string {
  return purify().sanitize(html, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false }) as string;
}

const parsers = new Map<Tone, Marked>();
function parserFor(tone: Tone): Marked {
  let m = parsers.get(tone);
  if (!m) {
    m = new Marked({ breaks: true, gfm: true, async: false });
    m.use({ renderer: createSafeMarkdownRenderer(tone) as never });
    parsers.set(tone, m);
  }
  return m;
}

/** Markdown to sanitised HTML; blank text gives an empty text. Throws on a parse failure. */
export function renderMarkdown(text: string, tone: Tone = 'light'): string {
  if (!text || text.trim() === '') return '';
  const html = parserFor(tone).parse(text, { async: false }) as string;
  return sanitizeHtml(html);
}

/** Markdown to HTML that is not sanitised yet (for `sanitizeMany`); blank text gives an empty
 *  text, a parse failure null. */
export function parseMarkdown(text: string, tone: Tone = 'light'): string | null {
  if (!text || text.trim() === '') return '';
  try {
    return parserFor(tone).parse(text, { async: false }) as string;
  } catch {
    return null;
  }
}

/**
 * Sanitises the HTML of several texts (from `parseMarkdown`) in one pass: one HTML parse for all
 * of them (a long answer has thousands of blocks). Null stays null.
 */
export function sanitizeMany(htmls: (string | null)[]): (string | null)[] {
  const joined = htmls.map((h) => `<div>${h ?? ''}</div>`).join('');
  const frag = purify().sanitize(joined, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, RETURN_DOM_FRAGMENT: true }) as unknown as DocumentFragment;
  const boxes = Array.from(frag.children);
  // Each text's HTML is balanced, so each stays in its own box; should one not be, every
  // text is sanitised on its own.
  if (boxes.length !== htmls.length || boxes.some((b) => b.tagName !== 'DIV')) {
    return htmls.map((h) => (h === null ? null : h === '' ? '' : sanitizeHtml(h)));
  }
  return htmls.map((h, i) => (h === null ? null : h === '' ? '' : boxes[i].innerHTML));
}

/**
 * Several Markdown texts at once, the same as `renderMarkdown` on each, but sanitised in one
 * pass. A text that fails to parse gives null.
 */
export function renderMarkdownMany(texts: string[], tone: Tone = 'light'): (string | null)[] {
  return sanitizeMany(texts.map((text) => parseMarkdown(text, tone)));
}

export function currentTheme(): Tone {
  return typeof document !== 'undefined' && document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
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
