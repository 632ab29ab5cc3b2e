// The page's entry: theme first, then the platform object, the provider tree and the root.
import { render } from 'solid-js/web';
import '@fontsource-variable/inter';
import './ui/styles/index.css';
import { hasBridge, startBridge } from './ipc/bridge';
import { createPlatform } from './lib/platform';
import { initTheme } from './lib/theme';
import { Providers } from './root/providers';
import { Root } from './root/root';

initTheme();
const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');
const platform = createPlatform(hasBridge());
startBridge();

render(
  () => (
    <Providers platform={platform}>
      <Root />
    </Providers>
  ),
  root,
);
