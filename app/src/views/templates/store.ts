// Templates: saved prompts that start a new session with one press, kept per workspace (in the
// active local workspace) or globally (in the home folder). Both lists live in one array; the
// draft is what the editor shows.
import { createMemo, createSignal } from 'solid-js';
import {
  globalTemplateDelete,
  globalTemplateList,
  globalTemplateWrite,
  workspaceTemplateDelete,
  workspaceTemplateList,
  workspaceTemplateWrite,
} from '../../ipc/ipc-api';
import type { WorkspaceTemplate } from '../../ipc/types';
import { withCacheHint, type ModelRef } from '../../lib/helpers';
import { createRunAction } from '../../lib/action';
import { storeContext } from '../../lib/store';
import type { ClientFacade } from '../../lib/client';
import { reasonOf } from '../../lib/workspace-model';
import { logger } from '../../logs/logger';

export type TemplateScope = 'workspace' | 'global';
export interface Template extends WorkspaceTemplate {
  scope: TemplateScope;
}
export interface TemplateDraft {
  title: string;
  description: string;
  prompt: string;
  scope: TemplateScope;
}

export function newTemplateDraft(seed: { seedTitle?: string; seedPrompt?: string; scope?: TemplateScope } = {}) {
  return { title: seed.seedTitle ?? '', description: '', prompt: seed.seedPrompt ?? '', scope: seed.scope ?? 'workspace' };
}

export function toTemplateRecord(draft: TemplateDraft): Template {
  const id = `tmpl_${Date.now()}`;
  return {
    id,
    title: draft.title,
    description: draft.description,
    prompt: draft.prompt,
    createdAt: Date.now(),
    scope: draft.scope,
  };
}

export function filterTemplates(list: readonly Template[], search: string): Template[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...list];
  return list.filter((x) => `${x.title} ${x.description ?? ''} ${x.prompt}`.toLowerCase().includes(q));
}

export interface TemplateDeps {
  desktop: () => boolean;
  /** The client of the connected engine; null while none is connected. */
  client: () => ClientFacade | null;
  isDemoMode?: () => boolean;
  activeWorkspaceRoot: () => string;
  selectedSessionTitle?: () => string;
  prompt?: () => string;
  lastPromptSent?: () => string;
  modelId?: () => string | null;
  /** Loads the sessions of `folder` and opens `id`; false when it could not be opened. */
  openSession?: (id: string, folder: string) => Promise<boolean>;
  defaultModel?: () => ModelRef;
  /** Puts a new session on the default model (the agent is told) before its first prompt. */
  startWithDefaultModel?: (sessionId: string) => Promise<unknown>;
  setView: (view: 'session') => void;
  setBusy: (busy: boolean) => void;
  setBusyLabel?: (label: string | null) => void;
  setError: (text: string | null) => void;
  /** The text of a key in the current language. */
  t: (key: string) => string;
}

export function createTemplatesStore(deps: TemplateDeps) {
  const [templates, setTemplates] = createSignal<Template[]>([]);
  const [workspaceTemplatesLoaded, setWorkspaceTemplatesLoaded] = createSignal(false);
  const [globalTemplatesLoaded, setGlobalTemplatesLoaded] = createSignal(false);
  const [templateModalOpen, setTemplateModalOpen] = createSignal(false);
  const [templateDraftTitle, setTemplateDraftTitle] = createSignal('');
  const [templateDraftDescription, setTemplateDraftDescription] = createSignal('');
  const [templateDraftPrompt, setTemplateDraftPrompt] = createSignal('');
  const [templateDraftScope, setTemplateDraftScope] = createSignal<TemplateScope>('workspace');
  // The failure of the last list load, shown on the list (a load is an action too).
  const [loadError, setLoadError] = createSignal<string | null>(null);

  const workspaceTemplates = createMemo(() => templates().filter((x) => x.scope === 'workspace'));
  const globalTemplates = createMemo(() => templates().filter((x) => x.scope === 'global'));
  const target = { setBusy: deps.setBusy, setLabel: deps.setBusyLabel, setError: deps.setError };
  const runAction = createRunAction(target);
  // A run that failed without a reason still says so.
  const runTemplateAction = createRunAction({
    ...target,
    failureText: (e) => withCacheHint(reasonOf(e) || deps.t('app.unknown_error')),
  });

  function resetTemplateDraft(scope: TemplateScope = 'workspace') {
    setTemplateDraftTitle('');
    setTemplateDraftDescription('');
    setTemplateDraftPrompt('');
    setTemplateDraftScope(scope);
  }

  function openTemplateModal() {
    const seedTitle = deps.selectedSessionTitle?.() ?? '';
    const last = deps.lastPromptSent?.() ?? '';
    const seedPrompt = last !== '' ? last : (deps.prompt?.() ?? '');
    resetTemplateDraft('workspace');
    setTemplateDraftTitle(seedTitle);
    setTemplateDraftPrompt(seedPrompt);
    setTemplateModalOpen(true);
  }

  async function loadWorkspaceTemplates(options: { workspaceRoot?: string; quiet?: boolean } = {}) {
    const root = (options.workspaceRoot ?? deps.activeWorkspaceRoot()).trim();
    if (root === '') return;
    try {
      const list = await workspaceTemplateList({ workspacePath: root });
      const mine = (list ?? []).map((x) => ({ ...x, scope: 'workspace' as const }));
      setTemplates([...templates().filter((x) => x.scope !== 'workspace'), ...mine]);
      setWorkspaceTemplatesLoaded(true);
      setLoadError(null);
    } catch (e) {
      if (!options.quiet) {
        logger.warn('Failed to load workspace templates:', { error: reasonOf(e) });
        setLoadError(withCacheHint(reasonOf(e)));
      }
    }
  }

  async function loadGlobalTemplates(options: { quiet?: boolean } = {}) {
    try {
      const list = await globalTemplateList();
      const mine = (list ?? []).map((x) => ({ ...x, scope: 'global' as const }));
      setTemplates([...templates().filter((x) => x.scope !== 'global'), ...mine]);
      setGlobalTemplatesLoaded(true);
      setLoadError(null);
    } catch (e) {
      if (!options.quiet) {
        logger.warn('Failed to load global templates:', { error: reasonOf(e) });
        setLoadError(withCacheHint(reasonOf(e)));
      }
    }
  }

  async function saveTemplate(): Promise<boolean> {
    const draft: TemplateDraft = {
      title: templateDraftTitle().trim(),
      description: templateDraftDescription().trim(),
      prompt: templateDraftPrompt().trim(),
      scope: templateDraftScope(),
    };
    if (draft.title === '' || draft.prompt === '') {
      deps.setError(deps.t('app.error.title_prompt_required'));
      return false;
    }
    const root = deps.activeWorkspaceRoot().trim();
    if (draft.scope === 'workspace') {
      if (!deps.desktop()) {
        deps.setError(deps.t('app.error.workspace_templates_desktop'));
        return false;
      }
      if (root === '') {
        deps.setError(deps.t('app.error.pick_workspace_folder'));
        return false;
      }
    }
    const label = draft.scope === 'workspace' ? 'status.saving_workspace_template' : 'status.saving_template';
    // eslint-disable-next-line solid/reactivity -- the action's work, run once when it is called
    const saved = await runAction(label, async () => {
      const record = toTemplateRecord(draft);
      if (draft.scope === 'workspace') {
        await workspaceTemplateWrite({ workspacePath: root, template: record });
        await loadWorkspaceTemplates({ workspaceRoot: root, quiet: true });
      } else {
        await globalTemplateWrite({ template: record });
        await loadGlobalTemplates({ quiet: true });
      }
      setTemplateModalOpen(false);
      return true;
    });
    return saved ?? false;
  }

  /** Deletes a template; the views ask the user first. */
  async function deleteTemplate(id: string): Promise<boolean> {
    if (!deps.desktop()) {
      deps.setError(deps.t('app.error.desktop_required'));
      return false;
    }
    const scope = templates().find((x) => x.id === id)?.scope;
    // eslint-disable-next-line solid/reactivity -- the action's work, run once when it is called
    const deleted = await runAction('status.deleting_template', async () => {
      if (scope === 'workspace') {
        const root = deps.activeWorkspaceRoot().trim();
        if (root === '') return false;
        await workspaceTemplateDelete({ workspacePath: root, templateId: id });
        await loadWorkspaceTemplates({ workspaceRoot: root, quiet: true });
      } else {
        await globalTemplateDelete({ templateId: id });
        await loadGlobalTemplates({ quiet: true });
      }
      return true;
    });
    return deleted ?? false;
  }

  async function runTemplate(template: Template): Promise<boolean> {
    if (deps.isDemoMode?.()) {
      deps.setView('session');
      return true;
    }
    const client = deps.client();
    if (!client) {
      // Said rather than ignored: a press that does nothing looks broken.
      deps.setError(deps.t('app.error.not_connected'));
      return false;
    }
    const ran = await runTemplateAction(null, async () => {
      // The session is made by the connected engine, in the folder it serves ("/" for a server
      // added without one).
      const root = deps.activeWorkspaceRoot().trim() || '/';
      const session = await client.session.create({ directory: root, title: template.title });
      if (deps.openSession && !(await deps.openSession(session.id, root))) return false;
      await deps.startWithDefaultModel?.(session.id);
      deps.setView('session');
      const model = deps.defaultModel?.() ?? { modelID: 'default' };
      await client.session.promptAsync({ sessionId: session.id, model, parts: [{ type: 'text', text: template.prompt }] });
      return true;
    });
    return ran ?? false;
  }

  return {
    templates,
    setTemplates,
    workspaceTemplates,
    globalTemplates,
    workspaceTemplatesLoaded,
    setWorkspaceTemplatesLoaded,
    globalTemplatesLoaded,
    setGlobalTemplatesLoaded,
    templateModalOpen,
    setTemplateModalOpen,
    templateDraftTitle,
    setTemplateDraftTitle,
    templateDraftDescription,
    setTemplateDraftDescription,
    templateDraftPrompt,
    setTemplateDraftPrompt,
    templateDraftScope,
    setTemplateDraftScope,
    loadError,
    resetTemplateDraft,
    openTemplateModal,
    loadWorkspaceTemplates,
    loadGlobalTemplates,
    saveTemplate,
    deleteTemplate,
    runTemplate,
  };
}

export type TemplatesStore = ReturnType<typeof createTemplatesStore>;
export const [TemplatesStoreProvider, useTemplatesStore] = storeContext<TemplatesStore>('Templates store');
