// The dialog plugin: the folder or file picker. Loaded on first use.
import { invoke } from '../bridge';

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
}

/** The chosen path or paths, or null when the user cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  if (typeof options === 'object') Object.freeze(options);
  return invoke('plugin:dialog|open', { options });
}
