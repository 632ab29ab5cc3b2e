// @vitest-environment node
// The page's content security policy as the build writes it: frames and images of the file
// previews' origin (the asset protocol) and nothing else from outside the page.
import { describe, expect, test } from 'vitest';
// @ts-expect-error: a plain build module without types
import { contentSecurityPolicy, PREVIEW_FRAME_ORIGINS } from '../build/csp.mjs';

describe('content security policy', () => {
  test('frames and images only from the asset protocol besides the page itself', () => {
    const policy: string[] = contentSecurityPolicy('<script>x()</script>').split('; ');
    expect(PREVIEW_FRAME_ORIGINS).toEqual(['sorvanti-asset:']);
    expect(policy).toContain('frame-src sorvanti-asset:');
    expect(policy).toContain("img-src 'self' data: sorvanti-asset:");
    expect(policy).toContain("default-src 'self'");
    expect(policy).toContain("connect-src 'self'");
  });

  test('without preview origins no frame loads at all', () => {
    const policy: string[] = contentSecurityPolicy('', []).split('; ');
    expect(policy).toContain("frame-src 'none'");
    expect(policy).toContain("img-src 'self' data:");
  });
});
