// The plugins tab: the plugin list of the project or global configuration, the suggested
// plugins (one with a setup guide) and a field to add any npm package.
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import { For, Show } from 'solid-js';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { useExtensions } from '../../root/extensions';
import { useWorkspaceArea } from '../../root/workspace-area';
import { suggestedPlugins, type SuggestedPlugin } from '../../lib/suggested';

const card = 'rounded-xl border border-line bg-gray-2 p-5';

export function PluginsTab() {
  const app = useAppState();
  const area = useWorkspaceArea();
  const { plugins: store } = useExtensions();
  const root = () => (area.workspaces.registry.activeWorkspaceRoot() ?? '').trim();
  const addDisabled = (p: SuggestedPlugin) =>
    store.busy() ||
    store.isPluginInstalledByName(p.packageName, p.aliases) ||
    !app.desktop ||
    (store.pluginScope() === 'project' && root() === '');

  return (
    <div class="flex max-w-4xl flex-col gap-5" data-tab-view="plugins">
      <div class="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h2 class="text-lg font-semibold text-gray-12">DovuDuvo plugins</h2>
          <p class="mt-1 text-sm text-gray-11">
            Manage <code class="font-mono">dovuduvo.json</code> for your project or global DovuDuvo plugins.
          </p>
        </div>
        <div class="flex gap-1">
          <For each={['project', 'global'] as const}>
            {(s) => (
              <Button
                variant={store.pluginScope() === s ? 'primary' : 'secondary'}
                class="px-3 py-1"
                aria-pressed={store.pluginScope() === s}
                onClick={() => {
                  store.setPluginScope(s);
                  void store.refreshPlugins(s);
                }}
                data-plugin-scope={s}
              >
                {s === 'project' ? 'Project' : 'Global'}
              </Button>
            )}
          </For>
          <Button variant="ghost" class="px-3 py-1" onClick={() => void store.refreshPlugins()} data-action="refresh-plugins">
            <RefreshCw size={14} />
            Refresh
          </Button>
        </div>
      </div>

      <div class="text-sm">
        <span class="text-gray-11">Config: </span>
        <span class="break-all font-mono text-xs text-gray-12" data-plugin-config-path>
          {store.pluginConfig()?.path ?? 'Not loaded yet'}
        </span>
      </div>

      <section class={card} data-section="suggested-plugins">
        <h3 class="text-sm font-semibold text-gray-12">Suggested plugins</h3>
        <div class="mt-3 flex flex-col gap-3">
          <For each={suggestedPlugins}>
            {(p) => {
              const installed = () => store.isPluginInstalledByName(p.packageName, p.aliases);
              const open = () => store.activePluginGuide() === p.packageName;
              return (
                <div class="rounded-lg border border-line bg-gray-1 p-4" data-suggested-plugin={p.name}>
                  <div class="flex flex-wrap items-start justify-between gap-3">
                    <div class="min-w-0">
                      <div class="font-medium text-gray-12">{p.name}</div>
                      <p class="text-sm text-gray-11">{p.description}</p>
                      <Show when={p.packageName !== p.name}>
                        <p class="font-mono text-xs text-gray-11">{p.packageName}</p>
                      </Show>
                      <div class="mt-1 flex flex-wrap gap-1">
                        <For each={p.tags}>{(tag) => <span class="rounded-full bg-gray-4 px-2 py-0.5 text-xs text-gray-12">{tag}</span>}</For>
                      </div>
                    </div>
                    <div class="flex shrink-0 gap-2">
                      <Show when={p.installMode === 'guided'}>
                        <Button
                          variant="secondary"
                          class="px-3 py-1"
                          onClick={() => store.setActivePluginGuide(open() ? null : p.packageName)}
                          data-plugin-setup={p.name}
                        >
                          {open() ? 'Hide setup' : 'Setup'}
                        </Button>
                      </Show>
                      <Button class="px-3 py-1" disabled={addDisabled(p)} onClick={() => void store.addPlugin(p.packageName)} data-plugin-add={p.name}>
                        {installed() ? 'Added' : 'Add'}
                      </Button>
                    </div>
                  </div>
                  <Show when={open() && p.steps}>
                    <ol class="mt-3 flex flex-col gap-3 border-t border-line pt-3" data-plugin-guide={p.name}>
                      <For each={p.steps}>
                        {(step, i) => (
                          <li class="text-sm">
                            <div class="font-medium text-gray-12">
                              {i() + 1}. {step.title}
                            </div>
                            <p class="text-gray-11">{step.description}</p>
                            <Show when={step.command}>
                              <pre class="mt-1 overflow-x-auto rounded-md bg-gray-3 px-2 py-1 font-mono text-xs text-gray-12">{step.command}</pre>
                            </Show>
                            <Show when={step.note}>
                              <p class="mt-1 text-xs text-gray-11">{step.note}</p>
                            </Show>
                            <Show when={step.url}>
                              <p class="mt-1 text-xs text-gray-11">Open: {step.url}</p>
                            </Show>
                            <Show when={step.path}>
                              <p class="mt-1 text-xs text-gray-11">Path: {step.path}</p>
                            </Show>
                          </li>
                        )}
                      </For>
                    </ol>
                  </Show>
                </div>
              );
            }}
          </For>
        </div>
      </section>

      <section class={card} data-section="plugin-list">
        <Show when={store.pluginList().length > 0} fallback={<p class="text-sm text-gray-11">No plugins configured yet.</p>}>
          <ul class="divide-y divide-line rounded-lg border border-line">
            <For each={store.pluginList()}>
              {(name) => (
                <li class="flex items-center justify-between gap-3 px-3 py-2" data-plugin-row={name}>
                  <span class="font-mono text-sm text-gray-12">{name}</span>
                  <span class="rounded-full bg-green-3 px-2 py-0.5 text-xs text-green-12">Enabled</span>
                </li>
              )}
            </For>
          </ul>
        </Show>
        <form
          class="mt-4 flex flex-col gap-1"
          onSubmit={(e) => {
            e.preventDefault();
            void store.addPlugin();
          }}
        >
          <label class="text-sm font-medium text-gray-12" for="plugin-input">
            Add plugin
          </label>
          <div class="flex gap-2">
            <input
              id="plugin-input"
              class="flex-1 rounded-md border border-line-strong bg-gray-1 px-3 py-1.5 font-mono text-sm text-gray-12 placeholder:text-gray-9 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
              placeholder="dovuduvo-wakatime"
              value={store.pluginInput()}
              onInput={(e) => store.setPluginInput(e.currentTarget.value)}
              data-plugin-input
            />
            <Button type="submit" class="px-3 py-1" disabled={store.busy() || store.pluginInput().trim() === ''} data-plugin-add-field>
              Add
            </Button>
          </div>
          <p class="text-xs text-gray-11">Add npm package names, e.g. dovuduvo-wakatime</p>
        </form>
        <Show when={store.pluginStatus()}>
          <p class="mt-2 whitespace-pre-wrap text-sm text-gray-12" data-plugin-status>
            {store.pluginStatus()}
          </p>
        </Show>
      </section>
    </div>
  );
}
