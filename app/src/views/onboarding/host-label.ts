// The local engine's "host:port" as the welcome screen shows it to a developer.
import type { EngineInfo } from '../../lib/workspace-model';

export const DEFAULT_HOST_LABEL = 'localhost:4096';

/** The running engine's host name and port when both are known, else the host (and port) of the
 *  server address, else the engine's usual address. */
export function localHostLabel(engine: Pick<EngineInfo, 'hostname' | 'port'> | null | undefined, baseUrl: string): string {
  if (engine?.hostname && engine.port) return `${engine.hostname}:${engine.port}`;
  try {
    const host = new URL(baseUrl).host;
    if (host) return host;
  } catch {
    // not an address: the usual one below
  }
  return DEFAULT_HOST_LABEL;
}
