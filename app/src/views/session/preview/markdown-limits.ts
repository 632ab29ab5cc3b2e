// The Markdown viewer's checks before and after reading: a path it may ask for and the largest
// file it renders.

export const MARKDOWN_MAX_BYTES = 10 * 1024 * 1024;
const MAX_MIB_TEXT = '10';

export const INVALID_PATH_MESSAGE = '无效的文件路径：路径包含非法字符或试图访问受限区域';

/** Whether the path may be read at all: not blank and without "..". */
export function markdownPathAllowed(path: string): boolean {
  return path.trim() !== '' && !path.includes('..');
}

/** The size in MiB with two decimals of a file too large to render, or null when it may be. */
export function oversizeMiB(bytes: number): string | null {
  return bytes <= MARKDOWN_MAX_BYTES ? null : (bytes / (1024 * 1024)).toFixed(2);
}

/** The size error for a file of `bytes` bytes, or null when it may be rendered. */
export function markdownSizeError(bytes: number): string | null {
  const size = oversizeMiB(bytes);
  return size === null ? null : `文件过大（${size}MB），最大支持 ${MAX_MIB_TEXT}MB`;
}
