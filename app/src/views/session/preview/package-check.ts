// Checks a Word or PowerPoint file before a renderer reads it on the page's thread (this runs in
// a worker, package-check.worker.ts): a zip archive whose central directory reads, with a bounded number of entries
// and of bytes once unpacked, every entry unpacking with a matching checksum, and the part the
// kind needs. A truncated, crafted or old binary file fails here, and a file that would take the
// renderer too long or too much memory never reaches it.
import JSZip from 'jszip';
import { MAX_ENTRIES, MAX_UNPACKED_BYTES, REQUIRED_PART, type PackageCheckRequest } from './package-check-types';

/** Resolves when the file is fit for its renderer; rejects with why not. */
export async function checkOfficePackage({ bytes, kind }: PackageCheckRequest): Promise<void> {
  const zip = await JSZip.loadAsync(bytes, { checkCRC32: true });
  const files = Object.values(zip.files).filter((f) => !f.dir);
  if (files.length > MAX_ENTRIES) throw new Error(`The file has too many parts (${files.length}).`);
  if (!zip.file('[Content_Types].xml')) throw new Error('The file is not an Office document.');
  if (!zip.file(REQUIRED_PART[kind])) throw new Error(`The file has no ${REQUIRED_PART[kind]}.`);
  let total = 0;
  for (const f of files) {
    // The size the archive declares first, so a bomb is refused before it is unpacked.
    const declared = (f as unknown as { _data?: { uncompressedSize?: number } })._data?.uncompressedSize ?? 0;
    if (total + declared > MAX_UNPACKED_BYTES) throw new Error('The file unpacks to too much data.');
    const data = await f.async('uint8array');
    total += data.byteLength;
    if (total > MAX_UNPACKED_BYTES) throw new Error('The file unpacks to too much data.');
  }
}

