// The extensions area, created once under the root: the reload-required state, the skills, the
// plugin lists and the MCP state, with the refreshes that follow the dashboard's tabs.
import { createSignal, onMount, type JSX } from 'solid-js';
import { useEvent } from '../lib/events';
import { writeKey } from '../lib/persist';
import { useI18n } from '../lib/i18n/context';
import { storeContext } from '../lib/store';
import { useAppState } from './app-state';
import { useDashboardStore } from './navigation';
import { createReloadState, type ReloadState } from './maintenance/reload';
import { createPluginsStore, type PluginsStore } from '../views/plugins/store';
import { useSessionArea } from './session-area';
import { useWorkspaceArea } from './workspace-area';
import { createMcpStore, type McpStore } from '../views/mcp/store';
import type { Progress } from '../views/skills/market';
import { createSkillsStore, type SkillsStore } from '../views/skills/store';
import { refreshOnTabChange, refreshOnWorkspaceChange } from './tab-refresh';

export interface Extensions {
  reload: ReloadState;
  skills: SkillsStore;
  plugins: PluginsStore;
  mcp: McpStore;
  /** The try-Notion prompt offered in the session's composer. */
  notionBanner: () => boolean;
  useNotionPrompt: (setPrompt: (text: string) => void) => void;
}

export const [ExtensionsProvider, useExtensions, useExtensionsOptional] = storeContext<Extensions>('Extensions');

export function ExtensionsArea(props: { children: JSX.Element }) {
  const app = useAppState();
  const { t, language } = useI18n();
  const area = useWorkspaceArea();
  const session = useSessionArea();
  const dashboard = useDashboardStore();
  const prefs = area.prefs;
  const root = () => area.workspaces.registry.activeWorkspaceRoot() ?? '';
  const anyActiveRuns = () => {
    const statuses = session.store.sessionStatusById();
    return session.store.sessions().some((s) => statuses[s.id] === 'running' || statuses[s.id] === 'retry');
  };

  const [tryNotionVisible, setTryNotionVisible] = createSignal(false);
  const reload = createReloadState({
    client: session.client,
    mode: area.mode,
    anyActiveRuns,
    t: (k) => t(k),
    refreshPlugins: (scope) => plugins.refreshPlugins(scope),
    notion: {
      status: prefs.notionStatus,
      setStatus: prefs.setNotionStatus,
      detail: prefs.notionStatusDetail,
      setDetail: prefs.setNotionStatusDetail,
      skillInstalled: prefs.notionSkillInstalled,
      showTryPrompt: () => setTryNotionVisible(true),
    },
  });
  const plugins = createPluginsStore({
    desktop: () => app.desktop,
    projectDir: root,
    t: (k) => t(k),
    markReloadRequired: reload.markReloadRequired,
  });
  const mcp = createMcpStore({
    desktop: () => app.desktop,
    mode: area.mode,
    projectDir: root,
    hasClient: () => session.client() !== null,
    selectedSessionId: session.selectedSessionId,
    markReloadRequired: reload.markReloadRequired,
    t: (k) => t(k),
  });

  const skills = createSkillsStore({ root, t, language });
  // An install from the market reports its progress while the user looks elsewhere too.
  useEvent<Progress>('skill-download-progress', (p) => skills.onProgress(p));

  onMount(() => {
    // A Notion connection left in progress at the last run still needs its reload.
    if (prefs.notionStatus() === 'connecting') reload.markReloadRequired('mcp');
    void mcp.refreshMcpServers();
  });
  // The skills list follows the active workspace while the skills tab is the dashboard's tab,
  // whatever view shows now: back on the dashboard it lists the workspace of the moment.
  refreshOnWorkspaceChange(root, dashboard.tab, 'skills', () => skills.refresh());
  refreshOnTabChange(dashboard.tab, {
    skills: () => skills.refresh(),
    plugins: () => plugins.refreshPlugins(),
    projectPlugins: () => plugins.refreshPlugins('project'),
    mcp: () => mcp.refreshMcpServers(),
  });

  const notionBanner = () => tryNotionVisible() && prefs.notionStatus() === 'connected';
  const useNotionPrompt = (setPrompt: (text: string) => void) => {
    setPrompt('setup my crm');
    setTryNotionVisible(false);
    prefs.setNotionSkillInstalled(true);
    writeKey('velka.notionSkillInstalled', '1');
  };

  return <ExtensionsProvider value={{ reload, skills, plugins, mcp, notionBanner, useNotionPrompt }}>{props.children}</ExtensionsProvider>;
}
