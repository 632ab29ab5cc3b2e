// The workspace picker and dialogs as the views show them, bound to the workspace store, with
// the question before a workspace is forgotten (naming the workspace that becomes active when
// it is the active one). Which of them is open is the showing view's own state.
import { createEffect, createSignal, on, Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ConfirmDialog } from '../../ui/modal';
import { AddRemoteWorkspaceDialog, CreateWorkspaceDialog, WorkspacePicker, WorkspaceSwitchOverlay } from './components';
import { activeAfterForget, workspaceName } from './store';

const OVERLAY_LABELS = ['status.connecting', 'status.starting_engine', 'status.restarting_engine'];

/** The open flags of the picker and of the dialogs that add a workspace, and the picker's search. */
export function createWorkspaceDialogsState() {
  const [pickerOpen, setPickerOpen] = createSignal(false);
  const [createOpen, setCreateOpen] = createSignal(false);
  const [createRemoteOpen, setCreateRemoteOpen] = createSignal(false);
  const [search, setSearch] = createSignal('');
  return {
    pickerOpen,
    setPickerOpen,
    createOpen,
    setCreateOpen,
    createRemoteOpen,
    setCreateRemoteOpen,
    search,
    setSearch,
    anyOpen: () => pickerOpen() || createOpen() || createRemoteOpen(),
    /** Opens the picker with its search cleared. */
    openPicker() {
      setSearch('');
      setPickerOpen(true);
    },
  };
}

export type WorkspaceDialogsState = ReturnType<typeof createWorkspaceDialogsState>;

export function WorkspaceDialogs(props: { state: WorkspaceDialogsState }) {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  // eslint-disable-next-line solid/reactivity -- the dialogs' state is one object for the page's life
  const ui = props.state;
  const [forgetId, setForgetId] = createSignal<string | null>(null);
  const forgetting = () => ws.registry.workspaces().find((w) => w.id === forgetId()) ?? null;
  const nextActive = () => {
    const id = forgetId();
    if (!id || id !== ws.registry.activeWorkspaceId()) return undefined;
    return activeAfterForget(ws.registry.workspaces(), id);
  };
  const confirmForget = async () => {
    const id = forgetId();
    setForgetId(null);
    if (id) await ws.switching.forgetWorkspace(id);
  };
  // A dialog opens clean: an error left from before (a failed switch, say) is not about what
  // the dialog is going to do.
  createEffect(
    on([ui.createOpen, ui.createRemoteOpen], ([local, remote], prev) => {
      if ((local && !prev?.[0]) || (remote && !prev?.[1])) app.setError(null);
    }),
  );
  const overlayWorkspace = () => {
    const id = ws.switching.connectingWorkspaceId();
    return (id ? ws.registry.workspaces().find((w) => w.id === id) : null) ?? ws.registry.activeWorkspaceDisplay();
  };
  return (
    <>
      <WorkspacePicker
        open={ui.pickerOpen() && forgetId() === null}
        workspaces={ws.registry.workspaces()}
        activeWorkspaceId={ws.registry.activeWorkspaceId()}
        search={ui.search()}
        onSearch={ui.setSearch}
        onClose={() => ui.setPickerOpen(false)}
        onSelect={(id) => ws.switching.activateWorkspace(id)}
        onCreateLocal={() => ui.setCreateOpen(true)}
        onCreateRemote={() => ui.setCreateRemoteOpen(true)}
        onForget={(id) => setForgetId(id)}
        connectingWorkspaceId={ws.switching.connectingWorkspaceId()}
        error={app.error()}
      />
      <CreateWorkspaceDialog
        open={ui.createOpen()}
        onClose={() => ui.setCreateOpen(false)}
        onPickFolder={() => ws.switching.pickWorkspaceFolder(t('onboarding.choose_workspace_folder'))}
        onConfirm={(preset, folder) => {
          void ws.switching.createWorkspaceFlow(preset, folder, () => {
            ui.setPickerOpen(false);
            ui.setCreateOpen(false);
          });
        }}
        submitting={app.busy() && ws.busyLabel() !== null}
        error={app.error()}
      />
      <AddRemoteWorkspaceDialog
        open={ui.createRemoteOpen()}
        onClose={() => ui.setCreateRemoteOpen(false)}
        onConfirm={(input) =>
          void ws.switching.createRemoteWorkspaceFlow(input, () => {
            ui.setPickerOpen(false);
            ui.setCreateRemoteOpen(false);
          })
        }
        submitting={app.busy() && ws.busyLabel() !== null}
        error={app.error()}
      />
      <ConfirmDialog
        open={forgetId() !== null}
        title={t('workspace.forget_confirm_title')}
        confirmLabel={t('workspace.forget_confirm')}
        onCancel={() => setForgetId(null)}
        onConfirm={() => void confirmForget()}
        body={
          <>
            <p data-forget-body>{t('workspace.forget_confirm_body', { name: workspaceName(forgetting()) || 'Workspace' })}</p>
            <Show when={nextActive() !== undefined}>
              <p class="font-medium" data-forget-next>
                {nextActive()
                  ? t('workspace.forget_active_next', { name: workspaceName(nextActive()) || 'Workspace' })
                  : t('workspace.forget_active_starter')}
              </p>
            </Show>
          </>
        }
      />
      <WorkspaceSwitchOverlay
        open={ws.switching.connectingWorkspaceId() !== null || (app.busy() && OVERLAY_LABELS.includes(ws.busyLabel() ?? ''))}
        workspace={overlayWorkspace()}
        statusKey={ws.busyLabel() === 'status.connecting' ? 'workspace.switching_status_connecting' : null}
      />
    </>
  );
}
