import { utils, write } from '@e965/xlsx';
import JSZip from 'jszip';
import { describe, expect, test } from 'vitest';
import { checkOfficePackage } from './package-check';
import { MAX_ENTRIES } from './package-check-types';
import { readWorkbook } from './sheet-read';
import { MAX_COLS, MAX_ROWS } from './sheet-types';

function book(sheets: [string, unknown[][]][]): Uint8Array {
  const wb = utils.book_new();
  for (const [name, rows] of sheets) utils.book_append_sheet(wb, utils.aoa_to_sheet(rows), name);
  return new Uint8Array(write(wb, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer);
}

async function edit(bytes: Uint8Array, path: string, fn: (text: string) => string): Promise<Uint8Array> {
  const zip = await JSZip.loadAsync(bytes);
  zip.file(path, fn(await zip.file(path)!.async('string')));
  return zip.generateAsync({ type: 'uint8array' });
}

describe('the workbook reader', () => {
  test('two sheets in workbook order, empty cells as empty texts; a sheet without a name is "Sheet"', async () => {
    const bytes = await edit(book([['Fruit', [['Name', 'Qty'], ['Apples', 3], ['Pears', null]]], ['Places', [['Oslo']]]]), 'xl/workbook.xml', (x) =>
      x.replace('name="Places"', 'name=""'),
    );
    const sheets = readWorkbook(bytes, 'xlsx');
    expect(sheets.map((s) => s.name)).toEqual(['Fruit', 'Sheet']);
    expect(sheets[0].rows).toEqual([['Name', 'Qty'], ['Apples', '3'], ['Pears', '']]);
    expect(sheets[1].rows).toEqual([['Oslo']]);
    expect(sheets.every((s) => !s.truncated)).toBe(true);
  });

  test('CSV is read as UTF-8 text, quoted fields whole', () => {
    const csv = new TextEncoder().encode('Item,备注\n"Coffee, black",黑咖啡\n');
    expect(readWorkbook(csv, 'csv')[0].rows).toEqual([['Item', '备注'], ['Coffee, black', '黑咖啡']]);
  });

  test('a dimension claiming the whole grid over two cells reads two cells', async () => {
    const bytes = await edit(book([['S', [['a', 'b']]]]), 'xl/worksheets/sheet1.xml', (x) =>
      x.replace(/<dimension ref="[^"]*"\/>/, '<dimension ref="A1:XFD1048576"/>'),
    );
    const [sheet] = readWorkbook(bytes, 'xlsx');
    expect(sheet.rows).toEqual([['a', 'b']]);
  });

  test(`at most ${MAX_ROWS} rows and ${MAX_COLS} columns are read, and the sheet says so`, async () => {
    const wide = Array.from({ length: MAX_COLS + 4 }, (_, i) => i);
    const rows = Array.from({ length: MAX_ROWS + 5 }, (_, i) => (i === 0 ? wide : [i]));
    const bytes = book([['Big', rows]]);
    // A turn for the event loop between writing and reading, each seconds long: a test runner's
    // worker that answers nobody for a minute on a loaded machine is taken for dead.
    await new Promise((r) => setTimeout(r, 0));
    const [sheet] = readWorkbook(bytes, 'xlsx');
    expect(sheet.rows.length).toBe(MAX_ROWS);
    expect(sheet.rows[0].length).toBe(MAX_COLS);
    expect(sheet.truncated).toBe(true);
  }, 90_000); // writes and reads a workbook of ten thousand rows: seconds alone, far more on a busy machine

  test.each([
    ['half a workbook', (b: Uint8Array) => b.subarray(0, Math.floor(b.length / 2))],
    ['a zip without a workbook', () => new TextEncoder().encode('PK\u0003\u0004 nothing here')],
  ])('%s fails with the reader\'s words', (_, make) => {
    expect(() => readWorkbook(make(book([['S', [['x']]]])), 'xlsx')).toThrow();
  });
});

async function docx(extra?: (zip: JSZip) => void): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file('[Content_Types].xml', '<Types/>');
  zip.file('word/document.xml', '<w:document/>');
  extra?.(zip);
  return zip.generateAsync({ type: 'uint8array', compression: 'DEFLATE' });
}

describe('the check before Word and PowerPoint files are rendered', () => {
  test('a sound package passes', async () => {
    await expect(checkOfficePackage({ bytes: await docx(), kind: 'word' })).resolves.toBeUndefined();
  });

  test.each([
    ['a truncated file', async () => (await docx()).subarray(0, 60), 'word'],
    ['an old binary document', async () => new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, ...new Array(600).fill(1)]), 'word'],
    ['a Word document named as a presentation', docx, 'ppt'],
    ['a zip that is no Office document', async () => {
      const zip = new JSZip();
      zip.file('word/document.xml', '<x/>');
      return zip.generateAsync({ type: 'uint8array' });
    }, 'word'],
    ['too many parts', () => docx((zip) => {
      for (let i = 0; i <= MAX_ENTRIES; i++) zip.file(`word/media/p${i}.bin`, '');
    }), 'word'],
    ['a part whose checksum is wrong', async () => {
      const bytes = await docx((zip) => zip.file('word/styles.xml', 'a'.repeat(4000)));
      // Flip a byte of the stored checksum of the last entry in the central directory.
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let at = bytes.length - 22;
      const cdStart = view.getUint32(at + 16, true);
      let last = cdStart;
      for (let p = cdStart; p < at; ) {
        last = p;
        p += 46 + view.getUint16(p + 28, true) + view.getUint16(p + 30, true) + view.getUint16(p + 32, true);
      }
      const copy = bytes.slice();
      copy[last + 16] ^= 0xff;
      at = view.getUint32(last + 42, true);
      copy[at + 14] ^= 0xff;
      return copy;
    }, 'word'],
  ] as const)('%s is refused', async (_, make, kind) => {
    await expect(checkOfficePackage({ bytes: await make(), kind })).rejects.toBeTruthy();
  });
});
