import { describe, expect, test } from 'vitest';
import { cleanSlideHtml } from './ppt-viewer';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('slide HTML from a presentation is cleaned before it is shown', () => {
  test.each([
    ['a script', '<div>a<script>window.x=1</script></div>', (el: HTMLElement) => expect(el.querySelector('script')).toBeNull()],
    ['an event handler', `<img src="${PNG}" onerror="window.x=1">`, (el: HTMLElement) => expect(el.querySelector('img')!.hasAttribute('onerror')).toBe(false)],
    ['a picture from the network', '<img src="https://example.invalid/track.png">', (el: HTMLElement) => expect(el.querySelector('img')!.hasAttribute('src')).toBe(false)],
    ['a local file', '<img src="file:///etc/passwd">', (el: HTMLElement) => expect(el.querySelector('img')!.hasAttribute('src')).toBe(false)],
    ['a script address', '<a href="javascript:alert(1)">x</a>', (el: HTMLElement) => expect(el.querySelector('a')!.hasAttribute('href')).toBe(false)],
    ['a style that loads an address', '<div style="background:url(https://example.invalid/x.png)">x</div>', (el: HTMLElement) => expect(el.querySelector('div')!.hasAttribute('style')).toBe(false)],
    ['a style sheet', '<style>@import url(https://example.invalid/a.css)</style><p>x</p>', (el: HTMLElement) => expect(el.querySelector('style')).toBeNull()],
    ['a frame', '<iframe src="https://example.invalid"></iframe>', (el: HTMLElement) => expect(el.querySelector('iframe')).toBeNull()],
    ['an SVG picture with a script', '<svg><script>window.x=1</script><a href="javascript:1"><text>t</text></a></svg>', (el: HTMLElement) => {
      expect(el.querySelector('script')).toBeNull();
      expect(el.querySelector('a')?.hasAttribute('href') ?? false).toBe(false);
    }],
  ])('%s is removed', (_, html, check) => {
    const el = document.createElement('div');
    el.innerHTML = cleanSlideHtml(html);
    check(el);
  });

  test('the slide itself stays: positioned text, embedded pictures and picture backgrounds', () => {
    const el = document.createElement('div');
    el.innerHTML = cleanSlideHtml(
      `<div style="position:absolute;left:10px;top:20px;color:#123456">Launch plan</div><img src="${PNG}" style="width:40px"><div style="background-image:url(${PNG})">b</div>`,
    );
    expect(el.textContent).toBe('Launch planb');
    expect(el.querySelector('div')!.getAttribute('style')).toContain('position:absolute');
    expect(el.querySelector('img')!.getAttribute('src')).toBe(PNG);
    expect(el.querySelectorAll('div')[1].getAttribute('style')).toContain('data:image/png');
  });
});
