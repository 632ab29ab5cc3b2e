// The workbook reader off the page's thread: one request, one answer.
import { readWorkbook } from './sheet-read';
import type { SheetReply, SheetRequest } from './sheet-types';

self.onmessage = (ev: MessageEvent<SheetRequest>) => {
  const { bytes, ext } = ev.data;
  let reply: SheetReply;
  try {
    reply = { ok: true, sheets: readWorkbook(bytes, ext) };
  } catch (e) {
    reply = { ok: false, message: e instanceof Error ? e.message : String(e) };
  }
  (self as unknown as Worker).postMessage(reply);
};
