// The workspace picker and dialogs as the root shows them, bound to the workspace store, with
// the question before a workspace is forgotten (naming the workspace that becomes active when
// it is the active one).
import { createEffect, createSignal, on, Show } from 'solid-js';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ConfirmDialog } from '../../ui/modal';
import { AddRemoteWorkspaceDialog, CreateWorkspaceDialog, WorkspacePicker, WorkspaceSwitchOverlay } from './components';
import { activeAfterForget, workspaceName } from './store';

const OVERLAY_LABELS = ['status.connecting', 'status.starting_engine', 'status.restarting_engine'];

export function WorkspaceDialogs() {
  const { t } = useI18n();
  const app = useAppState();
  const area = useWorkspaceArea();
  const ws = area.workspaces;
  const [forgetId, setForgetId] = createSignal<string | null>(null);
  const forgetting = () => ws.workspaces().find((w) => w.id === forgetId()) ?? null;
  const nextActive = () => {
    const id = forgetId();
    if (!id || id !== ws.activeWorkspaceId()) return undefined;
    return activeAfterForget(ws.workspaces(), id);
  };
  const confirmForget = async () => {
    const id = forgetId();
    setForgetId(null);
    if (id) await ws.forgetWorkspace(id);
  };
  // A dialog opens clean: an error left from before (a failed switch, say) is not about what
  // the dialog is going to do.
  createEffect(
    on([ws.createWorkspaceOpen, ws.createRemoteWorkspaceOpen], ([local, remote], prev) => {
      if ((local && !prev?.[0]) || (remote && !prev?.[1])) app.setError(null);
    }),
  );
  const overlayWorkspace = () => {
    const id = ws.connectingWorkspaceId();
    return (id ? ws.workspaces().find((w) => w.id === id) : null) ?? ws.activeWorkspaceDisplay();
  };
  return (
    <>
      <WorkspacePicker
        open={ws.workspacePickerOpen() && forgetId() === null}
        workspaces={ws.workspaces()}
        activeWorkspaceId={ws.activeWorkspaceId()}
        search={ws.workspaceSearch()}
        onSearch={ws.setWorkspaceSearch}
        onClose={() => ws.setWorkspacePickerOpen(false)}
        onSelect={(id) => ws.activateWorkspace(id)}
        onCreateLocal={() => ws.setCreateWorkspaceOpen(true)}
        onCreateRemote={() => ws.setCreateRemoteWorkspaceOpen(true)}
        onForget={(id) => setForgetId(id)}
        connectingWorkspaceId={ws.connectingWorkspaceId()}
        error={app.error()}
      />
      <CreateWorkspaceDialog
        open={ws.createWorkspaceOpen()}
        onClose={() => ws.setCreateWorkspaceOpen(false)}
        onPickFolder={() => ws.pickWorkspaceFolder(t('onboarding.choose_workspace_folder'))}
        onConfirm={(preset, folder) => {
          if (area.mode() === null) area.setMode('host');
          void ws.createWorkspaceFlow(preset, folder);
        }}
        submitting={app.busy() && ws.busyLabel() !== null}
        error={app.error()}
      />
      <AddRemoteWorkspaceDialog
        open={ws.createRemoteWorkspaceOpen()}
        onClose={() => ws.setCreateRemoteWorkspaceOpen(false)}
        onConfirm={(input) => void ws.createRemoteWorkspaceFlow(input)}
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
        open={ws.connectingWorkspaceId() !== null || (app.busy() && OVERLAY_LABELS.includes(ws.busyLabel() ?? ''))}
        workspace={overlayWorkspace()}
        statusKey={ws.busyLabel() === 'status.connecting' ? 'workspace.switching_status_connecting' : null}
      />
    </>
  );
}
