// The opener plugin: a path or address opened with its default application, or a path shown
// in the file manager. Loaded on first use.
import { invoke } from '../bridge';

export async function openUrl(url: string | URL, withApp?: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url: String(url), with: withApp });
}

export async function openPath(path: string, withApp?: string): Promise<void> {
  await invoke('plugin:opener|open_path', { path, with: withApp });
}

export function revealItemInDir(paths: string | string[]): Promise<unknown> {
  return invoke('plugin:opener|reveal_item_in_dir', { paths: typeof paths === 'string' ? [paths] : paths });
}
