// The templates tab (workspace and global lists, with a filter), the editor dialog, and the
// question before a template is deleted.
import Play from 'lucide-solid/icons/play';
import Plus from 'lucide-solid/icons/plus';
import Trash from 'lucide-solid/icons/trash';
import LayoutTemplate from 'lucide-solid/icons/layout-template';
import { createMemo, createSignal, For, onCleanup, Show } from 'solid-js';
import { relativeTime } from '../../lib/helpers';
import { useI18n } from '../../lib/i18n/context';
import { useAppState } from '../../root/app-state';
import { Button } from '../../ui/button';
import { PageList } from '../../ui/page-list';
import { TextInput } from '../../ui/text-input';
import { useWorkspaceArea } from '../../root/workspace-area';
import { ErrorBox } from '../../ui/error-box';
import { ConfirmDialog, Modal } from '../../ui/modal';
import { filterTemplates, type Template, type TemplateScope } from './store';

/** Whether the window matches a media query, kept current. */
function mediaQuery(query: string) {
  const list = typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(query) : null;
  const [matches, setMatches] = createSignal(list?.matches ?? false);
  if (list) {
    const onChange = () => setMatches(list.matches);
    list.addEventListener('change', onChange);
    onCleanup(() => list.removeEventListener('change', onChange));
  }
  return matches;
}

export function TemplatesTab() {
  const { t } = useI18n();
  const app = useAppState();
  const store = useWorkspaceArea().templates;
  const [filter, setFilter] = createSignal('');
  const [deleting, setDeleting] = createSignal<Template | null>(null);
  const workspace = createMemo(() => filterTemplates(store.workspaceTemplates(), filter()));
  const global = createMemo(() => filterTemplates(store.globalTemplates(), filter()));
  const empty = () => store.workspaceTemplates().length === 0 && store.globalTemplates().length === 0;

  // Both sections are one virtual list of lines: a section's heading, then its cards, two to a
  // line on wide windows (the grid's breakpoint). A line is named by its scope and the ids on it,
  // so a filter key keeps the lines that are still the same as they are.
  const wide = mediaQuery('(min-width: 64rem)');
  const byId = createMemo(() => ({
    workspace: new Map(workspace().map((x) => [x.id, x])),
    global: new Map(global().map((x) => [x.id, x])),
  }));
  const lines = createMemo(
    () => {
      const out: string[] = [];
      const perLine = wide() ? 2 : 1;
      for (const [scope, list] of [['workspace', workspace()], ['global', global()]] as const) {
        if (list.length === 0) continue;
        out.push(scope);
        for (let i = 0; i < list.length; i += perLine) out.push([scope, ...list.slice(i, i + perLine).map((x) => x.id)].join('\n'));
      }
      return out;
    },
    [],
    { equals: (a, b) => a.length === b.length && a.every((x, i) => x === b[i]) },
  );
  const HEADINGS = {
    workspace: { title: 'templates.workspace', color: 'text-indigo-11' },
    global: { title: 'templates.global', color: 'text-green-11' },
  } as const;

  const card = (tpl: () => Template) => (
    <div class="flex items-start gap-3 rounded-lg border border-line bg-gray-1 p-3" data-template={tpl().id}>
      <div class="min-w-0 flex-1">
        <div class="truncate text-sm font-medium text-gray-12" data-template-title>
          {tpl().title}
        </div>
        <div class="line-clamp-2 text-xs text-gray-11">{tpl().description ?? ''}</div>
        <div class="mt-1 text-xs text-gray-11" data-template-created>{relativeTime(tpl().createdAt)}</div>
      </div>
      <Button variant="secondary" class="px-2.5 py-1 text-xs" disabled={app.busy()} onClick={() => void store.runTemplate(tpl())} data-template-run>
        <Play class="h-3.5 w-3.5" />
        {t('templates.run')}
      </Button>
      <button
        type="button"
        class="rounded-md p-1.5 text-gray-11 hover:bg-red-3 hover:text-red-11 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 disabled:opacity-50"
        disabled={app.busy()}
        aria-label={t('templates.delete')}
        title={t('templates.delete')}
        onClick={() => setDeleting(tpl())}
        data-template-delete
      >
        <Trash class="h-4 w-4" />
      </button>
    </div>
  );

  const line = (key: string) => {
    const [scope, ...ids] = key.split('\n') as [TemplateScope, ...string[]];
    if (ids.length === 0) {
      return (
        <h2 class="flex items-center gap-2 pb-2 pt-6 text-sm font-semibold text-gray-12" data-template-section={scope}>
          <LayoutTemplate class={`h-4 w-4 ${HEADINGS[scope].color}`} />
          {t(HEADINGS[scope].title)}
        </h2>
      );
    }
    return (
      <div class={`grid gap-2 pb-2 ${wide() ? 'grid-cols-2' : ''}`} data-template-section={scope}>
        <For each={ids}>{(id) => <Show when={byId()[scope].get(id)}>{(tpl) => card(tpl)}</Show>}</For>
      </div>
    );
  };

  return (
    <div class="max-w-4xl" data-tab-body="templates">
      <div class="flex items-center justify-end gap-3">
        <Button
          disabled={app.busy()}
          onClick={() => {
            store.resetTemplateDraft('workspace');
            store.openTemplateModal();
          }}
          data-template-new
        >
          <Plus class="h-4 w-4" />
          {t('templates.new')}
        </Button>
      </div>
      <ErrorBox text={store.loadError()} class="mt-3" />
      <Show when={!empty()} fallback={<p class="mt-6 text-sm text-gray-11" data-templates-empty>{t('templates.empty_state')}</p>}>
        <input
          class="mt-4 w-full max-w-sm rounded-lg border border-line-strong bg-gray-1 px-3 py-1.5 text-sm text-gray-12 placeholder:text-gray-9 focus:outline-none focus:ring-2 focus:ring-blue-a5"
          placeholder={t('templates.filter_placeholder')}
          value={filter()}
          onInput={(e) => setFilter(e.currentTarget.value)}
          data-template-filter
        />
        <PageList data={lines()} itemSize={100}>{line}</PageList>
        <Show when={workspace().length === 0 && global().length === 0}>
          <p class="mt-6 text-sm text-gray-11">{t('templates.no_match')}</p>
        </Show>
      </Show>
      <ConfirmDialog
        open={deleting() !== null}
        title={t('templates.delete_confirm_title')}
        confirmLabel={t('templates.delete')}
        body={<p>{t('templates.delete_confirm_body', { title: deleting()?.title ?? '' })}</p>}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          const tpl = deleting();
          setDeleting(null);
          if (tpl) void store.deleteTemplate(tpl.id);
        }}
      />
    </div>
  );
}

export function TemplateEditorModal() {
  const { t } = useI18n();
  const app = useAppState();
  const store = useWorkspaceArea().templates;
  const scopes: { value: TemplateScope; key: string }[] = [
    { value: 'workspace', key: 'templates.workspace' },
    { value: 'global', key: 'templates.global' },
  ];
  // The editor opens on its first field: what the user came to write.
  let title: HTMLInputElement | undefined;
  return (
    <Modal
      open={store.templateModalOpen()}
      onClose={() => store.setTemplateModalOpen(false)}
      title={t('templates.modal_title')}
      description={t('templates.modal_description')}
      testId="template-editor"
      initialFocus={() => title}
      footer={
        <>
          <Button variant="secondary" onClick={() => store.setTemplateModalOpen(false)}>
            {t('common.cancel')}
          </Button>
          <Button disabled={app.busy()} onClick={() => void store.saveTemplate()} data-template-save>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div class="space-y-4">
        <TextInput
          ref={title}
          label={t('templates.title_label')}
          placeholder={t('templates.title_placeholder')}
          value={store.templateDraftTitle()}
          onInput={(e) => store.setTemplateDraftTitle(e.currentTarget.value)}
          data-template-title-input
        />
        <TextInput
          label={t('templates.description_label')}
          placeholder={t('templates.description_placeholder')}
          value={store.templateDraftDescription()}
          onInput={(e) => store.setTemplateDraftDescription(e.currentTarget.value)}
        />
        <div class="inline-flex gap-1 rounded-lg border border-line-strong bg-gray-2 p-1" role="group">
          <For each={scopes}>
            {(s) => (
              <button
                type="button"
                aria-pressed={store.templateDraftScope() === s.value}
                class={`rounded-md px-3 py-1 text-sm focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-8 ${store.templateDraftScope() === s.value ? 'bg-gray-a5 font-medium text-gray-12' : 'text-gray-11 hover:bg-gray-a3'}`}
                onClick={() => store.setTemplateDraftScope(s.value)}
                data-template-scope={s.value}
              >
                {t(s.key)}
              </button>
            )}
          </For>
        </div>
        <label class="block">
          <div class="mb-1 text-xs font-medium text-gray-11">{t('templates.prompt_label')}</div>
          <textarea
            rows={5}
            class="w-full rounded-lg border border-line-strong bg-gray-1 px-3 py-2 text-sm text-gray-12 placeholder:text-gray-9 focus:border-blue-8 focus:outline-none focus:ring-2 focus:ring-blue-a5"
            placeholder={t('templates.prompt_placeholder')}
            value={store.templateDraftPrompt()}
            onInput={(e) => store.setTemplateDraftPrompt(e.currentTarget.value)}
            data-template-prompt-input
          />
          <div class="mt-1 text-xs text-gray-11">{t('templates.prompt_hint')}</div>
        </label>
        <ErrorBox text={app.error()} />
      </div>
    </Modal>
  );
}
