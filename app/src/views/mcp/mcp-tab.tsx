// The MCP tab: the servers the agent reports, the reload banner, quick connect, the
// configuration file of either scope with its servers (changed or removed in place), and the
// selected server's details. Environment values stay masked until the user edits a server and
// asks to see one.
import Eye from 'lucide-solid/icons/eye';
import EyeOff from 'lucide-solid/icons/eye-off';
import Loader2 from 'lucide-solid/icons/loader-circle';
import Plus from 'lucide-solid/icons/plus';
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import Trash2 from 'lucide-solid/icons/trash';
import { createEffect, createSignal, For, on, Show } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { isWindowsPlatform, relativeTime } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { openPath, revealItemInDir } from '../../ipc/plugins/opener';
import type { ConfigFileContent, ConfigScope } from '../../ipc/types';
import { Button } from '../../ui/button';
import { MCP_DOCS_URL, quickConnect } from '../../lib/suggested';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ReloadBanner } from './reload-banner';
import { useExtensions } from '../../root/extensions';
import { configuredServers, MASK, type ConfiguredServer, type McpEntry } from '../../lib/config-text';

const card = 'rounded-xl border border-line bg-gray-2 p-5';
const chip = 'inline-flex items-center rounded-full px-2 py-0.5 text-xs';
const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : null);

export function McpTab() {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const { mcp, reload } = useExtensions();
  const root = () => (area.workspaces.registry.activeWorkspaceRoot() ?? '').trim();
  const [scope, setScope] = createSignal<ConfigScope>('project');
  const [configs, setConfigs] = createSignal<Record<ConfigScope, ConfigFileContent<string> | null>>({ project: null, global: null });
  const [error, setError] = createSignal<string | null>(null);
  const [opening, setOpening] = createSignal(false);
  const [editing, setEditing] = createSignal<string | null>(null);
  const [confirmRemove, setConfirmRemove] = createSignal<string | null>(null);
  const [saving, setSaving] = createSignal(false);
  const runReveal = createRunAction({ setBusy: setOpening, setError, failureText: (e) => messageOf(e) ?? t('mcp.reveal_config_failed') });
  const runChange = createRunAction({
    setBusy: setSaving,
    setError,
    failureText: (e) => messageOf(e) ?? (typeof e === 'string' ? e : t('mcp.add_failed')),
  });
  let seq = 0;

  async function loadConfigs() {
    if (!app.desktop) return void setConfigs({ project: null, global: null });
    const dir = root();
    const my = ++seq;
    try {
      const [project, global] = await Promise.all([
        dir === '' ? Promise.resolve(null) : mcp.readConfig('project', dir),
        mcp.readConfig('global', dir),
      ]);
      if (my !== seq) return;
      setConfigs({ project, global });
    } catch (e) {
      if (my !== seq) return;
      setConfigs({ project: null, global: null });
      setError(messageOf(e) ?? t('mcp.config_load_failed'));
    }
  }
  createEffect(on(root, () => void loadConfigs()));

  const shown = () => configs()[scope()];
  const fileServers = () => (shown()?.exists ? configuredServers(shown()?.content) : []);
  const selected = () => mcp.mcpServers().find((s) => s.name === mcp.selectedMcp()) ?? null;
  const canConnect = (name: string) =>
    area.mode() === 'host' && app.desktop && !app.busy() && root() !== '' && mcp.mcpConnectingName() !== name;
  const canOpen = () => app.desktop && !opening() && !(scope() === 'project' && root() === '') && !!shown()?.exists;

  async function reveal() {
    if (scope() === 'project' && root() === '') return void setError(t('mcp.pick_workspace_error'));
    // eslint-disable-next-line solid/reactivity -- the press's work: it reads the scope when pressed
    await runReveal(null, async () => {
      const config = await mcp.readConfig(scope(), root());
      if (isWindowsPlatform()) await openPath(config.path);
      else await revealItemInDir(config.path);
    });
  }

  async function change(work: () => Promise<void>) {
    await runChange(null, async () => {
      await work();
      // The list is read again before the editor closes, so the row shows what was written.
      await loadConfigs();
      setEditing(null);
      setConfirmRemove(null);
      await mcp.refreshMcpServers();
    });
  }

  const connect = async (entry: (typeof quickConnect)[number]) => {
    await mcp.connectMcp(entry);
    await loadConfigs();
  };

  return (
    <div class="flex max-w-4xl flex-col gap-5" data-tab-view="mcp">
      <div>
        <h2 class="text-lg font-semibold text-gray-12">{t('mcp.title')}</h2>
        <p class="mt-1 text-sm text-gray-11">{t('mcp.description')}</p>
      </div>

      <section class={card} data-section="mcp-servers">
        <div class="flex flex-wrap items-start justify-between gap-3">
          <div>
            <h3 class="text-sm font-semibold text-gray-12">{t('mcp.mcps_title')}</h3>
            <p class="mt-1 text-sm text-gray-11">{t('mcp.connect_mcp_hint')}</p>
          </div>
          <div class="text-right text-xs text-gray-11">
            <div data-mcp-count>
              {mcp.mcpServers().length} {t('mcp.configured')}
            </div>
            <Show when={mcp.mcpLastUpdatedAt()}>
              {(at) => (
                <div>
                  {t('mcp.updated')} {relativeTime(at())}
                </div>
              )}
            </Show>
          </div>
        </div>
        <Show when={mcp.mcpStatus()}>
          <p class="mt-3 whitespace-pre-wrap text-sm text-gray-12" data-mcp-status>
            {mcp.mcpStatus()}
          </p>
        </Show>
      </section>

      <Show when={reload.showMcpReloadBanner()}>
        <ReloadBanner busy={reload.reloadBusy()} error={reload.reloadError()} onReload={() => void reload.reloadEngineInstance()} />
      </Show>

      <section class={card} data-section="quick-connect">
        <div class="flex items-center gap-2">
          <h3 class="text-sm font-semibold text-gray-12">{t('mcp.quick_connect_title')}</h3>
          <span class={`${chip} bg-gray-4 text-gray-12`}>{t('mcp.oauth_only_label')}</span>
        </div>
        <div class="mt-3 grid gap-3 sm:grid-cols-2">
          <For each={quickConnect.filter((q) => q.oauth)}>
            {(entry) => (
              <div class="flex flex-col gap-2 rounded-lg border border-line bg-gray-1 p-4" data-quick-connect={entry.name}>
                <div class="font-medium text-gray-12">{entry.name}</div>
                <p class="text-sm text-gray-11">{entry.description}</p>
                <p class="truncate font-mono text-xs text-gray-11" title={entry.url}>
                  {entry.url}
                </p>
                <p class="text-xs text-gray-11">{t('mcp.no_env_vars')}</p>
                <div>
                  <Button class="px-3 py-1" disabled={!canConnect(entry.name)} onClick={() => void connect(entry)} data-connect={entry.name}>
                    <Show when={mcp.mcpConnectingName() === entry.name} fallback={t('mcp.connect')}>
                      <Loader2 size={14} class="animate-spin" />
                      {t('mcp.connecting')}
                    </Show>
                  </Button>
                </div>
              </div>
            )}
          </For>
        </div>
      </section>

      <section class={card} data-section="mcp-connected">
        <div class="flex items-baseline justify-between">
          <h3 class="text-sm font-semibold text-gray-12">{t('mcp.connected_title')}</h3>
          <span class="text-xs text-gray-11">{t('mcp.from_dovuduvo_json')}</span>
        </div>
        <Show when={mcp.mcpServers().length > 0} fallback={<p class="mt-3 text-sm text-gray-11">{t('mcp.no_servers_yet')}</p>}>
          <ul class="mt-3 divide-y divide-line rounded-lg border border-line">
            <For each={mcp.mcpServers()}>
              {(s) => (
                <li>
                  <button
                    type="button"
                    class={`flex w-full items-center gap-3 px-3 py-2 text-left ${mcp.selectedMcp() === s.name ? 'bg-gray-a4' : 'hover:bg-gray-a2'}`}
                    onClick={() => mcp.setSelectedMcp(s.name)}
                    data-mcp-server-row={s.name}
                  >
                    <span class="text-sm font-medium text-gray-12">{s.name}</span>
                    <span class="min-w-0 flex-1 truncate font-mono text-xs text-gray-11">{s.config.command.join(' ')}</span>
                    <span class={`${chip} bg-gray-4 text-gray-12`}>{t('mcp.disconnected')}</span>
                  </button>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </section>

      <section class={card} data-section="mcp-config">
        <div class="flex flex-wrap items-start justify-between gap-3">
          <div>
            <h3 class="text-sm font-semibold text-gray-12">{t('mcp.edit_config_title')}</h3>
            <p class="mt-1 text-sm text-gray-11">
              {t('mcp.edit_config_description')}{' '}
              <a class="text-blue-11 underline" href={MCP_DOCS_URL} target="_blank" rel="noreferrer noopener">
                {t('mcp.docs_link')}
              </a>
            </p>
          </div>
          <div class="flex gap-1" role="group">
            <For each={['project', 'global'] as ConfigScope[]}>
              {(s) => (
                <Button
                  variant={scope() === s ? 'primary' : 'secondary'}
                  class="px-3 py-1"
                  aria-pressed={scope() === s}
                  onClick={() => {
                    setScope(s);
                    setEditing(null);
                    setConfirmRemove(null);
                  }}
                  data-mcp-scope={s}
                >
                  {t(s === 'project' ? 'mcp.scope_project' : 'mcp.scope_global')}
                </Button>
              )}
            </For>
          </div>
        </div>
        <div class="mt-3 text-sm">
          <span class="text-gray-11">{t('mcp.config_label')}: </span>
          <span class="break-all font-mono text-xs text-gray-12" data-mcp-config-path>
            {shown()?.path ?? t('mcp.config_not_loaded')}
          </span>
          <Show when={shown() && !shown()!.exists}>
            <span class="ml-2 text-xs text-amber-11" data-mcp-file-missing>
              {t('mcp.file_not_found')}
            </span>
          </Show>
        </div>
        <Show when={error()}>
          <p role="alert" class="mt-2 whitespace-pre-wrap text-sm text-red-11" data-mcp-error>
            {error()}
          </p>
        </Show>
        <div class="mt-3 flex gap-2">
          <Button variant="secondary" class="px-3 py-1" disabled={!canOpen()} onClick={() => void reveal()} data-action="reveal-config">
            <Show when={opening()} fallback={isWindowsPlatform() ? t('mcp.open_file') : t('mcp.reveal_in_finder')}>
              <Loader2 size={14} class="animate-spin" />
              {t('mcp.opening_label')}
            </Show>
          </Button>
          <Button variant="ghost" class="px-3 py-1" onClick={() => void loadConfigs()} data-action="reload-config" aria-label={t('common.refresh')}>
            <RefreshCw size={14} />
            {t('common.refresh')}
          </Button>
        </div>
        <Show when={fileServers().length > 0}>
          <h4 class="mt-4 text-xs font-semibold uppercase tracking-wide text-gray-11">{t('mcp.servers_in_file')}</h4>
          <ul class="mt-2 flex flex-col gap-2">
            <For each={fileServers()}>
              {(s) => (
                <li class="rounded-lg border border-line bg-gray-1 p-3" data-config-server={s.key}>
                  <Show
                    when={editing() === s.key}
                    fallback={
                      <ServerSummary
                        server={s}
                        disabled={saving()}
                        confirming={confirmRemove() === s.key}
                        onEdit={() => {
                          setConfirmRemove(null);
                          setEditing(s.key);
                        }}
                        onRemove={() => setConfirmRemove(s.key)}
                        onCancelRemove={() => setConfirmRemove(null)}
                        // eslint-disable-next-line solid/reactivity -- the press's work: it reads the scope when pressed
                        onConfirmRemove={() => void change(() => mcp.removeServer(scope(), s.key))}
                      />
                    }
                  >
                    <ServerEditor
                      server={s}
                      busy={saving()}
                      onCancel={() => setEditing(null)}
                      // eslint-disable-next-line solid/reactivity -- the press's work: it reads the scope when pressed
                      onSave={(entry) => void change(() => mcp.saveServer(scope(), s.key, entry))}
                    />
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </section>

      <section class={card} data-section="mcp-details">
        <h3 class="text-sm font-semibold text-gray-12">
          {t('mcp.details_title')} · {selected()?.name ?? t('mcp.select_server_hint').split(' ').slice(0, 3).join(' ')}
        </h3>
        <Show when={selected()} fallback={<p class="mt-2 text-sm text-gray-11">{t('mcp.select_server_hint')}</p>}>
          {(s) => (
            <div class="mt-3 flex flex-col gap-3 text-sm" data-mcp-details={s().name}>
              <div class="flex items-center gap-2">
                <span class="font-medium text-gray-12">{s().name}</span>
                <span class={`${chip} bg-gray-4 text-gray-12`}>{t('mcp.disconnected')}</span>
              </div>
              <code class="break-all font-mono text-xs text-gray-11">{s().config.command.join(' ')}</code>
              <div>
                <div class="text-xs font-semibold text-gray-11">{t('mcp.capabilities_label')}</div>
                <div class="mt-1 flex gap-2">
                  <span class={`${chip} bg-green-3 text-green-12`}>{t('mcp.tools_enabled_label')}</span>
                  <span class={`${chip} bg-blue-3 text-blue-12`}>{t('mcp.oauth_ready_label')}</span>
                </div>
                <p class="mt-1 text-xs text-gray-11">{t('mcp.usage_hint_text')}</p>
              </div>
              <div>
                <div class="text-xs font-semibold text-gray-11">{t('mcp.next_steps_label')}</div>
                <ul class="mt-1 list-disc pl-5 text-xs text-gray-11">
                  <li>{t('mcp.reload_step')}</li>
                  <li>{t('mcp.auth_step')}</li>
                </ul>
              </div>
            </div>
          )}
        </Show>
      </section>
    </div>
  );
}

function ServerSummary(props: {
  server: ConfiguredServer;
  disabled: boolean;
  confirming: boolean;
  onEdit: () => void;
  onRemove: () => void;
  onCancelRemove: () => void;
  onConfirmRemove: () => void;
}) {
  const { t } = useI18n();
  const e = () => props.server.entry;
  return (
    <div class="flex flex-wrap items-start justify-between gap-3">
      <div class="min-w-0 flex-1">
        <div class="flex items-center gap-2">
          <span class="text-sm font-medium text-gray-12">{props.server.key}</span>
          <span class={`${chip} ${e().enabled ? 'bg-green-3 text-green-12' : 'bg-gray-4 text-gray-12'}`} data-server-enabled={String(e().enabled)}>
            {e().enabled ? t('mcp.enabled') : t('mcp.disabled')}
          </span>
        </div>
        <code class="mt-1 block break-all font-mono text-xs text-gray-11" data-server-line>
          {(() => {
            const x = e();
            return x.type === 'remote' ? x.url : x.command.join(' ');
          })()}
        </code>
        <Show when={(() => { const x = e(); return x.type === 'local' ? Object.keys(x.environment) : []; })().length > 0}>
          <ul class="mt-1 flex flex-wrap gap-x-3 font-mono text-xs text-gray-11">
            <For each={(() => { const x = e(); return x.type === 'local' ? Object.keys(x.environment) : []; })()}>
              {(name) => (
                <li data-env-name={name}>
                  {name}={MASK}
                </li>
              )}
            </For>
          </ul>
        </Show>
      </div>
      <div class="flex shrink-0 gap-2">
        <Show
          when={props.confirming}
          fallback={
            <>
              <Button variant="secondary" class="px-3 py-1" disabled={props.disabled} onClick={props.onEdit} data-edit-server={props.server.key}>
                {t('common.edit')}
              </Button>
              <Button variant="ghost" class="px-2 py-1" disabled={props.disabled} onClick={props.onRemove} aria-label={t('common.delete')} data-remove-server={props.server.key}>
                <Trash2 size={14} />
              </Button>
            </>
          }
        >
          <Button variant="danger" class="px-3 py-1" disabled={props.disabled} onClick={props.onConfirmRemove} data-confirm-remove={props.server.key}>
            {t('common.delete')}
          </Button>
          <Button variant="secondary" class="px-3 py-1" disabled={props.disabled} onClick={props.onCancelRemove}>
            {t('common.cancel')}
          </Button>
        </Show>
      </div>
    </div>
  );
}

interface EnvRow {
  name: string;
  value: string;
  visible: boolean;
}

function ServerEditor(props: { server: ConfiguredServer; busy: boolean; onCancel: () => void; onSave: (entry: McpEntry) => void }) {
  const { t } = useI18n();
  // eslint-disable-next-line solid/reactivity -- the form's starting values: from then on the fields hold what the user types
  const initial = props.server.entry;
  const [enabled, setEnabled] = createSignal(initial.enabled);
  const [url, setUrl] = createSignal(initial.type === 'remote' ? initial.url : '');
  const [command, setCommand] = createSignal(initial.type === 'local' ? initial.command.join('\n') : '');
  const [env, setEnv] = createSignal<EnvRow[]>(
    initial.type === 'local' ? Object.entries(initial.environment).map(([name, value]) => ({ name, value, visible: false })) : [],
  );
  const field = 'rounded-md border border-line-strong bg-gray-1 px-2 py-1 text-sm text-gray-12 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8';
  const input = `w-full ${field}`;
  const setRow = (i: number, patch: Partial<EnvRow>) => setEnv((rows) => rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  const entry = (): McpEntry | null => {
    if (initial.type === 'remote') {
      const u = url().trim();
      return u === '' ? null : { type: 'remote', url: u, enabled: enabled() };
    }
    const words = command()
      .split('\n')
      .map((w) => w.trim())
      .filter((w) => w !== '');
    if (words.length === 0) return null;
    const environment: Record<string, string> = {};
    for (const r of env()) if (r.name.trim() !== '') environment[r.name.trim()] = r.value;
    return { type: 'local', command: words, enabled: enabled(), environment };
  };

  return (
    <form
      class="flex flex-col gap-3"
      data-server-editor={props.server.key}
      onSubmit={(e) => {
        e.preventDefault();
        const x = entry();
        if (x) props.onSave(x);
      }}
    >
      <div class="flex items-center justify-between gap-2">
        <span class="text-sm font-medium text-gray-12">{props.server.key}</span>
        <label class="flex items-center gap-2 text-sm text-gray-12">
          <input type="checkbox" checked={enabled()} onChange={(e) => setEnabled(e.currentTarget.checked)} data-field="enabled" />
          {t('mcp.enabled')}
        </label>
      </div>
      <Show
        when={initial.type === 'remote'}
        fallback={
          <>
            <label class="flex flex-col gap-1 text-xs text-gray-11">
              {t('mcp.command_label')}
              <textarea rows={3} class={`${input} font-mono`} value={command()} onInput={(e) => setCommand(e.currentTarget.value)} data-field="command" />
            </label>
            <div class="flex flex-col gap-1">
              <span class="text-xs text-gray-11">{t('mcp.environment_label')}</span>
              <For each={env()}>
                {(row, i) => (
                  <div class="flex items-center gap-2" data-env-row={row.name}>
                    <input class={`${field} w-48 shrink-0 font-mono`} value={row.name} onInput={(e) => setRow(i(), { name: e.currentTarget.value })} aria-label={t('mcp.environment_label')} data-env-key />
                    <input
                      class={`${field} min-w-0 flex-1 font-mono`}
                      type={row.visible ? 'text' : 'password'}
                      autocomplete="off"
                      value={row.value}
                      onInput={(e) => setRow(i(), { value: e.currentTarget.value })}
                      aria-label={row.name}
                      data-env-value
                    />
                    <Button
                      variant="ghost"
                      class="px-2 py-1"
                      onClick={() => setRow(i(), { visible: !row.visible })}
                      aria-label={row.visible ? t('mcp.hide') : t('mcp.show')}
                      title={row.visible ? t('mcp.hide') : t('mcp.show')}
                      data-env-reveal
                    >
                      <Show when={row.visible} fallback={<Eye size={14} />}>
                        <EyeOff size={14} />
                      </Show>
                    </Button>
                    <Button variant="ghost" class="px-2 py-1" onClick={() => setEnv((rows) => rows.filter((_, j) => j !== i()))} aria-label={t('common.delete')} data-env-remove>
                      <Trash2 size={14} />
                    </Button>
                  </div>
                )}
              </For>
              <div>
                <Button variant="ghost" class="px-2 py-1 text-xs" onClick={() => setEnv((rows) => [...rows, { name: '', value: '', visible: true }])} data-env-add>
                  <Plus size={14} />
                  {t('mcp.environment_label')}
                </Button>
              </div>
            </div>
          </>
        }
      >
        <label class="flex flex-col gap-1 text-xs text-gray-11">
          {t('mcp.server_url')}
          <input class={`${input} font-mono`} value={url()} onInput={(e) => setUrl(e.currentTarget.value)} data-field="url" />
        </label>
      </Show>
      <div class="flex justify-end gap-2">
        <Button variant="secondary" class="px-3 py-1" disabled={props.busy} onClick={props.onCancel}>
          {t('common.cancel')}
        </Button>
        <Button type="submit" class="px-3 py-1" disabled={props.busy || entry() === null} data-save-server={props.server.key}>
          {t('common.save')}
        </Button>
      </div>
    </form>
  );
}
