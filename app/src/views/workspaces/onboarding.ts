// Start-up and onboarding's steps: what the page connects to when it starts (the active
// workspace, or the mode the user remembered), and the choices of the onboarding view.
import { createSignal } from 'solid-js';
import { workspaceBootstrap } from '../../ipc/ipc-api';
import { normalizeDirectoryPath, readModePref } from '../../lib/helpers';
import { readKey } from '../../lib/persist';
import { ONBOARDING_COMPLETE_KEY, isRemote, type WorkspaceDeps, type WorkspacePreset } from '../../lib/workspace-model';
import type { WorkspaceSwitchParts, WorkspaceSwitching } from './switching';

export function createOnboarding(deps: WorkspaceDeps, parts: WorkspaceSwitchParts, switching: WorkspaceSwitching) {
  const { registry, settings, engine, connection } = parts;
  const { connectToServer } = connection;
  // While the start-up sequence runs (from the page's load in the desktop build, where it runs
  // once the user is signed in): the page is on its way to a connection, not without one.
  const [starting, setStarting] = createSignal(deps.desktop());

  async function readRegistry() {
    if (!deps.desktop()) return;
    try {
      registry.takeRegistry(await workspaceBootstrap());
      const w = registry.activeWorkspace();
      if (w && isRemote(w)) {
        settings.showRemote((w.directory ?? '').trim());
        if (w.baseUrl) deps.setBaseUrl(w.baseUrl);
      } else if (w) {
        settings.setProjectDir(w.path ?? '');
        await settings.readWorkspaceSettings(w.path ?? '');
        await connection.loadTemplatesQuietly(w.path ?? '', true);
      }
    } catch {
      // the registry stays as it was
    }
  }

  /** Connects to the running engine, or starts the engine in `path` (no folder: the host step). */
  async function hostWith(path: string) {
    deps.setMode('host');
    const running = engine.engine();
    if (running?.running && running.baseUrl) {
      deps.setOnboardingStep('connecting');
      if (!(await connectToServer(running.baseUrl, running.projectDir))) {
        deps.setMode(null);
        deps.setOnboardingStep('mode');
      }
      return;
    }
    if (path === '') {
      deps.setOnboardingStep('host');
      return;
    }
    settings.authorizeIfNone(path);
    deps.setOnboardingStep('connecting');
    if (!(await engine.startHost({ workspacePath: path }))) deps.setOnboardingStep('host');
  }

  async function bootstrapOnboarding() {
    setStarting(true);
    try {
      await startUp();
    } finally {
      setStarting(false);
    }
  }

  async function startUp() {
    const remembered = readModePref();
    if (deps.desktop()) {
      try {
        registry.takeRegistry(await workspaceBootstrap());
      } catch {
        // read again below
      }
    }
    await engine.refreshEngine();
    await engine.refreshEngineDoctor();
    await readRegistry();
    const e = engine.engine();
    if (e?.baseUrl) deps.setBaseUrl(e.baseUrl);
    const w = registry.activeWorkspace();
    if (w && isRemote(w)) {
      deps.setMode('client');
      const url = (w.baseUrl ?? '').trim();
      if (url === '') {
        deps.setOnboardingStep('client');
        return;
      }
      deps.setOnboardingStep('connecting');
      const ok = await connectToServer(url, (w.directory ?? '').trim() || null, {
        workspaceId: w.id,
        workspaceType: 'remote',
      });
      if (!ok) deps.setOnboardingStep('client');
      return;
    }
    if (w && w.path) {
      // A first run (onboarding not finished) waits for the user's choice of folder and preset.
      if (readKey(ONBOARDING_COMPLETE_KEY) !== '1' && remembered === null) return;
      await hostWith(w.path);
      return;
    }
    if (remembered === null) return;
    if (remembered === 'host') {
      await hostWith(deps.desktop() ? registry.activeWorkspacePath() : '');
      return;
    }
    deps.setMode('client');
    if (deps.baseUrl().trim() === '') {
      deps.setOnboardingStep('client');
      return;
    }
    deps.setOnboardingStep('connecting');
    if (!(await connectToServer(deps.baseUrl().trim(), deps.clientDirectory().trim() || null, { workspaceType: 'remote' })))
      deps.setOnboardingStep('client');
  }

  function onBackToMode() {
    deps.setMode(null);
    deps.setOnboardingStep('mode');
  }

  /** The start of onboarding's host step with the folder and preset the user has on screen:
   *  the active workspace when it is that folder, else a new workspace there. */
  async function onStartHost(choice?: { folder: string; preset: WorkspacePreset }): Promise<boolean> {
    deps.setMode('host');
    const active = registry.activeWorkspace();
    let wanted = choice ? await switching.expandHomePath(choice.folder) : '';
    const activePath = active && !isRemote(active) ? (active.path ?? '') : '';
    const useActive =
      activePath !== '' && (wanted === '' || normalizeDirectoryPath(wanted) === normalizeDirectoryPath(activePath));
    deps.setOnboardingStep('connecting');
    let ok: boolean;
    if (useActive) {
      ok = await engine.startHost({ workspacePath: activePath });
      if (ok && deps.view() === 'onboarding') {
        deps.setView('dashboard');
        deps.setTab('home');
      }
    } else {
      if (wanted === '') wanted = choice?.folder ?? '';
      ok = await switching.createWorkspaceFlow(choice?.preset ?? 'starter', wanted);
    }
    if (!ok) deps.setOnboardingStep('host');
    return ok;
  }

  async function onAttachHost(): Promise<boolean> {
    deps.setMode('host');
    deps.setOnboardingStep('connecting');
    const e = engine.engine();
    const ok = await connectToServer(e?.baseUrl ?? '', e?.projectDir ?? null);
    if (!ok) {
      deps.setMode(null);
      deps.setOnboardingStep('mode');
    }
    return ok;
  }

  async function onConnectClient(): Promise<boolean> {
    deps.setMode('client');
    deps.setOnboardingStep('connecting');
    const ok = await switching.createRemoteWorkspaceFlow({
      baseUrl: deps.baseUrl().trim(),
      directory: deps.clientDirectory().trim() || null,
      displayName: null,
    });
    if (!ok) deps.setOnboardingStep('client');
    return ok;
  }

  return { starting, bootstrapOnboarding, onBackToMode, onStartHost, onAttachHost, onConnectClient };
}
