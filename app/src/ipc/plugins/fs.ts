// The file-system plugin: a whole file read as bytes. Loaded on first use.
import { invoke } from '../bridge';

export enum SeekMode {
  Start = 0,
  Current = 1,
  End = 2,
}

export enum BaseDirectory {
  AppData = 14,
  AppCache = 16,
  Home = 21,
}

export async function readFile(path: string | URL, options?: { baseDir?: BaseDirectory }): Promise<Uint8Array> {
  if (path instanceof URL && path.protocol !== 'file:') throw new TypeError('Must be a file URL.');
  const answer = await invoke<unknown>('plugin:fs|read_file', { path: path instanceof URL ? path.toString() : path, options });
  // The bridge hands bytes on as a Uint8Array.
  if (answer instanceof Uint8Array) return answer;
  throw `plugin:fs|read_file answered no bytes`;
}
