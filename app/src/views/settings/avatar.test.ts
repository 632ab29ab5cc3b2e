import { describe, expect, test } from 'vitest';
import { localAvatar } from './settings-tab';

describe('profile picture', () => {
  test.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/jpeg;base64,/9j/', true],
    ['https://example.invalid/avatar.png', false],
    ['http://127.0.0.1/a.png', false],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['javascript:alert(1)', false],
    ['', false],
    [undefined, false],
  ])('%s is shown: %s', (url, shown) => {
    expect(localAvatar(url as string | undefined) !== null).toBe(shown);
  });
});
