// The provider tree every view runs under: platform, local records, language, theme, the
// shared app state and the stores that outlive their view. A new shared store is created
// here and handed down by its context.
import type { JSX } from 'solid-js';
import { LanguageProvider } from '../lib/i18n/context';
import { LocalProvider } from '../lib/local-context';
import { PlatformProvider, type Platform } from '../lib/platform';
import { ThemeProvider } from '../lib/theme-context';
import { createDashboardStore, DashboardStoreProvider } from '../views/dashboard/store';
import { SessionArea } from '../views/session/context';
import { AppStateProvider, createAppState } from './app-state';
import { useStartUp } from './start-up';

export function Providers(props: { platform: Platform; children: JSX.Element }) {
  const app = createAppState(props.platform.platform === 'desktop');
  useStartUp(app);
  return (
    <PlatformProvider value={props.platform}>
      <LocalProvider>
        <LanguageProvider>
          <ThemeProvider>
            <AppStateProvider value={app}>
              <DashboardStoreProvider value={createDashboardStore()}>
                <SessionArea>{props.children}</SessionArea>
              </DashboardStoreProvider>
            </AppStateProvider>
          </ThemeProvider>
        </LanguageProvider>
      </LocalProvider>
    </PlatformProvider>
  );
}
