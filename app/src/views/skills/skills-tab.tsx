// The skills tab: the workspace's skills, import, reveal, uninstall, and the market with its
// install progress.
import { Dialog } from '../../ui/dialog';
import FolderOpen from 'lucide-solid/icons/folder-open';
import Loader2 from 'lucide-solid/icons/loader-circle';
import Package from 'lucide-solid/icons/package';
import RefreshCw from 'lucide-solid/icons/refresh-cw';
import Store from 'lucide-solid/icons/store';
import Trash2 from 'lucide-solid/icons/trash';
import Upload from 'lucide-solid/icons/upload';
import X from 'lucide-solid/icons/x';
import { createEffect, createResource, createSignal, on, For, Match, Show, Switch } from 'solid-js';
import { useEvent } from '../../lib/events';
import { useI18n } from '../../lib/i18n/context';
import { Button } from '../../ui/button';
import { useRegistryWorkspaces } from '../../lib/registry-workspaces';
import { fetchMarketSkills, isInstalled, progressView, type MarketSkill, type Progress, type SkillEntry } from './market';
import { useExtensionsOptional } from '../../root/extensions';
import { createSkillsStore } from './store';

export interface SkillsTabProps {
  /** The active workspace's folder; absent: read from the registry. */
  root?: () => string;
}

const row = 'flex items-center justify-between gap-4 rounded-xl border border-line bg-gray-2 p-4';

export function SkillsTab(props: SkillsTabProps) {
  const { t, language } = useI18n();
  // eslint-disable-next-line solid/reactivity -- whether a folder is given is fixed for the tab's life; a context is read at setup
  const registry = props.root ? null : useRegistryWorkspaces();
  const root = () =>
    props.root?.() ?? registry!.workspaces().find((w) => w.id === registry!.activeWorkspaceId())?.path ?? '';
  // The dashboard's store, which outlives the tab and is refreshed when the user switches to it;
  // a tab shown on its own keeps a store of its own, read when shown.
  const shared = useExtensionsOptional()?.skills;
  const store = shared ?? createSkillsStore({ root, t, language });
  const [marketOpen, setMarketOpen] = createSignal(false);
  const [confirm, setConfirm] = createSignal<SkillEntry | null>(null);
  // A store of its own is read when shown and follows the active workspace (the dashboard's
  // store does both itself).
  if (!shared) createEffect(on(root, () => void store.refresh()));
  if (!shared) useEvent<Progress>('skill-download-progress', (p) => store.onProgress(p));

  return (
    <div class="flex max-w-4xl flex-col gap-5" data-tab-view="skills">
      <div class="flex items-start justify-between gap-4">
        <div>
          <h2 class="text-lg font-semibold text-gray-12">{t('skills.title')}</h2>
          <p class="mt-1 text-sm text-gray-11">{t('skills.subtitle')}</p>
        </div>
        <Button variant="secondary" disabled={store.busy()} onClick={() => void store.refresh()} data-action="refresh-skills">
          <RefreshCw size={16} />
          {t('skills.refresh')}
        </Button>
      </div>
      <div class={row}>
        <div>
          <div class="flex items-center gap-2 font-medium text-gray-12"><Store size={16} />{t('skills.market')}</div>
          <p class="mt-1 text-sm text-gray-11">{t('skills.market_description')}</p>
        </div>
        <Button disabled={store.busy()} data-action="browse-market" onClick={() => setMarketOpen(true)}>
          {t('skills.browse_market')}
        </Button>
      </div>
      <div class={row}>
        <div>
          <div class="flex items-center gap-2 font-medium text-gray-12"><Upload size={16} />{t('skills.import_local')}</div>
          <p class="mt-1 text-sm text-gray-11">{t('skills.import_local_hint')}</p>
        </div>
        <Button variant="secondary" disabled={store.busy()} data-action="import-skill" onClick={() => void store.importLocal()}>
          {t('skills.import')}
        </Button>
      </div>
      <div class={row}>
        <div>
          <div class="flex items-center gap-2 font-medium text-gray-12"><FolderOpen size={16} />{t('skills.reveal_folder')}</div>
          <p class="mt-1 text-sm text-gray-11">{t('skills.reveal_folder_hint')}</p>
        </div>
        <Button variant="secondary" disabled={store.busy()} onClick={() => void store.reveal()} data-action="reveal-skills">
          {t('skills.reveal_button')}
        </Button>
      </div>
      <Show when={store.error()}>
        <div role="alert" class="whitespace-pre-wrap rounded-lg border border-red-6 bg-red-2 px-4 py-3 text-sm text-red-11">{store.error()}</div>
      </Show>
      <Show when={store.status()}>
        <div class="whitespace-pre-wrap rounded-lg border border-line bg-gray-2 px-4 py-3 text-sm text-gray-12" data-skills-status>{store.status()}</div>
      </Show>
      <section class="flex flex-col gap-3" data-section="installed-skills">
        <div class="flex items-baseline justify-between">
          <div>
            <h3 class="text-sm font-semibold text-gray-12">{t('skills.installed')}</h3>
            <p class="text-xs text-gray-11">{t('skills.installed_description')}</p>
          </div>
          <span class="text-sm text-gray-11">{store.skills().length}</span>
        </div>
        <Show when={store.skills().length > 0} fallback={<p class="rounded-lg border border-dashed border-line px-4 py-6 text-center text-sm text-gray-11">{t('skills.no_skills')}</p>}>
          <For each={store.skills()}>
            {(s) => (
              <div class={row} data-skill={s.name}>
                <div class="min-w-0">
                  <div class="flex items-center gap-2 font-medium text-gray-12"><Package size={16} />{s.name}</div>
                  <Show when={s.description}><p class="mt-1 text-sm text-gray-11">{s.description}</p></Show>
                  <Show when={s.path}><p class="mt-1 truncate font-mono text-xs text-gray-11">{s.path}</p></Show>
                </div>
                <Button variant="danger" disabled={store.busy() || !s.path} data-action="uninstall" onClick={() => setConfirm(s)}>
                  <Trash2 size={14} />
                  {t('skills.uninstall')}
                </Button>
              </div>
            )}
          </For>
        </Show>
      </section>

      <Dialog open={confirm() !== null} onOpenChange={(o) => !o && setConfirm(null)}>
        <Dialog.Portal>
          <Dialog.Overlay class="fixed inset-0 z-40 bg-black/40" />
          <div class="fixed inset-0 z-50 flex items-center justify-center p-4">
            <Dialog.Content class="w-full max-w-md rounded-2xl border border-line bg-gray-1 p-6 shadow-xl" data-dialog="uninstall">
              <Dialog.Title class="text-lg font-semibold text-gray-12">{t('skills.uninstall_title')}</Dialog.Title>
              <Dialog.Description class="mt-2 text-sm text-gray-11">{t('skills.uninstall_warning', { name: confirm()?.name ?? '' })}</Dialog.Description>
              <p class="mt-2 break-all font-mono text-xs text-gray-11">{confirm()?.path}</p>
              <div class="mt-6 flex justify-end gap-2">
                <Button variant="secondary" disabled={store.busy()} onClick={() => setConfirm(null)}>{t('common.cancel')}</Button>
                <Button
                  variant="danger"
                  disabled={store.busy()}
                  data-action="confirm-uninstall"
                  onClick={() => {
                    const name = confirm()!.name;
                    setConfirm(null);
                    void store.uninstall(name);
                  }}
                >
                  {t('skills.uninstall')}
                </Button>
              </div>
            </Dialog.Content>
          </div>
        </Dialog.Portal>
      </Dialog>

      <Show when={marketOpen()}>
        <Market store={store} onClose={() => setMarketOpen(false)} onRetry={() => { setMarketOpen(false); setTimeout(() => setMarketOpen(true), 100); }} />
      </Show>
      <InstallProgress store={store} />
    </div>
  );
}

function Market(props: { store: ReturnType<typeof createSkillsStore>; onClose: () => void; onRetry: () => void }) {
  const { t, language } = useI18n();
  const [list] = createResource(async () => {
    await props.store.refresh();
    return fetchMarketSkills();
  });
  const shown = (s: MarketSkill) =>
    language() === 'zh'
      ? { name: s.name, category: s.category, description: s.description }
      : { name: s.nameEn, category: s.categoryEn, description: s.descriptionEn };
  return (
    <Dialog open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-40 bg-black/40" />
        <div class="fixed inset-0 z-50 flex items-center justify-center p-4">
          <Dialog.Content class="flex max-h-[85vh] w-full max-w-5xl flex-col rounded-2xl border border-line bg-gray-1 p-6 shadow-xl" data-dialog="market">
            <div class="flex items-start justify-between">
              <div>
                <Dialog.Title class="text-lg font-semibold text-gray-12">{t('skills.market_title')}</Dialog.Title>
                <Dialog.Description class="mt-1 text-sm text-gray-11">{t('skills.market_subtitle')}</Dialog.Description>
              </div>
              <Dialog.CloseButton aria-label="Close" class="rounded-md p-1 text-gray-11 hover:bg-gray-a3"><X size={16} /></Dialog.CloseButton>
            </div>
            <div class="mt-5 min-h-0 flex-1 overflow-auto">
              <Switch>
                <Match when={list.loading}>
                  <p class="flex items-center gap-2 text-sm text-gray-11"><Loader2 size={16} class="animate-spin" />{t('skills.loading_market')}</p>
                </Match>
                <Match when={list.error}>
                  <div class="flex items-center gap-3 text-sm text-red-11">
                    {t('skills.failed_to_load')}
                    <Button variant="secondary" onClick={props.onRetry}>{t('common.retry')}</Button>
                  </div>
                </Match>
                <Match when={list()?.length === 0}>
                  <p class="text-sm text-gray-11">{t('skills.no_skills_found')}</p>
                </Match>
                <Match when={list()}>
                  <div class="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-4">
                    <For each={list()}>
                      {(s) => {
                        const done = () => isInstalled(s, props.store.skills(), props.store.installed());
                        const busy = () => props.store.installing().has(s.skillId);
                        return (
                          <div class="flex flex-col gap-2 rounded-xl border border-line bg-gray-2 p-4" data-market-skill={s.skillId}>
                            <div class="truncate font-medium text-gray-12">{shown(s).name}</div>
                            <div class="text-xs text-gray-11">{shown(s).category}</div>
                            <p class="line-clamp-3 text-sm text-gray-11">{shown(s).description}</p>
                            <div class="mt-auto flex items-center justify-between">
                              <span class="text-xs text-gray-11">v{s.version}</span>
                              <Button class="px-3 py-1" disabled={props.store.busy() || busy() || done()} data-action="install" onClick={() => void props.store.install(s)}>
                                {busy() ? t('skills.installing') : done() ? t('skills.installed_label') : t('skills.install')}
                              </Button>
                            </div>
                          </div>
                        );
                      }}
                    </For>
                  </div>
                </Match>
              </Switch>
            </div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog>
  );
}

function InstallProgress(props: { store: ReturnType<typeof createSkillsStore> }) {
  const { t } = useI18n();
  const view = () => progressView(props.store.progress());
  return (
    <Dialog open={props.store.progressOpen()} onOpenChange={(o) => !o && props.store.closeProgress()}>
      <Dialog.Portal>
        <Dialog.Overlay class="fixed inset-0 z-[60] bg-black/40" />
        <div class="fixed inset-0 z-[70] flex items-center justify-center p-4">
          <Dialog.Content class="w-full max-w-md rounded-2xl border border-line bg-gray-1 p-6 shadow-xl" data-dialog="install-progress">
            <Dialog.Title class="text-lg font-semibold text-gray-12">{t('skills.installing')}</Dialog.Title>
            <Show
              when={!props.store.installError()}
              fallback={
                <div class="mt-4 flex flex-col gap-4">
                  <p role="alert" class="whitespace-pre-wrap text-sm text-red-11" data-install-error>{props.store.installError()}</p>
                  <div class="flex justify-end"><Button variant="secondary" onClick={() => props.store.closeProgress()}>{t('common.close')}</Button></div>
                </div>
              }
            >
              <div class="mt-4 flex flex-col gap-3">
                <p class="flex items-center gap-2 text-sm text-gray-12">
                  <Show when={props.store.installing().size > 0}><Loader2 size={16} class="animate-spin" /></Show>
                  <span data-install-message>{props.store.progressMessage()}</span>
                </p>
                <Show when={props.store.progress()}>
                  <div class="flex justify-between text-xs text-gray-11">
                    <span data-progress-size>{view().size}</span>
                    <span data-progress-percent>{view().percent}</span>
                  </div>
                </Show>
                <div class="h-2 w-full overflow-hidden rounded-full bg-gray-4" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(view().width)}>
                  <div class="h-full rounded-full bg-blue-9 transition-[width]" style={{ width: `${view().width}%` }} data-progress-bar />
                </div>
              </div>
            </Show>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog>
  );
}
