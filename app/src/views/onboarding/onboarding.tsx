// Onboarding: the user decides how the agent runs, on this computer (a local workspace folder
// and its engine) or against a remote agent server. The view only collects choices; every
// action is the workspace store's, which also ends onboarding.
import Globe from 'lucide-solid/icons/globe';
import Monitor from 'lucide-solid/icons/monitor';
import Plug from 'lucide-solid/icons/plug';
import Check from 'lucide-solid/icons/check';
import Loader from 'lucide-solid/icons/loader-circle';
import { createEffect, createSignal, For, Match, on, onMount, Show, Switch, type JSX } from 'solid-js';
import { isWindowsPlatform, saveModePref, type RunMode } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import type { ThemePreference } from '../../lib/theme';
import { useTheme } from '../../lib/theme-context';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { Logo } from '../../ui/logo';
import { TextInput } from '../../ui/text-input';
import { focusIfLost } from '../../ui/dialog';
import { useDashboardStore } from '../../root/navigation';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ErrorBox } from '../../ui/error-box';
import { MiddleText } from '../../ui/middle-text';
import { InsecureUrlWarning } from '../../ui/insecure-url-warning';
import { PresetCards } from '../../ui/preset-cards';
import { DEFAULT_WORKSPACE_FOLDER, folderPlural, insecureRemoteUrl } from '../../lib/workspace-model';
import { localHostLabel } from './host-label';

// The guided install on Windows names these three ways to get the CLI.
export const WINDOWS_INSTALL_COMMANDS = ['choco install dovuduvo', 'scoop install extras/dovuduvo', 'npm install -g dovuduvo-ai'];

export function Onboarding() {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  const dashboard = useDashboardStore();
  // What the folder and preset picker shows; Start uses exactly these.
  const [folder, setFolder] = createSignal(DEFAULT_WORKSPACE_FOLDER);
  const [preset, setPreset] = createSignal('starter');

  const chooseMode = (mode: RunMode) => {
    if (area.rememberModeChoice()) saveModePref(mode);
    area.setMode(mode);
    area.setOnboardingStep(mode);
  };
  // A fresh engine report each time the host step shows.
  createEffect(
    on(area.onboardingStep, (step) => {
      if (step === 'host' && app.desktop) void ws.engine.refreshEngineDoctor();
    }),
  );
  const step = () => area.onboardingStep();
  const hostLabel = () => localHostLabel(ws.engine.engine(), area.prefs.baseUrl());

  return (
    <main class="flex h-full items-start justify-center overflow-auto bg-gray-1 px-6 py-10" data-view="onboarding" data-step={step()}>
      <div class="w-full max-w-xl">
        <Switch>
          <Match when={step() === 'connecting'}>
            <div class="mt-24 flex flex-col items-center text-center" data-onboarding-connecting>
              <Logo size={40} />
              <h1 class="mt-4 text-xl font-semibold text-gray-12">
                {area.mode() === 'host' ? t('onboarding.starting_host') : t('onboarding.searching_host')}
              </h1>
              <p class="mt-2 flex items-center gap-2 text-sm text-gray-11">
                <Loader class="h-4 w-4 animate-spin" />
                {area.mode() === 'host' ? t('onboarding.getting_ready') : t('onboarding.verifying')}
              </p>
            </div>
          </Match>
          <Match when={step() === 'host'}>
            <HostStep
              folder={folder()}
              preset={preset()}
              onFolder={setFolder}
              onPreset={setPreset}
              onStart={() => void ws.onboarding.onStartHost({ folder: folder(), preset: preset() })}
              onOpenSettings={() => {
                app.setView('dashboard');
                dashboard.setTab('settings');
              }}
            />
          </Match>
          <Match when={step() === 'client'}>
            <ClientStep />
          </Match>
          <Match when={true}>
            <div class="flex flex-col items-center text-center">
              <Logo size={48} />
              <h1 class="mt-3 text-2xl font-semibold text-gray-12">Velka</h1>
              <p class="mt-1 text-sm text-gray-11">{t('onboarding.welcome_title')}</p>
            </div>
            <div class="mt-8 space-y-3">
              <ModeCard
                icon={<Monitor class="h-5 w-5" />}
                title={t('onboarding.run_local')}
                description={t('onboarding.run_local_description')}
                onClick={() => chooseMode('host')}
                id="host"
                extra={
                  <Show when={app.developerMode()}>
                    <span class="mt-1 flex items-center gap-1.5 font-mono text-xs text-gray-11" data-host-label>
                      <span class="h-1.5 w-1.5 animate-pulse rounded-full bg-green-9" />
                      {hostLabel()}
                    </span>
                  </Show>
                }
              />
              <Show when={ws.engine.engine()?.running && ws.engine.engine()?.baseUrl}>
                <div class="flex items-center gap-3 rounded-xl border border-line bg-gray-2 p-4" data-attach-card>
                  <Plug class="h-5 w-5 text-green-11" />
                  <div class="min-w-0 flex-1">
                    <div class="text-sm font-medium text-gray-12">{t('onboarding.engine_running')}</div>
                    <div class="text-xs text-gray-11">{t('onboarding.attach_description')}</div>
                    <Show when={app.developerMode()}>
                      <MiddleText text={ws.engine.engine()?.baseUrl ?? ''} class="text-xs text-gray-11" />
                    </Show>
                  </div>
                  <Button variant="secondary" disabled={app.busy()} onClick={() => void ws.onboarding.onAttachHost()}>
                    {t('onboarding.attach')}
                  </Button>
                </div>
              </Show>
              <ModeCard
                icon={<Globe class="h-5 w-5" />}
                title={t('onboarding.remote_workspace_card_title')}
                description={t('onboarding.remote_workspace_card_description')}
                onClick={() => chooseMode('client')}
                id="client"
              />
            </div>
            <label class="mt-5 flex cursor-pointer items-center gap-2 text-sm text-gray-11">
              <input
                type="checkbox"
                class="h-4 w-4 accent-blue-9"
                checked={area.rememberModeChoice()}
                onChange={() => area.setRememberModeChoice(!area.rememberModeChoice())}
                data-remember
              />
              {t('onboarding.remember_choice')}
            </label>
            <ErrorBox text={app.error()} class="mt-4" />
            <Show when={app.developerMode()}>
              <p class="mt-6 text-center font-mono text-xs text-gray-11" data-host-label-footer>
                {hostLabel()}
              </p>
            </Show>
          </Match>
        </Switch>
      </div>
    </main>
  );
}

function ModeCard(props: { icon: JSX.Element; title: string; description: string; onClick: () => void; id: string; extra?: JSX.Element }) {
  return (
    <button
      type="button"
      class="flex w-full items-center gap-3 rounded-xl border border-line-strong bg-gray-1 p-4 text-left transition hover:bg-gray-a2 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
      onClick={() => props.onClick()}
      data-mode-card={props.id}
    >
      <span class="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-gray-3 text-gray-12">{props.icon}</span>
      <span>
        <span class="block text-sm font-medium text-gray-12">{props.title}</span>
        <span class="block text-xs text-gray-11">{props.description}</span>
        {props.extra}
      </span>
    </button>
  );
}

const THEMES: { value: ThemePreference; key: string }[] = [
  { value: 'system', key: 'onboarding.theme_system' },
  { value: 'light', key: 'onboarding.theme_light' },
  { value: 'dark', key: 'onboarding.theme_dark' },
];

function HostStep(props: {
  folder: string;
  preset: string;
  onFolder: (f: string) => void;
  onPreset: (p: string) => void;
  onStart: () => void;
  onOpenSettings: () => void;
}) {
  const { t, language } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  const theme = useTheme();
  // The step replaces the card that was pressed: the focus starts on its first field.
  let folderField: HTMLInputElement | undefined;
  onMount(() => focusIfLost(folderField));
  const [picking, setPicking] = createSignal(false);
  // The folder typed into the field below, cleared once it is added.
  const [typedDir, setTypedDir] = createSignal('');
  const addTypedDir = () => ws.settings.addAuthorizedDir(typedDir()) && setTypedDir('');
  const doctor = () => ws.engine.engineDoctorResult();
  const ready = () => doctor()?.found === true && doctor()?.supportsServe === true;
  const count = () => ws.settings.authorizedDirs().length;
  // What the CLI's serve help printed: the non-blank ones of its two outputs.
  const serveHelp = () =>
    [doctor()?.serveHelpStdout, doctor()?.serveHelpStderr]
      .filter((x): x is string => typeof x === 'string' && x.trim() !== '')
      .join('\n\n');
  const pick = async () => {
    if (picking()) return;
    setPicking(true);
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    try {
      const path = await ws.switching.pickWorkspaceFolder(t('onboarding.choose_workspace_folder'));
      if (path) props.onFolder(path);
    } finally {
      setPicking(false);
    }
  };
  const statusLine = () => {
    const d = doctor();
    if (!d || d.found === undefined || d.supportsServe === undefined) return t('onboarding.checking_cli');
    if (d.found && d.supportsServe) return d.version ? t('onboarding.cli_version', { version: d.version }) : t('onboarding.cli_ready');
    if (d.found) return t('onboarding.cli_needs_update');
    return t('onboarding.cli_not_found');
  };
  return (
    <div data-onboarding-host>
      <Logo size={48} />
      <h1 class="mt-3 text-2xl font-semibold text-gray-12">
        {ws.registry.workspaces().length <= 1 ? t('onboarding.create_first_workspace') : t('onboarding.create_workspace')}
      </h1>
      <div class="mt-4 flex flex-wrap items-center gap-2 text-sm text-gray-11">
        <span>{t('onboarding.theme_label')}</span>
        <span class="text-xs" data-theme-current>
          {t('onboarding.theme_current', { mode: theme.preference() })}
        </span>
        <div class="inline-flex gap-1 rounded-lg border border-line-strong bg-gray-2 p-1">
          <For each={THEMES}>
            {(x) => (
              <button
                type="button"
                aria-pressed={theme.preference() === x.value}
                class={`rounded-md px-2.5 py-1 text-xs focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 ${theme.preference() === x.value ? 'bg-gray-a5 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3'}`}
                onClick={() => theme.setPreference(x.value)}
              >
                {t(x.key)}
              </button>
            )}
          </For>
        </div>
      </div>
      <div class="mt-6">
        <div class="mb-1 text-xs font-medium text-gray-11">{t('onboarding.workspace_folder_label')}</div>
        <div class="flex items-center gap-2">
          <input
            ref={folderField}
            class="min-w-0 flex-1 rounded-lg border border-line-strong bg-gray-1 px-3 py-2 font-mono text-[13px] text-gray-12 focus:border-blue-8 focus:outline-none focus:ring-2 focus:ring-blue-a5"
            value={props.folder}
            placeholder={DEFAULT_WORKSPACE_FOLDER}
            onInput={(e) => {
              // A blank field goes back to the default at once, shown as well as used (the value
              // may not change, so the field is set here too).
              if (e.currentTarget.value.trim() === '') e.currentTarget.value = DEFAULT_WORKSPACE_FOLDER;
              props.onFolder(e.currentTarget.value);
            }}
            data-onboarding-folder
          />
          <Button variant="secondary" disabled={picking()} onClick={() => void pick()} data-onboarding-pick>
            <Show when={picking()}>
              <Loader class="h-4 w-4 animate-spin" />
            </Show>
            {picking() ? t('onboarding.opening') : t('onboarding.choose')}
          </Button>
        </div>
        <div class="mt-3">
          <PresetCards value={props.preset} disabled={props.folder.trim() === ''} onChange={props.onPreset} />
        </div>
      </div>
      <div class="mt-4 rounded-lg border border-line bg-gray-2 px-3 py-2 text-sm">
        <span class="font-medium text-gray-12">{t('onboarding.access_label')}</span>{' '}
        <span class="text-gray-11" data-folders-allowed>
          {t('onboarding.folders_allowed', { count: count(), plural: folderPlural(count(), language()) })}
        </span>
        <p class="text-xs text-gray-11">{t('onboarding.manage_access_hint')}</p>
        <Show when={app.developerMode() && ws.settings.authorizedDirs()[0]}>
          {(dir) => <MiddleText text={dir()} class="text-xs text-gray-11" />}
        </Show>
      </div>
      <div class="mt-6 flex gap-2">
        <Button disabled={app.busy()} onClick={() => props.onStart()} data-onboarding-start>
          <Show when={app.busy()}>
            <Loader class="h-4 w-4 animate-spin" />
          </Show>
          {t('onboarding.start')}
        </Button>
        <Button variant="secondary" disabled={app.busy()} onClick={() => ws.onboarding.onBackToMode()} data-onboarding-back>
          {t('onboarding.back')}
        </Button>
      </div>
      <ErrorBox text={app.error()} class="mt-4" />
      <details class="mt-6 rounded-lg border border-line px-3 py-2" data-advanced>
        <summary class="cursor-pointer text-sm font-medium text-gray-12">{t('onboarding.advanced_settings')}</summary>
        <div class="mt-3 space-y-3 text-sm">
          <p class="text-xs text-gray-11">{t('onboarding.manage_access_hint')}</p>
          <p class="text-xs text-gray-11">{t('onboarding.open_settings_hint')}</p>
          <Button variant="ghost" class="px-2 py-1" onClick={() => props.onOpenSettings()}>
            {t('onboarding.open_settings')}
          </Button>
          <div class="flex gap-2">
            <input
              class="min-w-0 flex-1 rounded-lg border border-line-strong bg-gray-1 px-3 py-1.5 font-mono text-[13px] text-gray-12 focus:outline-none focus:ring-2 focus:ring-blue-a5"
              placeholder={t('onboarding.add_folder_path')}
              value={typedDir()}
              onInput={(e) => setTypedDir(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Enter' && addTypedDir()}
              data-auth-dir-input
            />
            <Show when={app.desktop}>
              <Button variant="secondary" class="px-3 py-1.5" disabled={app.busy()} onClick={() => void ws.settings.addAuthorizedDirFromPicker({ persistToWorkspace: true })} data-auth-dir-pick>
                {t('onboarding.pick')}
              </Button>
            </Show>
            <Button variant="secondary" class="px-3 py-1.5" disabled={typedDir().trim() === ''} onClick={() => addTypedDir()} data-auth-dir-add>
              {t('onboarding.add')}
            </Button>
          </div>
          <p class="text-xs text-gray-11" data-engine-status>
            {statusLine()}
          </p>
          <ul class="space-y-1">
            <For each={ws.settings.authorizedDirs()}>
              {(dir) => (
                <li class="flex items-center gap-2" data-auth-dir={dir}>
                  <MiddleText text={dir} class="min-w-0 flex-1 text-gray-12" />
                  <Button variant="ghost" class="px-2 py-1 text-xs" disabled={app.busy()} onClick={() => void ws.settings.removeAuthorizedDir(dir)}>
                    {t('onboarding.remove')}
                  </Button>
                </li>
              )}
            </For>
          </ul>
          <Show when={app.developerMode() && app.desktop}>
            <EngineCard />
          </Show>
          <Show
            when={ready()}
            fallback={<p class="text-xs text-gray-11">{isWindowsPlatform() ? t('onboarding.windows_install_instruction') : t('onboarding.install_instruction')}</p>}
          >
            <p class="flex items-center gap-1 text-xs text-green-11">
              <Check class="h-3.5 w-3.5" />
              {t('onboarding.ready_message')}
            </p>
          </Show>
          <Show when={doctor()?.resolvedPath || doctor()?.version || (doctor()?.notes?.length ?? 0) > 0 || serveHelp()}>
            <div class="space-y-1 rounded-md bg-gray-2 p-2 text-xs text-gray-11" data-doctor-details>
              <Show when={doctor()?.resolvedPath}>
                <div>
                  {t('onboarding.resolved_path')}: <MiddleText text={doctor()!.resolvedPath!} class="inline" />
                </div>
              </Show>
              <Show when={doctor()?.version}>
                <div>
                  {t('onboarding.version')}: {doctor()!.version}
                </div>
              </Show>
              <Show when={(doctor()?.notes?.length ?? 0) > 0}>
                <div>{t('onboarding.search_notes')}</div>
                <pre class="whitespace-pre-wrap break-words font-mono select-text">{(doctor()?.notes ?? []).join('\n')}</pre>
              </Show>
              <Show when={serveHelp()}>
                <div>{t('onboarding.serve_help')}</div>
                <pre class="max-h-40 overflow-auto whitespace-pre-wrap break-words font-mono select-text" data-serve-help>
                  {serveHelp()}
                </pre>
              </Show>
            </div>
          </Show>
          <Show when={!(app.developerMode() && app.desktop) && ws.engine.engineInstallLogs()}>
            <pre tabIndex={0} class="max-h-40 overflow-auto whitespace-pre-wrap break-words rounded-md bg-gray-2 p-2 font-mono text-xs text-gray-11 select-text focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8">{ws.engine.engineInstallLogs()}</pre>
          </Show>
        </div>
      </details>
    </div>
  );
}

function ClientStep() {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  const prefs = area.prefs;
  let urlField: HTMLInputElement | undefined;
  onMount(() => focusIfLost(urlField));
  return (
    <div data-onboarding-client>
      <Globe class="h-8 w-8 text-blue-11" />
      <h1 class="mt-3 text-2xl font-semibold text-gray-12">{t('onboarding.remote_workspace_title')}</h1>
      <p class="mt-1 text-sm text-gray-11">{t('onboarding.remote_workspace_description')}</p>
      <div class="mt-6 space-y-4">
        <div>
          <TextInput
            label={t('dashboard.remote_base_url_label')}
            placeholder={t('dashboard.remote_base_url_placeholder')}
            ref={urlField}
            value={prefs.baseUrl()}
            onInput={(e) => prefs.setBaseUrl(e.currentTarget.value)}
            data-client-url
          />
          <InsecureUrlWarning secure={insecureRemoteUrl(prefs.baseUrl())} onUseSecure={prefs.setBaseUrl} />
        </div>
        <TextInput
          label={t('dashboard.remote_directory_label')}
          placeholder={t('dashboard.remote_directory_placeholder')}
          hint={t('dashboard.remote_directory_hint')}
          value={prefs.clientDirectory()}
          onInput={(e) => prefs.setClientDirectory(e.currentTarget.value)}
          data-client-directory
        />
      </div>
      <div class="mt-6 flex gap-2">
        <Button disabled={app.busy() || prefs.baseUrl().trim() === ''} onClick={() => void ws.onboarding.onConnectClient()} data-client-connect>
          {t('onboarding.remote_workspace_action')}
        </Button>
        <Button variant="secondary" disabled={app.busy()} onClick={() => ws.onboarding.onBackToMode()} data-client-back>
          {t('onboarding.back')}
        </Button>
      </div>
      <ErrorBox text={app.error()} class="mt-4" />
    </div>
  );
}

/** The developer's view of the CLI: what was found and where, checking again, the install and
 *  its log, the places searched, and when the check ran. */
function EngineCard() {
  const { t } = useI18n();
  const app = useAppState();
  const ws = useWorkspaceArea().workspaces;
  const doctor = () => ws.engine.engineDoctorResult();
  const found = () => doctor()?.found;
  const summary = () => {
    const d = doctor();
    if (!d || d.found === undefined) return t('onboarding.cli_checking');
    if (!d.found) return t('onboarding.cli_not_found_hint');
    const version = d.version || t('onboarding.cli_version_installed', { version: '' }).replace(/\s+/g, ' ').trim();
    return d.resolvedPath ? `${version} · ${d.resolvedPath}` : version;
  };
  const recheck = () => {
    ws.engine.setEngineInstallLogs(null);
    void ws.engine.refreshEngineDoctor();
  };
  const showNotes = () => {
    const notes = doctor()?.notes ?? [];
    ws.engine.setEngineInstallLogs(notes.length > 0 ? notes.join('\n') : null);
  };
  const checkedAt = () => ws.engine.engineDoctorCheckedAt();
  return (
    <div class="space-y-2 rounded-lg border border-line bg-gray-1 p-3" data-engine-card>
      <div class="flex items-start gap-2">
        <div class="min-w-0 flex-1">
          <div class="text-xs font-medium text-gray-12">{t('onboarding.cli_label')}</div>
          <div class="break-all font-mono text-xs text-gray-11 select-text" data-engine-summary>
            {summary()}
          </div>
        </div>
        <Button variant="secondary" class="shrink-0 px-2 py-1 text-xs" disabled={app.busy()} onClick={recheck} data-action="engine-recheck">
          {t('onboarding.cli_recheck')}
        </Button>
      </div>
      <Show when={found() === false}>
        <Show
          when={isWindowsPlatform()}
          fallback={<p class="text-xs text-gray-11">{t('onboarding.install_instruction')}</p>}
        >
          <p class="text-xs text-gray-11">{t('onboarding.cli_install_commands')}</p>
          <pre class="whitespace-pre-wrap font-mono text-xs text-gray-12 select-text">{WINDOWS_INSTALL_COMMANDS.join('\n')}</pre>
        </Show>
        <div class="flex flex-wrap gap-2">
          <Button class="px-2 py-1 text-xs" disabled={app.busy()} onClick={() => void ws.engine.onInstallEngine()} data-action="engine-install">
            <Show when={app.busy()}>
              <Loader class="h-3.5 w-3.5 animate-spin" />
            </Show>
            {t('onboarding.install')}
          </Button>
          <Button variant="secondary" class="px-2 py-1 text-xs" disabled={app.busy()} onClick={showNotes} data-action="engine-search-notes">
            {t('onboarding.show_search_notes')}
          </Button>
        </div>
      </Show>
      <Show when={ws.engine.engineInstallLogs()}>
        <pre
          tabIndex={0}
          class="max-h-40 overflow-auto whitespace-pre-wrap break-words rounded-md bg-gray-2 p-2 font-mono text-xs text-gray-11 select-text focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
          data-engine-log
        >
          {ws.engine.engineInstallLogs()}
        </pre>
      </Show>
      <Show when={checkedAt()}>
        {(at) => (
          <p class="text-xs text-gray-11" data-engine-checked>
            {t('onboarding.last_checked', { time: new Date(at()).toLocaleTimeString() })}
          </p>
        )}
      </Show>
    </div>
  );
}
