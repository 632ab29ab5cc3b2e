// What an artifact's "Open" does: the path it means (joined to the workspace folder when
// relative) and the kind of viewer its name asks for. No reading here: the host checks every
// path it is asked to read.

export type FileKind = 'html' | 'pdf' | 'image' | 'excel' | 'word' | 'ppt' | 'markdown' | 'unsupported';

const KIND_BY_EXTENSION: Record<string, Exclude<FileKind, 'unsupported'>> = {
  html: 'html',
  htm: 'html',
  pdf: 'pdf',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  svg: 'image',
  webp: 'image',
  bmp: 'image',
  xlsx: 'excel',
  xls: 'excel',
  csv: 'excel',
  docx: 'word',
  doc: 'word',
  pptx: 'ppt',
  ppt: 'ppt',
  md: 'markdown',
  markdown: 'markdown',
};

/** The name's last dot-separated segment, lower-cased; empty when the name has no dot. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function fileKind(name: string): FileKind {
  return KIND_BY_EXTENSION[fileExtension(name)] ?? 'unsupported';
}

/** Whether "Open" shows the file in the preview panel rather than handing it to the system. */
export function isPreviewable(name: string): boolean {
  return fileKind(name) !== 'unsupported';
}

/** The caption key of the panel's header for a kind. */
export function kindCaptionKey(kind: FileKind): string {
  switch (kind) {
    case 'html':
    case 'pdf':
    case 'image':
    case 'excel':
    case 'word':
    case 'ppt':
      return `file_preview.type.${kind}`;
    default:
      return 'file_preview.type.document';
  }
}

const ABSOLUTE = /^(?:[A-Za-z]:[\\/]|~[\\/]|\/)/;

/**
 * The artifact's path trimmed; null when blank. Absolute paths (a drive letter with a colon and a
 * separator, "~" and a separator, or "/") stay as they are; others are joined to the workspace
 * folder with its own separator. With no workspace folder the path stays as it is.
 */
export function resolveArtifactPath(path: string | null | undefined, workspaceDir: string | null | undefined): string | null {
  const p = (path ?? '').trim();
  if (p === '') return null;
  if (ABSOLUTE.test(p)) return p;
  const dir = (workspaceDir ?? '').replace(/[\\/]+$/, '');
  if (dir === '') return p;
  const sep = dir.includes('\\') ? '\\' : '/';
  return `${dir}${sep}${p.replace(/^[\\/]+/, '')}`;
}
