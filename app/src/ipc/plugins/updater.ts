// The updater plugin: a signed update manifest fetched from the configured endpoint, the package
// downloaded with progress, verified against the built-in key, then installed.
import { invoke } from '../bridge';
import { Channel } from './channel';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export type CheckOptions = { timeout?: number; headers?: Record<string, string> };

type UpdateMetadata = {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
};

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;
  private bytesRid?: number;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.currentVersion = m.currentVersion;
    this.version = m.version;
    this.date = m.date ?? undefined;
    this.body = m.body ?? undefined;
    this.rawJson = m.rawJson;
  }

  /** Downloads and verifies the package; nothing is written in place yet. */
  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>((e) => onEvent?.(e));
    try {
      this.bytesRid = await invoke<number>('plugin:updater|download', { onEvent: channel.id, rid: this.rid });
    } finally {
      channel.close();
    }
  }

  /** Installs a package that `download` fetched and verified. */
  async install(): Promise<void> {
    if (this.bytesRid === undefined) throw 'Download the update before installing it.';
    await invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.bytesRid });
    this.bytesRid = undefined;
  }

  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>((e) => onEvent?.(e));
    try {
      await invoke('plugin:updater|download_and_install', { onEvent: channel.id, rid: this.rid });
    } finally {
      channel.close();
    }
  }

  /** Releases what the program holds for this update. */
  async close(): Promise<void> {
    await invoke('plugin:resources|close', { rid: this.rid });
  }
}

/** Asks the configured endpoint for a newer version; null when there is none. */
export async function check(options?: CheckOptions): Promise<Update | null> {
  const m = await invoke<UpdateMetadata | null>('plugin:updater|check', { ...options });
  return m ? new Update(m) : null;
}
