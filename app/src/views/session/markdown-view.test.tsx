import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test } from 'vitest';
import { createBlockSplitter, Markdown, splitMarkdownBlocks, type Blocks } from './markdown-view';

afterEach(() => {
  document.body.innerHTML = '';
});

const all = (b: Blocks) => (b.open === '' ? b.closed : [...b.closed, b.open]);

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
        got = all(split(text));
      }
      expect(got, `chunks of ${size}`).toEqual(splitMarkdownBlocks(answer));
    }
  });

  test('a text that is not the old one grown is split afresh', () => {
    const split = createBlockSplitter();
    split('a\n\nb');
    expect(all(split('c\n\nd'))).toEqual(['c', 'd']);
  });
});

describe('Markdown while streaming', () => {
  // An answer of sections (more blocks than a page holds) with headings, tables, code (with a blank line inside) and lists,
  // streamed in uneven chunks.
  const section = (i: number) =>
    `## Section ${i}\n\nParagraph ${i} with **bold** and a [link](https://example.org/${i}).\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n\`\`\`ts\nconst v${i} = 1;\n\nconst w${i} = 2;\n\`\`\`\n\n- item ${i}\n- more ${i}\n\n`;
  const whole = Array.from({ length: 30 }, (_, i) => section(i)).join('') + 'Last words, no *newline*';

  function mount(text: () => string, streaming: () => boolean) {
    const root = document.createElement('div');
    document.body.appendChild(root);
    const dispose = render(() => <Markdown text={text()} streaming={streaming()} />, root);
    return { root, dispose };
  }

  test('the open block is plain text while streaming; the end result equals a one-shot render', () => {
    const once = mount(() => whole, () => false);
    for (const size of [3, 37, 200]) {
      const [text, setText] = createSignal('');
      const [streaming, setStreaming] = createSignal(true);
      const live = mount(text, streaming);
      let opens = 0;
      for (let i = 0; i < whole.length; i += size) {
        setText(whole.slice(0, i + size));
        const body = live.root.querySelector('[data-markdown]')!;
        // In order and nothing lost: what is on screen is the text so far, block by block.
        const shown = body.textContent ?? '';
        const sofar = whole.slice(0, i + size);
        for (const n of [...sofar.matchAll(/Section (\d+)/g)].map((m) => m[0])) expect(shown, `chunks of ${size}`).toContain(n);
        const open = body.querySelector('[data-open-block]');
        if (open) opens++;
        if (open) expect(sofar.endsWith(open.textContent ?? '\u0000'), `chunks of ${size}`).toBe(true);
        expect(body.lastElementChild?.hasAttribute('data-open-block') ?? true).toBe(open !== null);
      }
      expect(opens, `chunks of ${size}`).toBeGreaterThan(0);
      setStreaming(false);
      expect(live.root.innerHTML, `chunks of ${size}`).toBe(once.root.innerHTML);
      expect(live.root.querySelector('[data-open-block]')).toBeNull();
      live.dispose();
    }
    expect(once.root.querySelectorAll('h2')).toHaveLength(30);
    expect(once.root.querySelectorAll('table')).toHaveLength(30);
    // more blocks than one page holds
    expect(once.root.querySelectorAll('.md-page').length).toBeGreaterThan(1);
    expect(once.root.innerHTML).toContain('<em>newline</em>');
    once.dispose();
  }, 60_000); // three chunk sizes over 30 sections: seconds on a loaded machine
});
