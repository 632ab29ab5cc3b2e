// The asset protocol: a local file turned into an address the page can load in a frame or an
// image. The address lies on an origin of its own (never the page's: "sorvanti-asset://localhost"
// in the window, another loopback port over --serve), names that one file for this run only, and
// the program answers it only for files inside the active workspace and its authorised folders
// (a path outside them is refused here, before anything is read). Every answer runs sandboxed
// with scripts only and may fetch nothing. Show an HTML file only in
// <iframe sandbox="allow-scripts"> (never with allow-same-origin); images in <img>.
import { invoke } from '../bridge';

export async function convertFileSrc(path: string): Promise<string> {
  return invoke<string>('plugin:asset|convert', { path });
}
