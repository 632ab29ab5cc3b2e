// The page's content security policy, written into the built page shell. Everything comes from
// the page's own origin unless named: scripts also by the hash of the inline theme bootstrap;
// images also as data: addresses; connections only to the own origin (its invoke path and, under
// --serve, its event socket on the same host and port); no plugins or objects; no <base>, no form
// posts; frames only from the preview origins below.
import { createHash } from 'node:crypto';

/**
 * Origins the page may show in frames: the origin the file previews are served from. Empty until
 * the previews exist, so no frame loads at all; the previews add their origin here.
 */
export const PREVIEW_FRAME_ORIGINS = [];

const INLINE_SCRIPT = /<script>([\s\S]*?)<\/script>/g;

export function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(INLINE_SCRIPT)) {
    hashes.push(`'sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}'`);
  }
  return hashes;
}

export function contentSecurityPolicy(html, previewOrigins = PREVIEW_FRAME_ORIGINS) {
  return [
    "default-src 'self'",
    `script-src 'self' ${inlineScriptHashes(html).join(' ')}`.trim(),
    // Style attributes set by components stay allowed; style sheets come from the own origin.
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'self'",
    "object-src 'none'",
    `frame-src ${previewOrigins.length > 0 ? previewOrigins.join(' ') : "'none'"}`,
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

// Vite plugin: writes the policy into the built page shell as its first meta element after
// the character set, so it holds in the window and in a browser alike.
export function cspPlugin() {
  return {
    name: 'sorvanti-csp',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const meta = `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(html)}" />`;
        return html.replace(/(<meta charset="UTF-8" \/>)/, `$1\n    ${meta}`);
      },
    },
  };
}
