// What the workbook reader hands back, and how much of a sheet it reads at most.
export const MAX_ROWS = 10_000;
export const MAX_COLS = 256;

export interface SheetData {
  /** The sheet's name, "Sheet" when it has none. */
  name: string;
  rows: string[][];
  /** More rows or columns than were read. */
  truncated: boolean;
}

export interface SheetRequest {
  bytes: Uint8Array;
  ext: string;
}

export type SheetReply = { ok: true; sheets: SheetData[] } | { ok: false; message: string };
