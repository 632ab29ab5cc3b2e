// @vitest-environment node
import 'fake-indexeddb/auto';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { createRoot, createSignal } from 'solid-js';

type Handler = (args: any) => unknown;
let handlers: Record<string, Handler> = {};
const calls: { name: string; args: any }[] = [];
vi.mock('../../ipc/bridge', () => ({
  invoke: vi.fn(async (name: string, args: any) => {
    calls.push({ name, args });
    const h = handlers[name];
    return h ? h(args) : null;
  }),
  hasBridge: () => true,
  addListener: () => () => undefined,
}));
const { createTemplatesStore, filterTemplates } = await import('./store');
const { translate } = await import('../../lib/i18n');
const TITLE_PROMPT_REQUIRED = translate('app.error.title_prompt_required');
const WORKSPACE_TEMPLATES_DESKTOP = translate('app.error.workspace_templates_desktop');
const { createClient } = await import('../../lib/client');
const ENGINE = 'ws://127.0.0.1:4100/acp';

// Two template folders, as the program keeps them (newest first).
let files: { workspace: any[]; global: any[] };
const named = (name: string) => calls.filter((c) => c.name === name);

beforeEach(() => {
  calls.length = 0;
  files = { workspace: [], global: [] };
  handlers = {
    workspace_template_list: () => files.workspace,
    workspace_template_write: ({ template }) => void files.workspace.unshift(template),
    workspace_template_delete: ({ templateId }) => void (files.workspace = files.workspace.filter((t) => t.id !== templateId)),
    global_template_list: () => files.global,
    global_template_write: ({ template }) => void files.global.unshift(template),
    global_template_delete: ({ templateId }) => void (files.global = files.global.filter((t) => t.id !== templateId)),
    velka_session_create: ({ input }) => ({ id: 'new-session', directory: input.directory }),
  };
});

function setup(options: { desktop?: boolean; connected?: boolean; root?: string } = {}) {
  return createRoot(() => {
    const [error, setError] = createSignal<string | null>(null);
    const [busy, setBusy] = createSignal(false);
    const [view, setView] = createSignal('dashboard');
    const store = createTemplatesStore({
      desktop: () => options.desktop ?? true,
      client: () => (options.connected === false ? null : createClient(ENGINE)),
      activeWorkspaceRoot: () => options.root ?? '/w',
      setView,
      setBusy,
      setError,
      t: (key) => translate(key),
    });
    return { store, error, busy, view };
  });
}

function draft(s: ReturnType<typeof setup>, title: string, prompt: string, scope: 'workspace' | 'global') {
  s.store.setTemplateDraftTitle(title);
  s.store.setTemplateDraftPrompt(prompt);
  s.store.setTemplateDraftScope(scope);
}

describe('templates', () => {
  test('saving in both scopes writes a "tmpl_" record and lists it under its scope', async () => {
    const s = setup();
    for (const scope of ['workspace', 'global'] as const) {
      draft(s, ` ${scope} title `, 'Summarise today', scope);
      s.store.setTemplateModalOpen(true);
      expect(await s.store.saveTemplate()).toBe(true);
      expect(s.store.templateModalOpen()).toBe(false);
    }
    const w = named('workspace_template_write')[0].args;
    expect(w.workspacePath).toBe('/w');
    expect(w.template.id).toMatch(/^tmpl_\d+$/);
    expect(w.template.title).toBe('workspace title');
    expect(s.store.workspaceTemplates().map((t) => t.title)).toEqual(['workspace title']);
    expect(s.store.globalTemplates().map((t) => t.title)).toEqual(['global title']);
    expect(s.busy()).toBe(false);
  });

  test.each([
    ['a blank title', '   ', 'prompt', 'global', true, TITLE_PROMPT_REQUIRED],
    ['a workspace template in a plain browser', 'T', 'P', 'workspace', false, WORKSPACE_TEMPLATES_DESKTOP],
  ] as const)('%s is refused with its reason and the editor stays open', async (_n, title, prompt, scope, desktop, text) => {
    const s = setup({ desktop });
    draft(s, title, prompt, scope);
    s.store.setTemplateModalOpen(true);
    expect(await s.store.saveTemplate()).toBe(false);
    expect(s.error()).toBe(text);
    expect(s.store.templateModalOpen()).toBe(true);
    expect(calls.filter((c) => c.name.endsWith('_write'))).toHaveLength(0);
  });

  test('a failed save shows the program text and keeps the editor open', async () => {
    handlers.global_template_write = () => {
      throw 'disk full';
    };
    const s = setup();
    draft(s, 'T', 'P', 'global');
    s.store.setTemplateModalOpen(true);
    expect(await s.store.saveTemplate()).toBe(false);
    expect(s.error()).toBe('disk full');
    expect(s.store.templateModalOpen()).toBe(true);
  });

  test('delete goes to the list the template came from; an unknown id is a global delete', async () => {
    files.workspace = [{ id: 'tw', title: 'W', description: '', prompt: 'p', createdAt: 1 }];
    files.global = [{ id: 'tg', title: 'G', description: '', prompt: 'p', createdAt: 1 }];
    const s = setup();
    await s.store.loadGlobalTemplates();
    await s.store.loadWorkspaceTemplates();
    expect(s.store.templates().map((t) => t.id)).toEqual(['tg', 'tw']);
    expect(await s.store.deleteTemplate('tw')).toBe(true);
    expect(named('workspace_template_delete')[0].args).toEqual({ workspacePath: '/w', templateId: 'tw' });
    await s.store.deleteTemplate('missing');
    expect(named('global_template_delete')[0].args).toEqual({ templateId: 'missing' });
    expect(s.store.templates().map((t) => t.id)).toEqual(['tg']);
  });

  test('reloading the workspace list keeps the global entries first', async () => {
    files.global = [{ id: 'g', title: 'G', description: '', prompt: 'p', createdAt: 1 }];
    files.workspace = [
      { id: 'w2', title: 'B', description: '', prompt: 'p', createdAt: 2 },
      { id: 'w1', title: 'A', description: '', prompt: 'p', createdAt: 1 },
    ];
    const s = setup();
    await s.store.loadWorkspaceTemplates();
    await s.store.loadGlobalTemplates();
    await s.store.loadWorkspaceTemplates();
    expect(s.store.templates().map((t) => t.id)).toEqual(['g', 'w2', 'w1']);
  });

  test('a failed list load keeps the entries and says why', async () => {
    files.global = [{ id: 'g', title: 'G', description: '', prompt: 'p', createdAt: 1 }];
    const s = setup();
    await s.store.loadGlobalTemplates();
    handlers.global_template_list = () => {
      throw 'unreadable folder';
    };
    await s.store.loadGlobalTemplates();
    expect(s.store.globalTemplates()).toHaveLength(1);
    expect(s.store.loadError()).toBe('unreadable folder');
  });

  test('running a template opens a new session with its prompt; without a connection it says so', async () => {
    const s = setup();
    const t = { id: 't', title: 'Standup', description: '', prompt: 'Write the standup', createdAt: 1, scope: 'workspace' as const };
    expect(await s.store.runTemplate(t)).toBe(true);
    // Made by the connected engine: the program dials the address it is given.
    expect(named('velka_session_create')[0].args.input).toMatchObject({ directory: '/w', title: 'Standup', baseUrl: ENGINE });
    expect(named('velka_prompt')[0].args).toMatchObject({ sessionId: 'new-session', text: 'Write the standup' });
    expect(s.view()).toBe('session');
    const off = setup({ connected: false });
    expect(await off.store.runTemplate(t)).toBe(false);
    expect(off.error()).toBeTruthy();
  });

  test('the filter matches title, description and prompt', () => {
    const list = [
      { id: 'a', title: 'Standup', description: 'daily', prompt: 'x', createdAt: 1, scope: 'global' as const },
      { id: 'b', title: 'Review', description: '', prompt: 'check the PR', createdAt: 1, scope: 'global' as const },
    ];
    expect(filterTemplates(list, 'DAILY').map((t) => t.id)).toEqual(['a']);
    expect(filterTemplates(list, 'pr').map((t) => t.id)).toEqual(['b']);
    expect(filterTemplates(list, ' ')).toHaveLength(2);
  });
});
