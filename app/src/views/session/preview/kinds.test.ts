import { describe, expect, test } from 'vitest';
import { fileExtension, fileKind, isPreviewable, kindCaptionKey, resolveArtifactPath } from './kinds';

describe('the path an artifact means', () => {
  test.each([
    ['reports/q1.pdf', 'C:\\Work', 'C:\\Work\\reports/q1.pdf'],
    ['reports/q1.pdf', 'C:\\Work\\\\', 'C:\\Work\\reports/q1.pdf'],
    ['/tmp/a.md', '/home/u/ws', '/tmp/a.md'],
    ['  notes.md  ', '/home/u/ws/', '/home/u/ws/notes.md'],
    ['//notes.md', '/home/u/ws', '//notes.md'],
    ['\\notes.md', '/home/u/ws', '/home/u/ws/notes.md'],
    ['~/x.png', '/home/u/ws', '~/x.png'],
    ['~\\x.png', '/home/u/ws', '~\\x.png'],
    ['D:/x.png', '/home/u/ws', 'D:/x.png'],
    ['a.md', '', 'a.md'],
    ['a.md', null, 'a.md'],
    ['   ', '/ws', null],
    [undefined, '/ws', null],
  ])('%j in %j is %j', (path, dir, expected) => {
    expect(resolveArtifactPath(path as string | undefined, dir)).toBe(expected);
  });
});

describe('the viewer a name asks for', () => {
  test.each([
    ['page.HTML', 'html'],
    ['a.htm', 'html'],
    ['report.pdf', 'pdf'],
    ['x.png', 'image'],
    ['x.Svg', 'image'],
    ['x.jpeg', 'image'],
    ['book.xlsx', 'excel'],
    ['data.csv', 'excel'],
    ['old.xls', 'excel'],
    ['letter.docx', 'word'],
    ['Slides.PPTX', 'ppt'],
    ['README.md', 'markdown'],
    ['x.markdown', 'markdown'],
    ['notes.txt', 'unsupported'],
    ['Makefile', 'unsupported'],
    ['archive.tar.gz', 'unsupported'],
    ['trailing.', 'unsupported'],
  ])('%s -> %s', (name, kind) => {
    expect(fileKind(name)).toBe(kind);
    expect(isPreviewable(name)).toBe(kind !== 'unsupported');
  });

  test('extension and caption', () => {
    expect(fileExtension('Makefile')).toBe('');
    expect(fileExtension('a.b.PDF')).toBe('pdf');
    expect(kindCaptionKey('excel')).toBe('file_preview.type.excel');
    expect(kindCaptionKey('markdown')).toBe('file_preview.type.document');
    expect(kindCaptionKey('unsupported')).toBe('file_preview.type.document');
  });
});
