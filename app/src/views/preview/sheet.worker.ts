// Reads a workbook (xlsx, xls) or a CSV file off the page's thread: the sheets in workbook order,
// each as rows of cell texts. The work is bounded: at most MAX_ROWS rows and MAX_COLS columns of
// a sheet are read, whatever size the file claims, and the page ends this worker when it takes
// too long.
import { read, utils, type WorkBook } from '@e965/xlsx';
import { MAX_COLS, MAX_ROWS, type SheetData, type SheetReply, type SheetRequest } from './sheet-types';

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

self.onmessage = (ev: MessageEvent<SheetRequest>) => {
  const { bytes, ext } = ev.data;
  let reply: SheetReply;
  try {
    reply = { ok: true, sheets: sheets(readBook(bytes, ext)) };
  } catch (e) {
    reply = { ok: false, message: e instanceof Error ? e.message : String(e) };
  }
  (self as unknown as Worker).postMessage(reply);
};
