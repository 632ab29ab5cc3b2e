// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { MARKDOWN_MAX_BYTES, markdownPathAllowed, markdownSizeError } from './markdown-limits';

describe('the Markdown viewer refuses before rendering', () => {
  test.each([
    ['/ws/notes.md', true],
    ['/ws/../etc/notes.md', false],
    ['..', false],
    ['', false],
    ['   ', false],
  ])('path %j allowed: %s', (path, allowed) => {
    expect(markdownPathAllowed(path)).toBe(allowed);
  });

  test.each([
    [0, null],
    [MARKDOWN_MAX_BYTES, null],
    [10_485_761, '文件过大（10.00MB），最大支持 10MB'],
    [15 * 1024 * 1024 + 5000, '文件过大（15.00MB），最大支持 10MB'],
  ])('%d bytes -> %j', (bytes, error) => {
    expect(markdownSizeError(bytes)).toBe(error);
  });
});
