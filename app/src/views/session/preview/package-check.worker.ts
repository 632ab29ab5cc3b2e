// The Word and PowerPoint check off the page's thread: one request, one answer.
import { checkOfficePackage } from './package-check';
import type { PackageCheckReply, PackageCheckRequest } from './package-check-types';

self.onmessage = (ev: MessageEvent<PackageCheckRequest>) => {
  checkOfficePackage(ev.data).then(
    () => (self as unknown as Worker).postMessage({ ok: true } satisfies PackageCheckReply),
    (e: unknown) =>
      (self as unknown as Worker).postMessage({ ok: false, message: e instanceof Error ? e.message : String(e) } satisfies PackageCheckReply),
  );
};
