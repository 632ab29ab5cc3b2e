// Reads a workbook (xlsx, xls) or a CSV file: the sheets in workbook order, each as rows of cell
// texts. The work is bounded: at most MAX_ROWS rows and MAX_COLS columns of a sheet are read,
// whatever size the file claims. Runs in a worker (sheet.worker.ts), which the page ends when it
// takes too long.
import { read, set_cptable, utils, type WorkBook } from '@e965/xlsx';
import * as cptable from '@e965/xlsx/dist/cpexcel.full.mjs';
import { MAX_COLS, MAX_ROWS, type SheetData } from './sheet-types';

// The code page tables, so an old workbook's texts in its own code page read right.
set_cptable(cptable);

function readBook(bytes: Uint8Array, ext: string): WorkBook {
  if (ext === 'csv') {
    const text = new TextDecoder('utf-8').decode(bytes);
    return read(text, { type: 'string', raw: true, sheetRows: MAX_ROWS + 1, dense: true });
  }
  return read(bytes, { type: 'array', codepage: 65001, sheetRows: MAX_ROWS + 1, dense: true, cellHTML: false, cellFormula: false });
}

function sheets(book: WorkBook): SheetData[] {
  return book.SheetNames.map((name) => {
    const sheet = book.Sheets[name];
    let truncated = false;
    let rows: string[][] = [];
    if (sheet && sheet['!ref']) {
      const range = utils.decode_range(sheet['!ref']);
      // The cells the sheet really holds: a crafted dimension claiming a million rows and
      // columns over a few cells makes no empty cells.
      const data = (sheet as { '!data'?: (unknown[] | undefined)[] })['!data'];
      if (data) {
        let width = 0;
        for (const row of data) if (row && row.length > width) width = row.length;
        range.e.r = Math.min(range.e.r, data.length - 1);
        range.e.c = Math.min(range.e.c, width - 1);
      }
      // Rows past MAX_ROWS were never read; the full dimension tells that they are there.
      const full = sheet['!fullref'] ? utils.decode_range(sheet['!fullref']) : null;
      if (full && full.e.r - full.s.r + 1 > MAX_ROWS) truncated = true;
      if (range.e.c - range.s.c + 1 > MAX_COLS) {
        range.e.c = range.s.c + MAX_COLS - 1;
        truncated = true;
      }
      if (range.e.r - range.s.r + 1 > MAX_ROWS) {
        range.e.r = range.s.r + MAX_ROWS - 1;
        truncated = true;
      }
      const raw = utils.sheet_to_json<unknown[]>(sheet, { header: 1, defval: '', raw: false, range, blankrows: true });
      rows = raw.map((r) => (Array.isArray(r) ? r.map((v) => (v === null || v === undefined ? '' : String(v))) : []));
    }
    return { name: name === '' ? 'Sheet' : name, rows, truncated };
  });
}

/** The sheets of a workbook or CSV file (`ext` is the file's extension); throws on a bad file. */
export function readWorkbook(bytes: Uint8Array, ext: string): SheetData[] {
  return sheets(readBook(bytes, ext));
}
