// The session screen: header, error banner, the sidebar, the virtualised message list with its
// minimap, the composer and the overlays (rename, permission prompt, model picker).
import ArrowLeft from 'lucide-solid/icons/arrow-left';
import { createEffect, createMemo, createSignal, on, onCleanup, onMount, Show } from 'solid-js';
import type { VirtualizerHandle } from 'virtua/solid';
import { readKey } from '../../lib/persist';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { useDashboardStoreOptional } from '../../root/navigation';
import { useDemoStoreOptional } from '../../root/demo/area';
import { useExtensionsOptional } from '../../root/extensions';
import { useWorkspaceAreaOptional } from '../../root/workspace-area';
import { useViewParts } from '../../root/view-parts';
import type { WorkspaceInfo } from '../../ipc/types';
import { downloadJson } from './actions';
import { commandList, commandMatches, commandPrompt, helpText } from './commands';
import { Composer, FOCUS_PROMPT_EVENT } from './composer';
import { useSessionArea } from '../../root/session-area';
import { messageOf } from '../../lib/errors';
import { renderMarkdownMany } from '../../lib/markdown';
import { FlyingItems } from './flying';
import { headerStatus } from '../../lib/header';
import { MessageList, followBottom } from './message-list';
import { filterModelOptions, formatModelLabel, modelOptions } from '../../lib/models';
import { ModelPickerModal } from '../../ui/model-picker';
import { PermissionPrompt, RenameSessionModal } from './overlays';
import { deriveArtifacts, hasActiveQuestion, workingFileNames, type Artifact } from './parts';
import { sendFailureOf } from './send-failure';
import { isRemote } from '../../lib/workspace-model';
import { MessageMinimap, Sidebar, type MinimapEntry, type SectionName } from './sidebar';
import type { SessionStatus } from '../../lib/session-types';
import * as opener from '../../ipc/plugins/opener';
import { isDesktop, isWindowsPlatform } from '../../lib/helpers';
import { FilePreviewPanel } from './preview/preview-panel';
import { OPEN_NOTICE_MS, openArtifact, type PreviewRequest } from './preview/open-artifact';
import './session.css';

export const ARTIFACT_NOTICE_MS = OPEN_NOTICE_MS;

/** The empty conversation's animated picture; a still of its first frame for a reader who asks
 *  for less motion. */
function ReadyPicture() {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const [still, setStill] = createSignal(query?.matches ?? false);
  const changed = (e: MediaQueryListEvent) => setStill(e.matches);
  query?.addEventListener('change', changed);
  onCleanup(() => query?.removeEventListener('change', changed));
  const drawFirstFrame = (canvas: HTMLCanvasElement) => {
    const img = new Image();
    img.onload = () => canvas.getContext('2d')?.drawImage(img, 0, 0, canvas.width, canvas.height);
    img.src = READY_PICTURE;
  };
  return (
    <Show
      when={still()}
      fallback={<img class="sv-ready-picture" src={READY_PICTURE} alt="" width={120} height={120} data-ready-picture="animated" />}
    >
      <canvas class="sv-ready-picture" width={240} height={240} ref={drawFirstFrame} aria-hidden="true" data-ready-picture="still" />
    </Show>
  );
}

const READY_PICTURE = '/velka_gif.gif';

export function SessionView() {
  const parts = useViewParts();
  const app = useAppState();
  const area = useSessionArea();
  const { t } = useI18n();
  const dashboard = useDashboardStoreOptional();
  const { store, actions } = area;
  const [renameOpen, setRenameOpen] = createSignal(false);
  const [pickerOpen, setPickerOpen] = createSignal(false);
  const [query, setQuery] = createSignal('');
  const [artifactNotice, setArtifactNotice] = createSignal<string | null>(null);
  const [sections, setSections] = createSignal<Record<SectionName, boolean>>({ progress: true, artifacts: true, context: true });
  const [scrollEl, setScrollEl] = createSignal<HTMLDivElement>();
  const [handle, setHandle] = createSignal<VirtualizerHandle>();
  const showThinking = () => readKey('velka.showThinking') === 'true';
  // In demo mode the canned session stands in for the live one, and nothing calls the program.
  const demo = useDemoStoreOptional();
  const inDemo = () => demo?.isDemoMode() ?? false;
  const extensions = useExtensionsOptional();
  const [lastPromptSent, setLastPromptSent] = createSignal<string | null>(null);

  onMount(() => {
    if (!inDemo()) void area.ensureConnected();
    // The Markdown parser and sanitiser run once while the screen is idle, so that the first
    // answer does not also pay for their first run.
    const warm = setTimeout(() => void renderMarkdownMany(['# a\n\n**b** [c](https://example.org) `d`\n\n- e\n\n| f |\n|---|\n| g |\n\n```ts\nh\n```']), 0);
    onCleanup(() => clearTimeout(warm));
  });

  const running = () => !inDemo() && (actions.busy() || store.selectedSessionStatus() === 'running');
  const liveArtifacts = createMemo(() => deriveArtifacts(store.messages()));
  const messages = () => (demo && inDemo() ? demo.activeMessages() : store.messages());
  const artifacts = () => (demo && inDemo() ? demo.activeArtifacts() : liveArtifacts());
  const working = createMemo(() => (demo && inDemo() ? demo.activeWorkingFiles() : workingFileNames(artifacts())));
  const todos = () => (demo && inDemo() ? demo.activeTodos() : store.todos());
  const selectedId = () => (demo && inDemo() ? demo.activeSessionId() : area.selectedSessionId());
  const send = () => {
    if (inDemo()) {
      setLastPromptSent(actions.prompt());
      actions.setPrompt('');
      return;
    }
    void actions.sendMessage();
  };
  const newTask = () => {
    if (inDemo()) return app.setView('session');
    void actions.createSessionAndOpen();
  };
  // One minimap marker per message drawn (a message without a visible part has no row).
  const minimapEntries = createMemo(
    () => {
      const out: MinimapEntry[] = [];
      const dev = app.developerMode();
      // Read on every streamed change: a look at the first parts, no list made per message.
      messages().forEach((m, index) => {
        if (m.parts.some((p) => dev || (p.type !== 'step-start' && p.type !== 'step-finish'))) {
          out.push({ id: String(m.info.id), role: m.info.role === 'user' ? 'user' : 'assistant', index });
        }
      });
      return out;
    },
    [],
    { equals: (a, b) => a.length === b.length && a.every((x, i) => x.id === b[i].id && x.role === b[i].role && x.index === b[i].index) },
  );
  const commands = createMemo(() => commandList(store.availableCommands()));
  const matches = createMemo(() => commandMatches(actions.prompt(), commands()));
  const modelLabel = () => formatModelLabel(actions.selectedSessionModel(), actions.availableModels()) || t('session.model');
  const options = createMemo(() =>
    modelOptions(actions.availableModels(), actions.defaultModel(), { fallback: t('settings.model_fallback'), isDefault: t('settings.model_default') }),
  );
  const filtered = createMemo(() => filterModelOptions(options(), query()));
  const sessionList = () => (demo && inDemo() ? demo.activeSessions() : store.sessions());
  const selected = () =>
    demo && inDemo() ? (demo.activeSessions().find((s) => s.id === demo.activeSessionId()) ?? null) : store.selectedSession();

  // The workspace chip names the active workspace as the registry knows it and opens the picker.
  const workspaceArea = useWorkspaceAreaOptional();
  const chipWorkspace = (): WorkspaceInfo | null => {
    if (demo && inDemo()) return demo.demoActiveWorkspaceDisplay() as unknown as WorkspaceInfo;
    const ws = workspaceArea?.workspaces;
    if (ws && ws.registry.activeWorkspace()) return ws.registry.activeWorkspaceDisplay();
    const own = area.workspace();
    return own ? { id: own.id, name: own.name || own.folder, path: own.folder, preset: 'starter', workspaceType: 'local' } as WorkspaceInfo : null;
  };
  const chipConnecting = () => {
    const ws = workspaceArea?.workspaces;
    return !!ws && ws.switching.connectingWorkspaceId() !== null && ws.switching.connectingWorkspaceId() === ws.registry.activeWorkspaceId();
  };
  const workspaceDialogs = parts.createWorkspaceDialogsState();
  const openWorkspacePicker = () => {
    if (!workspaceArea) return;
    workspaceDialogs.openPicker();
  };

  // A prompt the program could not send (its text is back in the box): said in the interface
  // language, with the way on. A stopped agent of a local workspace is started again here; the
  // next send connects the session to it. A remote server is tried again by the next send.
  const sendFailure = createMemo(() => {
    const text = actions.sendError();
    return text === null ? null : sendFailureOf(text);
  });
  const remoteWorkspace = () => isRemote(workspaceArea?.workspaces.registry.activeWorkspace());
  const sendErrorText = () => {
    const f = sendFailure();
    if (!f) return null;
    if (f.kind === 'other') return `${t('session.prompt_not_sent')}: ${f.text}`;
    return t(remoteWorkspace() ? 'session.server_unreachable_not_sent' : 'session.agent_stopped_not_sent');
  };
  const sendErrorDetail = () => {
    const f = sendFailure();
    return f?.kind === 'agent-stopped' && f.cause ? { summary: t('session.agent_start_failed'), text: f.cause } : null;
  };
  const [startingAgent, setStartingAgent] = createSignal(false);
  const startAgent = async () => {
    const ws = workspaceArea?.workspaces;
    if (!ws || startingAgent()) return;
    setStartingAgent(true);
    try {
      if (await ws.engine.startHost()) {
        actions.clearSendError();
        actions.setNotice(t('session.agent_running_again'));
        requestAnimationFrame(() => window.dispatchEvent(new Event(FOCUS_PROMPT_EVENT)));
      }
    } finally {
      setStartingAgent(false);
    }
  };
  const sendErrorAction = () =>
    sendFailure()?.kind === 'agent-stopped' && workspaceArea && !remoteWorkspace()
      ? { label: t('session.start_agent'), disabled: startingAgent() || app.busy(), run: () => void startAgent() }
      : null;

  const backToDashboard = () => {
    app.setView('dashboard');
    dashboard?.setTab('sessions');
  };
  const openPicker = () => {
    setQuery('');
    setPickerOpen(true);
  };
  const [preview, setPreview] = createSignal<PreviewRequest<Artifact> | null>(null);
  const onOpenArtifact = (a: Artifact) =>
    void openArtifact(a, {
      workspaceDir: area.workspace()?.folder,
      openPreview: setPreview,
      notify: setArtifactNotice,
      t,
      desktop: isDesktop(),
      windows: isWindowsPlatform(),
      loadOpener: async () => opener,
    });
  createEffect(
    on(artifactNotice, (n) => {
      if (!n) return;
      const timer = setTimeout(() => setArtifactNotice(null), ARTIFACT_NOTICE_MS);
      onCleanup(() => clearTimeout(timer));
    }),
  );

  async function runCommand(id: string) {
    const cmd = commands().find((c) => c.id === id);
    if (!cmd) return;
    if (!cmd.builtin) {
      actions.setPrompt(commandPrompt(actions.prompt(), cmd.id));
      await actions.sendMessage();
      actions.setPrompt('');
      return;
    }
    switch (id) {
      case 'models':
        openPicker();
        actions.setPrompt('');
        break;
      case 'new':
        actions.setPrompt('');
        await actions.createSessionAndOpen();
        break;
      case 'export': {
        if (demo && inDemo()) {
          const out = demo.demoExport(selectedId() ?? '');
          downloadJson(out.name, out.text);
          actions.setNotice(t('session.exported', { name: out.name }));
          actions.setPrompt('');
          break;
        }
        const S = area.selectedSessionId();
        try {
          if (!S) throw new Error(t('session.no_selected'));
          const name = await actions.saveSession(S);
          actions.setNotice(t('session.exported', { name }));
        } catch (e) {
          actions.setNotice(messageOf(e, t('session.export_failed')));
        }
        actions.setPrompt('');
        break;
      }
      case 'rename':
        if (area.selectedSessionId()) setRenameOpen(true);
        else actions.setNotice(t('session.no_selected'));
        actions.setPrompt('');
        break;
      case 'help':
        actions.setNotice(helpText(store.availableCommands()));
        actions.setPrompt('');
        break;
    }
  }

  const selectFromSidebar = async (id: string) => {
    if (demo && inDemo()) {
      demo.selectDemoSession(id);
      return;
    }
    await actions.selectFromSidebar(id);
  };

  const applyModel = async (ref: { modelID: string }) => {
    setPickerOpen(false);
    await actions.applySessionModel(ref);
    requestAnimationFrame(() => window.dispatchEvent(new Event(FOCUS_PROMPT_EVENT)));
  };

  // Opening a session puts the focus in its composer.
  createEffect(
    on(selectedId, (id) => {
      if (id) requestAnimationFrame(() => window.dispatchEvent(new Event(FOCUS_PROMPT_EVENT)));
    }),
  );

  // Follow the stream while the reader is at the bottom; a new message or todo item brings the
  // reader to the end.
  createEffect(
    on(scrollEl, (el) => {
      if (!el) return;
      followBottom(
        el,
        () => {
          const list = messages();
          const last = list[list.length - 1];
          return [list.length, todos().length, last?.parts.length, last?.parts.map((p) => (p.text ?? '').length).join()];
        },
        () => messages().length + ':' + todos().length,
      );
    }),
  );

  return (
    <div class="sv-screen" data-view="session">
      <header class="sv-header">
        <button type="button" class="sv-icon-btn" onClick={backToDashboard} aria-label={t('session.back_to_dashboard')} data-back>
          <ArrowLeft size={16} />
        </button>
        <Show when={chipWorkspace()}>
          {(ws) => (
            <span class="flex min-w-0 shrink" title={area.workspace()?.folder ?? ws().path} data-workspace-chip>
              <parts.WorkspaceSwitchButton workspace={ws()} connecting={chipConnecting()} onClick={openWorkspacePicker} />
            </span>
          )}
        </Show>
        <h1 class="min-w-0 flex-1 truncate text-sm font-semibold text-gray-12" data-session-title data-session-id={selected()?.id}>
          {selected()?.title || (selected() ? t('session.untitled') : '')}
        </h1>
        <Show when={app.developerMode()}>
          <span class="shrink-0 text-xs text-gray-11" data-header-status>
            {headerStatus({ hasClient: area.client() !== null, version: app.connection.version, live: app.connection.live }, t)}
          </span>
        </Show>
        <Show when={actions.busyLabel()}>
          <span class="text-xs text-gray-11" data-busy-hint>
            · {t(actions.busyLabel()!)}
          </span>
        </Show>
      </header>
      <Show when={app.error()}>
        <div class="sv-error" role="alert" data-session-error>
          {app.error()}
        </div>
      </Show>
      <div class="sv-body" data-demo={inDemo() ? demo?.demoSequence() : undefined} data-last-prompt={lastPromptSent() ?? undefined}>
        <Sidebar
          todos={todos()}
          artifacts={artifacts()}
          activePlugins={extensions?.plugins.sidebarPluginList() ?? []}
          activePluginStatus={extensions?.plugins.sidebarPluginStatus() ?? null}
          authorizedDirs={demo && inDemo() ? demo.demoAuthorizedDirs() : area.workspace() ? [area.workspace()!.folder] : []}
          workingFiles={working()}
          expanded={sections()}
          onToggleSection={(n) => setSections((s) => ({ ...s, [n]: !s[n] }))}
          onOpenArtifact={onOpenArtifact}
          sessions={sessionList()}
          selectedSessionId={selectedId()}
          onSelectSession={(id) => void selectFromSidebar(id)}
          sessionStatusById={demo && inDemo() ? (demo.activeSessionStatusById() as Record<string, SessionStatus>) : store.sessionStatusById()}
          onCreateSession={newTask}
          newTaskDisabled={!inDemo() && (actions.busy() || area.connecting() || area.client() === null)}
        />
        <main class="sv-main">
          <Show
            when={selected()}
            fallback={
              <div class="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center" data-no-session>
                <p class="text-sm text-gray-11">{t('session.no_selected')}</p>
                <button type="button" class="sv-btn sv-btn-secondary" onClick={backToDashboard}>
                  {t('session.back_to_dashboard')}
                </button>
              </div>
            }
          >
            <div class="sv-messages-wrap">
              <div class="sv-scroll" ref={setScrollEl} data-message-area>
                <div class="sv-column">
                  <Show when={messages().length === 0 && !running()}>
                    <div class="sv-ready" data-ready>
                      <ReadyPicture />
                      <h2 class="text-xl font-semibold text-gray-12">{t('session.ready_to_work_title')}</h2>
                      <p class="mt-1 text-sm text-gray-11">{t('session.ready_to_work_description')}</p>
                    </div>
                  </Show>
                  <Show when={scrollEl()}>
                    {(el) => (
                      <MessageList
                        messages={messages()}
                        artifacts={artifacts()}
                        developerMode={app.developerMode()}
                        showThinking={showThinking()}
                        sessionRunning={running()}
                        hasActiveQuestion={hasActiveQuestion(messages())}
                        hasActivePermission={!inDemo() && !!store.activePermission()}
                        onOpenArtifact={onOpenArtifact}
                        scrollRef={el()}
                        onHandle={setHandle}
                      />
                    )}
                  </Show>
                  <div class="h-6" />
                </div>
              </div>
              <Show when={!preview()}>
                <MessageMinimap container={scrollEl} handle={handle} entries={minimapEntries()} />
              </Show>
            </div>
            <div class="sv-column sv-composer-column">
              <Composer
                prompt={actions.prompt()}
                setPrompt={actions.setPrompt}
                busy={running()}
                running={running()}
                onSend={send}
                onInterrupt={() => void actions.interruptSession()}
                commandMatches={matches()}
                onRunCommand={(id) => void runCommand(id)}
                selectedModelLabel={modelLabel()}
                onModelClick={openPicker}
                toast={actions.notice()}
                sendError={sendErrorText()}
                sendErrorDetail={sendErrorDetail()}
                sendErrorAction={sendErrorAction()}
                showNotionBanner={extensions?.notionBanner() ?? false}
                onNotionBannerClick={() => extensions?.useNotionPrompt(actions.setPrompt)}
              />
            </div>
          </Show>
        </main>
        <Show when={preview()} keyed>
          {(p) => <FilePreviewPanel file={p.artifact} resolvedPath={p.path} onClose={() => setPreview(null)} />}
        </Show>
      </div>
      <FlyingItems
        todoCount={todos().filter((x) => (x.content ?? '').trim() !== '').length}
        artifactCount={artifacts().length}
        workingFileCount={working().length}
        newestArtifact={artifacts().at(-1) ?? null}
        labels={{ newTask: t('session.new_task'), fileModified: t('session.file_modified') }}
      />
      <Show when={artifactNotice()}>
        <div class="sv-artifact-notice" role="status" data-artifact-notice>
          {artifactNotice()}
        </div>
      </Show>
      <RenameSessionModal
        open={renameOpen()}
        currentTitle={selected()?.title ?? ''}
        onClose={() => setRenameOpen(false)}
        onSave={(title) => (demo && inDemo() ? Promise.resolve(demo.renameDemoSession(selectedId()!, title)) : store.renameSession(area.selectedSessionId()!, title))}
        onFailure={(text) => actions.setNotice(text)}
      />
      <PermissionPrompt
        permission={inDemo() ? null : store.activePermission()}
        busy={store.permissionReplyBusy()}
        onRespond={(p, r) => void store.respondPermission(p, r)}
      />
      <ModelPickerModal
        open={pickerOpen()}
        target="session"
        options={options()}
        filteredOptions={filtered()}
        query={query()}
        setQuery={setQuery}
        current={actions.selectedSessionModel()}
        onSelect={(ref) => void applyModel(ref)}
        onClose={() => setPickerOpen(false)}
      />
      <Show when={workspaceArea}>
        <parts.WorkspaceDialogs state={workspaceDialogs} />
      </Show>
    </div>
  );
}
