// The local engine of the active workspace: what the program reports of it, the check of the
// Velka CLI, its installation, and starting (then connecting to) or stopping it.
import { createSignal } from 'solid-js';
import { engineDoctor, engineInstall, engineWorkspaceInfo, engineWorkspaceStart, engineWorkspaceStop } from '../../ipc/ipc-api';
import type { EngineStatus, WorkspaceInfo } from '../../ipc/types';
import { readKey } from '../../lib/persist';
import { markOnboardingComplete, type ConnectOptions, type WorkspaceConnection } from './connection';
import type { WorkspaceFeedback } from './feedback';
import {
  CLI_INCOMPATIBLE_TEXT,
  CLI_NOT_FOUND_TEXT,
  CLI_NOT_FOUND_WINDOWS_TEXT,
  LOGIN_COMPLETE_KEY,
  NO_ACTIVE_WORKSPACE,
  ONBOARDING_COMPLETE_KEY,
  isRemote,
  reasonOf,
  type EngineDoctorReport,
  type EngineInfo,
  type WorkspaceDeps,
} from '../../lib/workspace-model';
import type { WorkspaceRegistry } from './registry';
import type { WorkspaceSettingsStore } from './settings';

const engineUrl = (s: EngineStatus) => `ws://${s.host}:${s.port}/acp`;

function engineInfo(s: EngineStatus, projectDir: string | null): EngineInfo {
  return {
    running: !!s.running,
    baseUrl: engineUrl(s),
    projectDir,
    hostname: s.host ?? null,
    port: s.port ?? null,
    pid: (s.pid as number | undefined) ?? null,
    lastStdout: null,
    lastStderr: null,
  };
}

const STOPPED: EngineInfo = {
  running: false,
  baseUrl: null,
  projectDir: null,
  hostname: null,
  port: null,
  pid: null,
  lastStdout: null,
  lastStderr: null,
};

export function createWorkspaceEngine(
  deps: WorkspaceDeps,
  registry: WorkspaceRegistry,
  settings: WorkspaceSettingsStore,
  connection: WorkspaceConnection,
  feedback: WorkspaceFeedback,
) {
  const [engine, setEngine] = createSignal<EngineInfo | null>(null);
  const [engineDoctorResult, setEngineDoctorResult] = createSignal<EngineDoctorReport | null>(null);
  const [engineDoctorCheckedAt, setEngineDoctorCheckedAt] = createSignal<number | null>(null);
  const [engineInstallLogs, setEngineInstallLogs] = createSignal<string | null>(null);
  const { setError, runAction } = feedback;
  const preferSidecar = () => (deps.engineSource?.() ?? 'path') === 'sidecar';

  // Checks can overlap (the host step's own and a press of Check again): the card shows the
  // report of the check started last, never an older one that happened to answer later.
  let checks = 0;
  async function checkCli(): Promise<EngineDoctorReport> {
    const mine = ++checks;
    const report: EngineDoctorReport = await engineDoctor({ preferSidecar: preferSidecar() });
    if (mine === checks) {
      setEngineDoctorResult(report);
      setEngineDoctorCheckedAt(Date.now());
    }
    return report;
  }

  async function refreshEngine() {
    const w = registry.activeWorkspace();
    if (!deps.desktop() || !w) return;
    try {
      const s = await engineWorkspaceInfo(w.id);
      if (!s) return;
      setEngine(engineInfo(s, w.path ?? null));
      if (w.path) settings.setProjectDir(w.path);
      deps.setBaseUrl(engineUrl(s));
    } catch {
      // the engine record stays as it was
    }
  }

  async function refreshEngineDoctor(): Promise<EngineDoctorReport | null> {
    if (!deps.desktop()) return null;
    const mine = checks + 1;
    try {
      return await checkCli();
    } catch (e) {
      if (mine !== checks) return null;
      setEngineDoctorResult(null);
      setEngineDoctorCheckedAt(Date.now());
      setEngineInstallLogs(reasonOf(e));
      return null;
    }
  }

  /** Starts the workspace's engine in `path` and connects the page to it. */
  async function startEngineAndConnect(w: WorkspaceInfo, path: string, connectOptions: ConnectOptions) {
    const status = await engineWorkspaceStart({ workspaceId: w.id, workspacePath: path, mode: 'local' });
    setEngine(engineInfo(status, path));
    return connection.connectToServer(engineUrl(status), path, connectOptions);
  }

  /** The reason the CLI cannot serve, or null when it can (or could not be checked). */
  async function cliRefusal(): Promise<string | null> {
    try {
      const report = await checkCli();
      if (report.found === false) return (deps.isWindows?.() ?? false) ? CLI_NOT_FOUND_WINDOWS_TEXT : CLI_NOT_FOUND_TEXT;
      if (report.supportsServe === false) {
        const output = [report.serveHelpStdout, report.serveHelpStderr]
          .filter((x): x is string => typeof x === 'string' && x.trim() !== '')
          .join('\n\n');
        return output ? `${CLI_INCOMPATIBLE_TEXT}\n\nVelka CLI output:\n${output}` : CLI_INCOMPATIBLE_TEXT;
      }
    } catch (e) {
      setEngineInstallLogs(reasonOf(e));
    }
    return null;
  }

  async function startHost(options: { workspacePath?: string } = {}): Promise<boolean> {
    if (!deps.desktop()) {
      setError(deps.t('app.error.desktop_required'));
      return false;
    }
    if (isRemote(registry.activeWorkspace())) {
      setError(deps.t('app.error.host_requires_local'));
      return false;
    }
    const path = (options.workspacePath ?? registry.activeWorkspacePath()).trim();
    if (path === '') {
      setError(deps.t('app.error.pick_workspace_folder'));
      return false;
    }
    const refusal = await cliRefusal();
    if (refusal !== null) {
      setError(refusal);
      return false;
    }
    const ok = await runAction('status.starting_engine', async () => {
      settings.setProjectDir(path);
      settings.authorizeIfNone(path);
      const w = registry.activeWorkspace();
      if (!w) throw new Error(NO_ACTIVE_WORKSPACE);
      const connected = await startEngineAndConnect(w, path, {});
      if (connected) markOnboardingComplete();
      return connected;
    });
    return ok ?? false;
  }

  async function stopHost(): Promise<boolean> {
    const ok = await runAction('status.disconnecting', async () => {
      const w = registry.activeWorkspace();
      if (deps.desktop()) {
        if (w) await engineWorkspaceStop(w.id);
        setEngine(STOPPED);
      }
      deps.setConnected(null, null, null);
      deps.dropClient?.();
      deps.setSelectedSessionId(null);
      deps.clearSessionState?.();
      deps.setLive?.(false);
      deps.setMode(null);
      if (readKey(LOGIN_COMPLETE_KEY) === '1') {
        deps.setView(readKey(ONBOARDING_COMPLETE_KEY) === '1' ? 'dashboard' : 'onboarding');
      }
      return true;
    });
    return ok ?? false;
  }

  async function onInstallEngine() {
    setEngineInstallLogs(null);
    await runAction('status.installing_dovuduvo', async () => {
      const out = await engineInstall();
      const log = (out.stdout + (out.stderr ? '\n' + out.stderr : '')).trim();
      setEngineInstallLogs(log || null);
      if (!out.ok) setError(out.stderr.trim() || deps.t('app.error.install_failed'));
      await refreshEngineDoctor();
    });
  }

  return {
    engine,
    engineDoctorResult,
    engineDoctorCheckedAt,
    engineInstallLogs,
    setEngineInstallLogs,
    refreshEngine,
    refreshEngineDoctor,
    startEngineAndConnect,
    startHost,
    stopHost,
    onInstallEngine,
  };
}

export type WorkspaceEngine = ReturnType<typeof createWorkspaceEngine>;
