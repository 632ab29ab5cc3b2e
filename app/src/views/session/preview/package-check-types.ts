// The limits of the check a Word or PowerPoint file passes before it is rendered.
export type PackageKind = 'word' | 'ppt';

export const MAX_ENTRIES = 5000;
export const MAX_UNPACKED_BYTES = 256 * 1024 * 1024;
export const REQUIRED_PART: Record<PackageKind, string> = {
  word: 'word/document.xml',
  ppt: 'ppt/presentation.xml',
};

export interface PackageCheckRequest {
  bytes: Uint8Array;
  kind: PackageKind;
}

export type PackageCheckReply = { ok: true } | { ok: false; message: string };
