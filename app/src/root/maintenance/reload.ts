// The engine's reload-required state: writes of plugins, skills and MCP servers mark it, and a
// completed engine reload clears it. Only the MCP tab shows it (its banner, for the reason "mcp").
import { createSignal } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { safeStringify } from '../../lib/helpers';
import type { NotionStatus } from '../../lib/stored-keys';
import { writeKey } from '../../lib/persist';
import type { ClientFacade } from '../../lib/client';
import { waitForHealthy } from '../../lib/client';

export type ReloadReason = 'plugins' | 'skills' | 'mcp';
export const RELOAD_HEALTH_TIMEOUT_MS = 12_000;

export interface ReloadDeps {
  client: () => ClientFacade | null;
  mode: () => string | null;
  anyActiveRuns: () => boolean;
  refreshPlugins?: (scope: 'project') => Promise<unknown> | unknown;
  refreshSkills?: (opts: { force: boolean }) => Promise<unknown> | unknown;
  setProviders?: (all: unknown[]) => void;
  setProviderDefaults?: (defaults: object) => void;
  setProviderConnectedIds?: (ids: unknown[]) => void;
  notion?: {
    status: () => NotionStatus;
    setStatus: (s: NotionStatus) => void;
    detail: () => string | null;
    setDetail: (d: string | null) => void;
    skillInstalled: () => boolean;
    showTryPrompt: () => void;
  };
  now?: () => number;
  /** Interface texts, for the refusals the banner shows. */
  t?: (key: string) => string;
}

export function createReloadState(deps: ReloadDeps) {
  const now = deps.now ?? Date.now;
  const t = deps.t ?? ((key: string) => key);
  const [reloadRequired, setReloadRequired] = createSignal(false);
  const [reloadReasons, setReloadReasons] = createSignal<ReloadReason[]>([]);
  const [reloadLastTriggeredAt, setReloadLastTriggeredAt] = createSignal<number | null>(null);
  const [reloadBusy, setReloadBusy] = createSignal(false);
  const [reloadError, setReloadError] = createSignal<string | null>(null);

  function markReloadRequired(reason: ReloadReason) {
    setReloadRequired(true);
    setReloadLastTriggeredAt(now());
    setReloadReasons((r) => (r.includes(reason) ? r : [...r, reason]));
  }

  async function loadProviders(client: ClientFacade) {
    try {
      const p = await client.provider.list();
      deps.setProviders?.(p.all);
      deps.setProviderDefaults?.(p.default);
      deps.setProviderConnectedIds?.(p.connected);
      return;
    } catch {
      // fall back to the configured providers
    }
    try {
      const c = await client.config.providers();
      deps.setProviders?.(c.providers);
      deps.setProviderDefaults?.(c.default);
      deps.setProviderConnectedIds?.([]);
    } catch {
      deps.setProviders?.([]);
      deps.setProviderDefaults?.({});
      deps.setProviderConnectedIds?.([]);
    }
  }

  const runReload = createRunAction({
    setBusy: setReloadBusy,
    setError: setReloadError,
    failureText: (e) => (e instanceof Error ? e.message : safeStringify(e)),
  });

  async function reloadEngineInstance() {
    const client = deps.client();
    if (!client) return;
    if (deps.mode() !== 'host') {
      setReloadError(t('mcp.host_mode_only'));
      return;
    }
    if (deps.anyActiveRuns()) {
      setReloadError(t('settings.stop_active_runs_hint'));
      return;
    }
    await runReload(null, async () => {
      await client.instance.dispose();
      await waitForHealthy(client, { timeoutMs: RELOAD_HEALTH_TIMEOUT_MS });
      await loadProviders(client);
      await Promise.resolve(deps.refreshPlugins?.('project')).catch(() => undefined);
      await Promise.resolve(deps.refreshSkills?.({ force: true })).catch(() => undefined);
      const n = deps.notion;
      if (n) {
        if (n.status() === 'connecting') n.setStatus('connected');
        if (n.status() === 'connected') {
          n.setDetail(n.detail() ?? 'Workspace connected');
          writeKey('velka.notionStatus', n.status());
          const d = n.detail();
          if (d) writeKey('velka.notionStatusDetail', d);
        } else {
          writeKey('velka.notionStatus', n.status());
        }
      }
      setReloadRequired(false);
      setReloadReasons([]);
      setReloadError(null);
      if (n && n.status() === 'connected' && n.skillInstalled()) n.showTryPrompt();
    });
  }

  return {
    reloadRequired,
    reloadReasons,
    reloadLastTriggeredAt,
    reloadBusy,
    reloadError,
    markReloadRequired,
    reloadEngineInstance,
    /** The MCP tab's banner: a reload is required and "mcp" is among its reasons. */
    showMcpReloadBanner: () => reloadRequired() && reloadReasons().includes('mcp'),
  };
}

export type ReloadState = ReturnType<typeof createReloadState>;
