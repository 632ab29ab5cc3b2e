// The process plugin: the program started again (after an update or a reset).
import { invoke } from '../bridge';

export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
