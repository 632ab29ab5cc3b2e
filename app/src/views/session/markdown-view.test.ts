import { describe, expect, test } from 'vitest';
import { createBlockSplitter, splitMarkdownBlocks } from './markdown-view';

const answer = '## Title\n\nPara one\nstill one\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n- y\n';

describe('Markdown blocks', () => {
  test('blank lines split blocks, except inside a code fence', () => {
    expect(splitMarkdownBlocks(answer)).toEqual([
      '## Title',
      'Para one\nstill one',
      '```ts\nconst a = 1;\n\nconst b = 2;\n```',
      '| a | b |\n|---|---|\n| 1 | 2 |',
      '- x\n- y\n',
    ]);
  });

  test('a text streamed in chunks of any size gives the blocks of the whole text', () => {
    for (const size of [1, 2, 3, 7, 16]) {
      const split = createBlockSplitter();
      let text = '';
      let got: string[] = [];
      for (let i = 0; i < answer.length; i += size) {
        text += answer.slice(i, i + size);
        got = split(text);
      }
      expect(got, `chunks of ${size}`).toEqual(splitMarkdownBlocks(answer));
    }
  });

  test('a text that is not the old one grown is split afresh', () => {
    const split = createBlockSplitter();
    split('a\n\nb');
    expect(split('c\n\nd')).toEqual(['c', 'd']);
  });
});
