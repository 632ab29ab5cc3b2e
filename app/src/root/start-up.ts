// What the page does once at start: the developer-mode key sequence, the stored preferences,
// and (with the program behind it) the version and the global templates before the sign-in view
// may run its check. The updater environment and the automatic update check follow
// (root/maintenance/updates.ts).
import { onCleanup, onMount } from 'solid-js';
import { appVersion, globalTemplateList } from '../ipc/ipc-api';
import { createKeySequenceListener, DEV_MODE_EVENT, DEV_MODE_SEQUENCE } from '../lib/key-sequence';
import { writeKey } from '../lib/persist';
import { createStoredPreferences, type StoredPreferences } from '../lib/stored-keys';
import { logger } from '../logs/logger';
import type { AppState } from './app-state';

export const TEMPLATES_KEY = 'velka.templates';

export function useStartUp(app: AppState): StoredPreferences {
  const prefs = createStoredPreferences(app.desktop);
  onMount(() => {
    const removeKeys = createKeySequenceListener([DEV_MODE_SEQUENCE]);
    const onToggle = () => app.toggleDeveloperMode();
    window.addEventListener(DEV_MODE_EVENT, onToggle);
    onCleanup(() => {
      removeKeys();
      window.removeEventListener(DEV_MODE_EVENT, onToggle);
    });
    prefs.restore();
    if (!app.desktop) return;
    void (async () => {
      try {
        app.setVersion(await appVersion());
      } catch {
        app.setVersion('');
      }
      try {
        writeKey(TEMPLATES_KEY, JSON.stringify(await globalTemplateList()));
      } catch (e) {
        logger.debug('global templates not loaded', { error: String(e) });
      }
      app.setStartedUp(true);
    })();
  });
  return prefs;
}
