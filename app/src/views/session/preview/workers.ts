// One worker per job, ended when it answers, fails or takes longer than its limit: a file that
// makes a reader loop or run out of memory ends only that worker, never the page.
import type { PackageCheckReply, PackageKind } from './package-check-types';
import type { SheetData, SheetReply } from './sheet-types';

export const WORKER_LIMIT_MS = 30_000;

function runWorker<R extends { ok: boolean }>(make: () => Worker, message: unknown, limitMs: number): Promise<R> {
  return new Promise<R>((resolve, reject) => {
    let worker: Worker;
    try {
      worker = make();
    } catch (e) {
      reject(e);
      return;
    }
    const done = () => {
      clearTimeout(timer);
      worker.terminate();
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error('Reading the file took too long.'));
    }, limitMs);
    worker.onmessage = (ev: MessageEvent<R>) => {
      done();
      resolve(ev.data);
    };
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault?.();
      done();
      reject(new Error(ev.message || 'The file could not be read.'));
    };
    worker.onmessageerror = () => {
      done();
      reject(new Error('The file could not be read.'));
    };
    worker.postMessage(message);
  });
}

/** The sheets of a workbook or CSV file; rejects with the reader's words on a bad file. */
export async function readSheets(bytes: Uint8Array, ext: string, limitMs = WORKER_LIMIT_MS): Promise<SheetData[]> {
  const reply = await runWorker<SheetReply>(
    () => new Worker(new URL('./sheet.worker.ts', import.meta.url), { type: 'module' }),
    { bytes, ext },
    limitMs,
  );
  if (!reply.ok) throw new Error(reply.message);
  return reply.sheets;
}

/** Resolves when a Word or PowerPoint file is fit for its renderer; rejects with why not. */
export async function checkPackage(bytes: Uint8Array, kind: PackageKind, limitMs = WORKER_LIMIT_MS): Promise<void> {
  const reply = await runWorker<PackageCheckReply>(
    () => new Worker(new URL('./package-check.worker.ts', import.meta.url), { type: 'module' }),
    { bytes, kind },
    limitMs,
  );
  if (!reply.ok) throw new Error(reply.message);
}
