// The page's entry: theme first, then the platform object and the provider tree.
import { render } from 'solid-js/web';
import './shell/styles/index.css';
import { hasBridge, startBridge } from './ipc/bridge';
import { App } from './shell/app';
import { LocalProvider } from './shell/local-context';
import { createPlatform, PlatformProvider } from './shell/platform';
import { initTheme } from './shell/theme';

initTheme();
const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');
const platform = createPlatform(hasBridge());
startBridge();

render(
  () => (
    <PlatformProvider value={platform}>
      <LocalProvider>
        <App />
      </LocalProvider>
    </PlatformProvider>
  ),
  root,
);
