// The plugin half of the extensions: the plugin list of the project or global configuration,
// read and added to through the outside tool's shape, and the same list for the session sidebar.
import { createSignal } from 'solid-js';
import { createRunAction } from '../../lib/action';
import { readDovuduvoConfig, writeDovuduvoConfig } from '../../ipc/dovuduvo';
import type { ConfigFileContent, ConfigScope } from '../../ipc/types';
import { setAtPath, readTolerant } from '../../lib/config-text';

const VERSION_WORD = /^(latest|next|beta|alpha|canary|rc|stable|\d)/i;

/** Names from a `plugin` value: a list's text entries trimmed, a single text trimmed. */
export function normalizePluginList(value: unknown): string[] {
  if (Array.isArray(value)) {
    return value.filter((x): x is string => typeof x === 'string').map((x) => x.trim()).filter((x) => x !== '');
  }
  if (typeof value === 'string') return value.trim() === '' ? [] : [value.trim()];
  return [];
}

/** The name without a version suffix (the text after the package's "@", when it starts with a
 *  version word or a digit). */
export function stripPluginVersion(name: string): string {
  const n = name.trim();
  let at: number;
  if (n.startsWith('@')) {
    const slash = n.indexOf('/');
    if (slash < 0) return n;
    at = n.indexOf('@', slash + 1);
  } else {
    at = n.indexOf('@');
  }
  if (at < 0) return n;
  return VERSION_WORD.test(n.slice(at + 1)) ? n.slice(0, at) : n;
}

export function isPluginInstalledByName(list: string[], name: string, aliases: string[] = []): boolean {
  const set = new Set<string>();
  for (const p of list) {
    const lower = p.toLowerCase();
    set.add(lower);
    const stripped = stripPluginVersion(p).toLowerCase();
    if (stripped !== lower) set.add(stripped);
  }
  return [name, ...aliases].some((n) => set.has(n.toLowerCase()));
}

export interface PluginsDeps {
  desktop: () => boolean;
  projectDir: () => string;
  t: (key: string) => string;
  markReloadRequired: (reason: 'plugins') => void;
}

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : null);

export function createPluginsStore(deps: PluginsDeps) {
  const [pluginScope, setPluginScope] = createSignal<ConfigScope>('project');
  const [pluginConfig, setPluginConfig] = createSignal<ConfigFileContent<string> | null>(null);
  const [pluginList, setPluginList] = createSignal<string[]>([]);
  const [sidebarPluginList, setSidebarPluginList] = createSignal<string[]>([]);
  const [sidebarPluginStatus, setSidebarPluginStatus] = createSignal<string | null>(null);
  const [pluginInput, setPluginInput] = createSignal('');
  const [pluginStatus, setPluginStatus] = createSignal<string | null>(null);
  const [activePluginGuide, setActivePluginGuide] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  let inFlight = false;
  let aborted = false;

  // An edit of the plugin list: its status line is the error line.
  const runAction = createRunAction({
    setBusy,
    setError: setPluginStatus,
    failureText: (e) => messageOf(e) ?? deps.t('skills.failed_update_dovuduvo'),
  });

  const clearLists = () => {
    setPluginList([]);
    setSidebarPluginList([]);
  };

  async function refreshPlugins(scopeArg?: ConfigScope) {
    if (!deps.desktop()) {
      setPluginStatus(deps.t('skills.plugin_management_host_only'));
      setSidebarPluginStatus(deps.t('skills.plugins_host_only'));
      clearLists();
      return;
    }
    if (inFlight) return;
    inFlight = true;
    aborted = false;
    try {
      const scope = scopeArg ?? pluginScope();
      const dir = deps.projectDir().trim();
      if (scope === 'project' && dir === '') {
        setPluginStatus(deps.t('skills.pick_project_for_plugins'));
        setSidebarPluginStatus(deps.t('skills.pick_project_for_active'));
        clearLists();
        return;
      }
      setPluginStatus(null);
      setSidebarPluginStatus(null);
      try {
        const config = await readDovuduvoConfig(scope, dir);
        if (aborted) return;
        setPluginConfig(config);
        if (!config.exists) {
          clearLists();
          setPluginStatus(deps.t('skills.no_dovuduvo_found'));
          setSidebarPluginStatus(deps.t('skills.no_dovuduvo_workspace'));
          return;
        }
        const list = config.content ? normalizePluginList((readTolerant(config.content) as { plugin?: unknown })?.plugin) : [];
        setPluginList(list);
        setSidebarPluginList(list);
      } catch (e) {
        if (aborted) return;
        setPluginConfig(null);
        clearLists();
        setPluginStatus(messageOf(e) ?? deps.t('skills.failed_load_dovuduvo'));
        setSidebarPluginStatus(deps.t('skills.failed_load_active'));
      }
    } finally {
      inFlight = false;
    }
  }

  async function addPlugin(nameArg?: string) {
    if (!deps.desktop()) {
      setPluginStatus(deps.t('skills.plugin_management_host_only'));
      return;
    }
    const fromField = nameArg === undefined;
    const name = (nameArg ?? pluginInput()).trim();
    if (name === '') {
      if (fromField) setPluginStatus(deps.t('skills.enter_plugin_name'));
      return;
    }
    const scope = pluginScope();
    const dir = deps.projectDir().trim();
    if (scope === 'project' && dir === '') {
      setPluginStatus(deps.t('skills.pick_project_for_plugins'));
      return;
    }
    // eslint-disable-next-line solid/reactivity -- the press's work, on the scope read when pressed
    await runAction(null, async () => {
      const config = await readDovuduvoConfig(scope, dir);
      const content = config.content ?? '';
      let text: string;
      if (content.trim() === '') {
        text = JSON.stringify({ plugin: [name] }, null, 2) + '\n';
      } else {
        const listed = normalizePluginList((readTolerant(content) as { plugin?: unknown })?.plugin);
        const wanted = stripPluginVersion(name).toLowerCase();
        if (listed.some((p) => stripPluginVersion(p).toLowerCase() === wanted)) {
          setPluginStatus(deps.t('skills.plugin_already_listed'));
          return;
        }
        text = setAtPath(content, ['plugin'], [...listed, name]);
      }
      // A write the program refused is said so, not passed over as if it had worked.
      const r = await writeDovuduvoConfig(scope, dir, text);
      if (!r.ok) {
        setPluginStatus(r.stderr?.trim() || r.stdout?.trim() || deps.t('skills.failed_update_dovuduvo'));
        return;
      }
      deps.markReloadRequired('plugins');
      if (fromField) setPluginInput('');
      await refreshPlugins(scope);
    });
  }

  return {
    pluginScope,
    setPluginScope,
    pluginConfig,
    pluginList,
    sidebarPluginList,
    sidebarPluginStatus,
    pluginInput,
    setPluginInput,
    pluginStatus,
    activePluginGuide,
    setActivePluginGuide,
    busy,
    refreshPlugins,
    addPlugin,
    isPluginInstalledByName: (name: string, aliases?: string[]) => isPluginInstalledByName(pluginList(), name, aliases),
    abortRefreshes() {
      aborted = true;
      inFlight = false;
    },
  };
}

export type PluginsStore = ReturnType<typeof createPluginsStore>;
