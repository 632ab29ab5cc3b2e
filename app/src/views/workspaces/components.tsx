// The workspace chip, the picker, the two creation dialogs and the switch overlay.
import { returnFocusOnClose } from '../../ui/dialog';
import ChevronDown from 'lucide-solid/icons/chevron-down';
import Check from 'lucide-solid/icons/check';
import Folder from 'lucide-solid/icons/folder';
import FolderPlus from 'lucide-solid/icons/folder-plus';
import Globe from 'lucide-solid/icons/globe';
import HardDrive from 'lucide-solid/icons/hard-drive';
import Loader from 'lucide-solid/icons/loader-circle';
import Plus from 'lucide-solid/icons/plus';
import Search from 'lucide-solid/icons/search';
import Trash from 'lucide-solid/icons/trash';
import { createEffect, createMemo, createSignal, on, onCleanup, Show, type JSX } from 'solid-js';
import type { WorkspaceInfo } from '../../ipc/types';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';
import { PageList } from '../../ui/page-list';
import { ErrorBox } from '../../ui/error-box';
import { InsecureUrlWarning } from '../../ui/insecure-url-warning';
import { MiddleText } from '../../ui/middle-text';
import { Modal } from '../../ui/modal';
import { PresetCards } from '../../ui/preset-cards';
import { TextInput } from '../../ui/text-input';
import { filterWorkspaces, folderName, insecureRemoteUrl, isRemote, workspaceName } from './store';

export function WorkspaceIcon(props: { workspace: WorkspaceInfo; overlay?: boolean; class?: string }) {
  const kind = () => {
    if (isRemote(props.workspace)) return 'globe';
    const preset = (props.workspace.preset as string | undefined) ?? 'starter';
    if (preset === 'starter') return 'drive';
    if (preset === 'minimal' && props.overlay) return 'globe';
    return 'folder';
  };
  return (
    <>
      {kind() === 'globe' ? (
        <Globe class={props.class ?? 'h-4 w-4'} />
      ) : kind() === 'drive' ? (
        <HardDrive class={props.class ?? 'h-4 w-4'} />
      ) : (
        <Folder class={props.class ?? 'h-4 w-4'} />
      )}
    </>
  );
}

const secondLine = (w: WorkspaceInfo) => (isRemote(w) ? (w.baseUrl ?? w.path ?? '') : (w.path ?? ''));

export function WorkspaceSwitchButton(props: { workspace: WorkspaceInfo; connecting: boolean; onClick: () => void }) {
  const { t } = useI18n();
  const starter = () => !isRemote(props.workspace) && (props.workspace.preset ?? 'starter') === 'starter';
  return (
    <button
      type="button"
      class="flex min-w-0 max-w-md items-center gap-2 rounded-lg px-2 py-1 text-left hover:bg-gray-a3 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
      onClick={() => props.onClick()}
      data-workspace-switch
    >
      <span class={`flex h-7 w-7 shrink-0 items-center justify-center rounded-md ${starter() ? 'bg-violet-3 text-violet-11' : 'bg-indigo-3 text-indigo-11'}`}>
        <WorkspaceIcon workspace={props.workspace} />
      </span>
      <span class="min-w-0">
        <span class="flex items-center gap-1.5">
          <span class="truncate text-sm font-medium text-gray-12" data-workspace-name>
            {props.workspace.name}
          </span>
          <Show when={isRemote(props.workspace)}>
            <span class="rounded bg-blue-3 px-1.5 text-xs text-blue-12">{t('dashboard.remote')}</span>
          </Show>
        </span>
        <Show when={secondLine(props.workspace)}>
          <MiddleText text={secondLine(props.workspace)} class="text-xs text-gray-11" />
        </Show>
      </span>
      <Show when={props.connecting} fallback={<ChevronDown class="h-4 w-4 shrink-0 text-gray-11" />}>
        <Loader class="h-4 w-4 shrink-0 animate-spin text-gray-11" />
      </Show>
    </button>
  );
}

export function WorkspacePicker(props: {
  open: boolean;
  workspaces: WorkspaceInfo[];
  activeWorkspaceId: string;
  search: string;
  onSearch: (text: string) => void;
  onClose: () => void;
  onSelect: (id: string) => Promise<boolean> | boolean | void;
  onCreateLocal: () => void;
  onCreateRemote: () => void;
  onForget: (id: string) => void;
  connectingWorkspaceId: string | null;
  error?: string | null;
}) {
  const { t } = useI18n();
  const rows = createMemo(() => filterWorkspaces(props.workspaces, props.search));
  // The row that holds the focus stays in the page while the list scrolls away from it.
  const [focused, setFocused] = createSignal<string | null>(null);
  const focusedRow = createMemo(() => {
    const id = focused();
    const at = id === null ? -1 : rows().findIndex((w) => w.id === id);
    return at >= 0 ? [at] : undefined;
  });
  const select = async (id: string) => {
    const answer = await props.onSelect(id);
    if (answer !== false) props.onClose();
  };
  let input: HTMLInputElement | undefined;
  let panel: HTMLDivElement | undefined;
  const handBackFocus = returnFocusOnClose(() => props.open);
  // A dialog that takes the picker's place is opened from what opened the picker, so that it
  // gives the focus back there when it closes.
  const openInstead = (open: () => void) => {
    props.onClose();
    handBackFocus();
    open();
  };
  // The picker is modal: Tab from its last control comes round to its first, Shift+Tab from the
  // first to the last, and a focus that gets out some other way (a row filtered away under it)
  // is brought back to the search field. The rows between are drawn as the focus reaches them.
  const tabbable = () =>
    [...(panel?.querySelectorAll<HTMLElement>('input, button, [tabindex]') ?? [])].filter((e) => e.tabIndex >= 0 && !e.matches(':disabled'));
  const keepTabInside = (e: KeyboardEvent) => {
    if (e.key !== 'Tab') return;
    const list = tabbable();
    if (list.length === 0) return;
    const [first, last] = [list[0], list[list.length - 1]];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !panel?.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !panel?.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };
  createEffect(
    on(
      () => props.open,
      (open) => {
        if (!open) return;
        setFocused(null);
        queueMicrotask(() => input?.focus());
        // Escape closes the picker wherever the focus is, unless a dialog above it is open.
        const onKey = (e: KeyboardEvent) => {
          const inDialog = e.target instanceof Element && e.target.closest('[data-modal]');
          if (inDialog) return;
          if (e.key === 'Escape') props.onClose();
          else keepTabInside(e);
        };
        const onFocusIn = (e: FocusEvent) => {
          const target = e.target;
          if (!(target instanceof Element) || panel?.contains(target) || target.closest('[data-modal]')) return;
          input?.focus();
        };
        document.addEventListener('keydown', onKey);
        document.addEventListener('focusin', onFocusIn);
        onCleanup(() => {
          document.removeEventListener('keydown', onKey);
          document.removeEventListener('focusin', onFocusIn);
        });
      },
    ),
  );
  return (
    <Show when={props.open}>
      <div
        class="fixed inset-0 z-30 flex justify-center bg-black/30 px-4 pt-16"
        onPointerDown={(e) => e.target === e.currentTarget && props.onClose()}
        data-workspace-picker
      >
        <div
          ref={panel}
          class="flex max-h-[70vh] w-full max-w-lg flex-col overflow-hidden rounded-xl border border-line bg-gray-1 shadow-xl"
          role="dialog"
          aria-modal="true"
          aria-label={t('dashboard.workspaces')}
        >
          <div class="flex items-center gap-2 border-b border-line px-3 py-2">
            <Search class="h-4 w-4 text-gray-11" />
            <input
              ref={input}
              class="w-full bg-transparent py-1 text-sm text-gray-12 placeholder:text-gray-9 focus:outline-none"
              placeholder={t('dashboard.find_workspace')}
              value={props.search}
              onInput={(e) => props.onSearch(e.currentTarget.value)}
              data-workspace-search
            />
          </div>
          <div class="px-3 pt-2 text-xs font-medium text-gray-11" data-workspace-count>
            {t('dashboard.workspaces')} ({props.workspaces.length})
          </div>
          <ErrorBox text={props.error} class="mx-3 mt-2" />
          <div class="min-h-0 overflow-auto p-2">
            <Show when={rows().length > 0} fallback={<p class="px-2 py-3 text-sm text-gray-11">{t('dashboard.no_workspace_match')}</p>}>
              <PageList data={rows()} itemSize={52} keepMounted={focusedRow()}>
                {(w) => (
                  <div
                    class={`group flex items-center gap-2 rounded-lg px-2 py-2 ${w.id === props.activeWorkspaceId ? 'bg-gray-a3' : 'hover:bg-gray-a2'}`}
                    data-workspace-row={w.id}
                    onFocusIn={() => setFocused(w.id)}
                  >
                    <button
                      type="button"
                      class="flex min-w-0 flex-1 items-center gap-2 text-left focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                      onClick={() => void select(w.id)}
                    >
                      <span class="flex h-7 w-7 shrink-0 items-center justify-center rounded-md bg-gray-3 text-gray-11">
                        <WorkspaceIcon workspace={w} />
                      </span>
                      <span class="min-w-0 flex-1">
                        <span class="flex items-center gap-1.5">
                          <span class="truncate text-sm text-gray-12">{workspaceName(w) || 'Workspace'}</span>
                          <Show when={isRemote(w)}>
                            <span class="rounded bg-blue-3 px-1.5 text-xs text-blue-12">{t('dashboard.remote')}</span>
                          </Show>
                        </span>
                        <MiddleText text={secondLine(w)} class="text-xs text-gray-11" />
                        <Show when={isRemote(w) && (w.directory ?? '').trim()}>
                          <MiddleText text={(w.directory ?? '').trim()} class="text-xs text-gray-11" />
                        </Show>
                      </span>
                      <Show when={props.connectingWorkspaceId === w.id}>
                        <Loader class="h-4 w-4 animate-spin text-gray-11" />
                      </Show>
                      <Show when={w.id === props.activeWorkspaceId}>
                        <Check class="h-4 w-4 text-green-11" data-active-mark />
                      </Show>
                    </button>
                    <button
                      type="button"
                      class="rounded-md p-1 text-gray-11 hover:bg-red-3 hover:text-red-11 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8"
                      title={t('dashboard.forget_workspace')}
                      aria-label={t('dashboard.forget_workspace')}
                      onClick={(e) => {
                        e.stopPropagation();
                        props.onForget(w.id);
                      }}
                      data-forget={w.id}
                    >
                      <Trash class="h-4 w-4" />
                    </button>
                  </div>
                )}
              </PageList>
            </Show>
          </div>
          <div class="flex flex-wrap gap-2 border-t border-line p-2">
            <Button variant="ghost" class="px-3 py-1.5" onClick={() => openInstead(props.onCreateLocal)} data-new-workspace>
              <Plus class="h-4 w-4" />
              {t('dashboard.new_workspace')}
            </Button>
            <Button variant="ghost" class="px-3 py-1.5" onClick={() => openInstead(props.onCreateRemote)} data-new-remote-workspace>
              <Globe class="h-4 w-4" />
              {t('dashboard.new_remote_workspace')}
            </Button>
          </div>
        </div>
      </div>
    </Show>
  );
}

/** A numbered step of a dialog: its number in a small circle, then its title. */
function Step(props: { n: number; title: string; children: JSX.Element }) {
  return (
    <section class="space-y-2" data-step={props.n}>
      <h3 class="flex items-center gap-2 text-sm font-medium text-gray-12">
        <span class="flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-gray-4 text-xs text-gray-12" aria-hidden="true">
          {props.n}
        </span>
        {props.title}
      </h3>
      {props.children}
    </section>
  );
}

export function CreateWorkspaceDialog(props: {
  open: boolean;
  onClose: () => void;
  onPickFolder: () => Promise<string | null>;
  onConfirm: (preset: string, folder: string) => void;
  submitting: boolean;
  error?: string | null;
}) {
  const { t } = useI18n();
  const [folder, setFolder] = createSignal<string | null>(null);
  const [preset, setPreset] = createSignal('starter');
  const [picking, setPicking] = createSignal(false);
  let pickButton: HTMLButtonElement | undefined;
  const pick = async () => {
    if (picking()) return;
    setPicking(true);
    try {
      // A frame first, so that "Opening..." is drawn before the system's chooser takes over.
      await new Promise((r) => requestAnimationFrame(r));
      const path = await props.onPickFolder();
      if (path) setFolder(path);
    } finally {
      setPicking(false);
    }
  };
  return (
    <Modal
      open={props.open}
      onClose={props.onClose}
      closeDisabled={props.submitting}
      title={t('dashboard.create_workspace_title')}
      description={t('dashboard.create_workspace_subtitle')}
      testId="create-workspace"
      initialFocus={() => pickButton}
      footer={
        <>
          <Button variant="secondary" disabled={props.submitting} onClick={() => props.onClose()} data-create-cancel>
            {t('common.cancel')}
          </Button>
          <Button
            disabled={!folder() || props.submitting}
            title={folder() ? undefined : t('dashboard.choose_folder_continue')}
            onClick={() => folder() && props.onConfirm(preset(), folder()!)}
            data-create-confirm
          >
            <Show when={props.submitting} fallback={t('dashboard.create_workspace_confirm')}>
              <Loader class="h-4 w-4 animate-spin" />
              {t('dashboard.creating')}
            </Show>
          </Button>
        </>
      }
    >
      <div class="space-y-5">
        <Step n={1} title={t('dashboard.select_folder')}>
          <button
            type="button"
            class="flex w-full items-center gap-3 rounded-lg border border-dashed border-line-strong px-3 py-3 text-left transition hover:bg-gray-a2 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-60"
            ref={pickButton}
            disabled={picking() || props.submitting}
            onClick={() => void pick()}
            data-create-pick
          >
            <FolderPlus class="h-5 w-5 shrink-0 text-gray-11" />
            <span class="min-w-0 flex-1">
              <span class="block truncate text-sm font-medium text-gray-12" data-create-folder-name>
                {folder() ? folderName(folder()!) : t('dashboard.choose_folder')}
              </span>
              <Show when={folder()} fallback={<span class="block text-xs text-gray-11">{t('dashboard.choose_folder_next')}</span>}>
                <span class="block" data-create-folder>
                  <MiddleText text={folder()!} class="text-xs text-gray-11" />
                </span>
              </Show>
            </span>
            <span class="flex shrink-0 items-center gap-1 rounded-md border border-line-strong bg-gray-1 px-2 py-1 text-xs font-medium text-gray-12">
              <Show when={picking()} fallback={t('dashboard.change')}>
                <Loader class="h-3.5 w-3.5 animate-spin" />
                {t('dashboard.opening')}
              </Show>
            </span>
          </button>
        </Step>
        <Step n={2} title={t('dashboard.choose_preset')}>
          <PresetCards value={preset()} disabled={!folder() || props.submitting} onChange={setPreset} />
        </Step>
        <ErrorBox text={props.error} />
      </div>
    </Modal>
  );
}

export function AddRemoteWorkspaceDialog(props: {
  open: boolean;
  onClose: () => void;
  onConfirm: (input: { baseUrl: string; directory: string | null; displayName: string | null }) => void;
  submitting: boolean;
  error?: string | null;
}) {
  const { t } = useI18n();
  const [url, setUrl] = createSignal('');
  const [directory, setDirectory] = createSignal('');
  const [name, setName] = createSignal('');
  let urlField: HTMLInputElement | undefined;
  createEffect(
    on(
      () => props.open,
      (open) => {
        if (!open) return;
        setUrl('');
        setDirectory('');
        setName('');
      },
    ),
  );
  const blank = () => url().trim() === '';
  return (
    <Modal
      open={props.open}
      onClose={props.onClose}
      closeDisabled={props.submitting}
      title={t('dashboard.create_remote_workspace_title')}
      description={t('dashboard.create_remote_workspace_subtitle')}
      testId="add-remote"
      initialFocus={() => urlField}
      footer={
        <>
          <Button variant="secondary" disabled={props.submitting} onClick={() => props.onClose()} data-remote-cancel>
            {t('common.cancel')}
          </Button>
          <Button
            disabled={blank() || props.submitting}
            title={blank() ? t('dashboard.remote_base_url_required') : undefined}
            onClick={() =>
              props.onConfirm({
                baseUrl: url().trim(),
                directory: directory().trim() || null,
                displayName: name().trim() || null,
              })
            }
            data-remote-confirm
          >
            <Show when={props.submitting}>
              <Loader class="h-4 w-4 animate-spin" />
            </Show>
            {t('dashboard.create_remote_workspace_confirm')}
          </Button>
        </>
      }
    >
      <div class="space-y-4">
        <div class="flex items-start gap-3 rounded-lg border border-line bg-gray-2 p-3">
          <Globe class="mt-0.5 h-5 w-5 text-blue-11" />
          <div>
            <div class="text-sm font-medium text-gray-12">{t('dashboard.remote_workspace_title')}</div>
            <div class="text-xs text-gray-11">{t('dashboard.remote_workspace_hint')}</div>
          </div>
        </div>
        <div>
          <TextInput
            label={t('dashboard.remote_base_url_label')}
            placeholder={t('dashboard.remote_base_url_placeholder')}
            ref={urlField}
            value={url()}
            disabled={props.submitting}
            onInput={(e) => setUrl(e.currentTarget.value)}
            data-remote-url
          />
          <InsecureUrlWarning secure={insecureRemoteUrl(url())} onUseSecure={setUrl} />
        </div>
        <TextInput
          label={t('dashboard.remote_directory_label')}
          placeholder="/home/team/project"
          hint={t('dashboard.remote_directory_hint')}
          value={directory()}
          disabled={props.submitting}
          onInput={(e) => setDirectory(e.currentTarget.value)}
          data-remote-directory
        />
        <TextInput
          label={t('dashboard.remote_display_name_label')}
          placeholder={t('dashboard.remote_display_name_placeholder')}
          value={name()}
          disabled={props.submitting}
          onInput={(e) => setName(e.currentTarget.value)}
          data-remote-name
        />
        <ErrorBox text={props.error} />
      </div>
    </Modal>
  );
}

export function WorkspaceSwitchOverlay(props: { open: boolean; workspace: WorkspaceInfo | null; statusKey: string | null }) {
  const { t } = useI18n();
  const name = () => workspaceName(props.workspace);
  // The busy page disables the control that had the focus, and the browser drops the focus on
  // <body>: it is handed back once the workspace is open.
  returnFocusOnClose(() => props.open && !!props.workspace);
  return (
    <Show when={props.open && props.workspace}>
      {(w) => (
        <div class="fixed inset-0 z-50 flex items-center justify-center bg-gray-1/70 backdrop-blur-sm" data-switch-overlay>
          <div class="w-full max-w-sm rounded-xl border border-line bg-gray-1 p-6 text-center shadow-xl" role="status">
            <div class="mx-auto flex h-10 w-10 items-center justify-center rounded-lg bg-indigo-3 text-indigo-11">
              <WorkspaceIcon workspace={w()} overlay />
            </div>
            <h2 class="mt-3 text-base font-semibold text-gray-12">
              {name() ? t('workspace.switching_title', { name: name() }) : t('workspace.switching_title_unknown')}
            </h2>
            <p class="mt-1 text-sm text-gray-11">{t('workspace.switching_subtitle')}</p>
            <p class="mt-3 flex items-center justify-center gap-2 text-sm text-gray-11">
              <Loader class="h-4 w-4 animate-spin motion-reduce:animate-none motion-reduce:opacity-60" />
              {t(props.statusKey ?? 'workspace.switching_status_loading')}
            </p>
            <Show when={secondLine(w()).trim()}>
              <MiddleText text={secondLine(w()).trim()} class="mt-2 text-xs text-gray-11" />
            </Show>
          </div>
        </div>
      )}
    </Show>
  );
}
