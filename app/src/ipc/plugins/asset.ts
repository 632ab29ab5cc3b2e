// The asset protocol: a local file turned into an address the page can load in a frame or an
// image. The address lies on an origin of its own (never the page's), and the program answers it
// only for files inside the active workspace, its authorised folders and its own data.
import { invoke } from '../bridge';

export async function convertFileSrc(path: string): Promise<string> {
  return invoke<string>('plugin:asset|convert', { path });
}
