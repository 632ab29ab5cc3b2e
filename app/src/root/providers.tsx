// The provider tree every view runs under: platform, local records, language, theme, the
// shared app state, the parts views show of each other and the stores that outlive their view. A new shared store is created
// here and handed down by its context.
import type { JSX } from 'solid-js';
import { LanguageProvider } from '../lib/i18n/context';
import { LocalProvider } from '../lib/local-context';
import { PlatformProvider, type Platform } from '../lib/platform';
import { ThemeProvider } from '../lib/theme-context';
import { createDashboardStore, DashboardStoreProvider } from './navigation';
import { ExtensionsArea } from './extensions';
import { ChannelArea } from '../views/channel/channel';
import { DemoArea } from './demo/area';
import { MaintenanceStores } from './maintenance/updates-provider';
import { SessionArea, useSessionArea } from './session-area';
import { WorkspaceAreaRoot, type SessionLink } from './workspace-area';
import { AppStateProvider, createAppState } from './app-state';
import { useStartUp } from './start-up';
import { viewParts } from './view-parts-table';
import { ViewPartsProvider } from './view-parts';

export function Providers(props: { platform: Platform; children: JSX.Element }) {
  // eslint-disable-next-line solid/reactivity -- the platform is one object for the page's life
  const app = createAppState(props.platform.platform === 'desktop');
  const prefs = useStartUp(app);
  return (
    // eslint-disable-next-line solid/reactivity -- the platform is one object for the page's life
    <PlatformProvider value={props.platform}>
      <LocalProvider>
        <LanguageProvider>
          <ThemeProvider>
            <AppStateProvider value={app}>
              <ViewPartsProvider value={viewParts}>
                <DashboardStoreProvider value={createDashboardStore()}>
                  <SessionArea defaultModel={{ get: prefs.defaultModel, set: prefs.setDefaultModel }}>
                    <WorkspaceAndSessions prefs={prefs}>{props.children}</WorkspaceAndSessions>
                  </SessionArea>
                </DashboardStoreProvider>
              </ViewPartsProvider>
            </AppStateProvider>
          </ThemeProvider>
        </LanguageProvider>
      </LocalProvider>
    </PlatformProvider>
  );
}

// The workspace area picks and connects workspaces; the session area holds the client and the
// selected session. The link lets the session view open what the workspace area selected and
// talk to the engine the workspace area connected.
function WorkspaceAndSessions(props: { prefs: ReturnType<typeof useStartUp>; children: JSX.Element }) {
  const session = useSessionArea();
  const link: SessionLink = {
    selectedSessionId: session.selectedSessionId,
    setSelectedSessionId: session.setSelectedSessionId,
    client: session.client,
    openSession: async (id, folder) => {
      await session.store.loadSessions(folder);
      return session.store.selectSession(id);
    },
    defaultModel: session.actions.defaultModel,
    startWithDefaultModel: (id) => session.actions.startWithDefaultModel(id),
    connected: async (baseUrl, directory, workspaceId, remote) => {
      if (!baseUrl) {
        session.dropWorkspace();
        return;
      }
      // A server connected without a folder works in its default one, where its session was made.
      directory = directory || '/';
      const current = session.workspace();
      const type = remote ? 'remote' : 'local';
      if (current?.folder === directory && session.baseUrl() === baseUrl && (current.type ?? 'local') === type) return;
      // The session area asks the program for this workspace's engine (its models, say) by the
      // registry id; a folder no workspace has is its own name.
      await session.useWorkspace({ id: workspaceId ?? directory, folder: directory, type }, baseUrl);
    },
  };
  return (
    <WorkspaceAreaRoot prefs={props.prefs} link={link}>
      <ExtensionsArea>
        <MaintenanceStores>
          <DemoArea>
            <ChannelArea>{props.children}</ChannelArea>
          </DemoArea>
        </MaintenanceStores>
      </ExtensionsArea>
    </WorkspaceAreaRoot>
  );
}
