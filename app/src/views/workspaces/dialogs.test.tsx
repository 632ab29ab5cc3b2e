// The two dialogs that add a workspace, in both languages: their texts and steps, and what each
// control does when pressed (the folder pick, a cancelled pick, the preset cards, confirm, cancel
// and the close button).
import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { setLanguage, translate } from '../../lib/i18n';
import { LanguageProvider } from '../../lib/i18n/context';
import { AddRemoteWorkspaceDialog, CreateWorkspaceDialog } from './components';

// The dialogs keep the page from scrolling while open, and put its position back after: the
// simulated page has no scrolling.
window.scrollTo = () => undefined;

let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = '';
  setLanguage('en');
});

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T & HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent?.trim() ?? null;
const dialog = (name: string) => $(`[data-modal="${name}"]`)!;
const closeButton = (name: string) => dialog(name).querySelector<HTMLButtonElement>(`button[aria-label="${translate('common.close')}"]`)!;
function type(selector: string, value: string) {
  const input = $<HTMLInputElement>(selector) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe.each(['en', 'zh'] as const)('in %s', (lang) => {
  const tr = (key: string) => translate(key, lang);

  test('creating a workspace: a folder first, then a preset, then confirm; cancel and close close it', async () => {
    setLanguage(lang);
    const answers: (string | null)[] = ['/home/someone/projects/alpha', null, '/srv/beta/'];
    const onPickFolder = vi.fn(async () => answers.shift() ?? null);
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    const [submitting, setSubmitting] = createSignal(false);
    dispose = render(
      () => (
        <LanguageProvider>
          <CreateWorkspaceDialog open onClose={onClose} onPickFolder={onPickFolder} onConfirm={onConfirm} submitting={submitting()} />
        </LanguageProvider>
      ),
      document.body,
    );
    const d = dialog('create-workspace');
    expect(d.querySelector('h2')?.textContent).toBe(tr('dashboard.create_workspace_title'));
    expect(d.textContent).toContain(tr('dashboard.create_workspace_subtitle'));
    if (lang === 'en') {
      expect(d.querySelector('h2')?.textContent).toBe('Create Workspace');
      expect(d.textContent).toContain('Initialize a new folder-based workspace.');
    }
    // Two numbered steps.
    expect([...d.querySelectorAll('[data-step] h3')].map((h) => h.textContent)).toEqual([
      `1${tr('dashboard.select_folder')}`,
      `2${tr('dashboard.choose_preset')}`,
    ]);
    // No folder yet: the pick button says so, the presets and confirm wait, and confirm says why.
    const pick = $<HTMLButtonElement>('[data-create-pick]') as HTMLButtonElement;
    expect(pick.textContent).toBe(`${tr('dashboard.choose_folder')}${tr('dashboard.choose_folder_next')}${tr('dashboard.change')}`);
    const confirm = $<HTMLButtonElement>('[data-create-confirm]') as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    expect(confirm.title).toBe(tr('dashboard.choose_folder_continue'));
    expect(confirm.textContent).toBe(tr('dashboard.create_workspace_confirm'));
    const minimal = $<HTMLButtonElement>('[data-preset="minimal"]') as HTMLButtonElement;
    expect(minimal.disabled).toBe(true);
    expect(minimal.textContent).toContain(tr('dashboard.empty_workspace'));
    expect($('[data-preset="starter"]')?.textContent).toContain(tr('dashboard.starter_workspace_desc'));

    // The pick: "Opening..." while the chooser is open, then the folder's name and whole path.
    pick.click();
    expect(pick.disabled).toBe(true);
    expect(pick.textContent).toContain(tr('dashboard.opening'));
    await vi.waitFor(() => expect(text('[data-create-folder]')).toBe('/home/someone/projects/alpha'));
    expect(text('[data-create-folder-name]')).toBe('alpha');
    expect(pick.textContent).toContain(tr('dashboard.change'));
    expect(confirm.disabled).toBe(false);
    expect(confirm.title).toBe('');
    // A cancelled pick keeps the folder.
    pick.click();
    await vi.waitFor(() => expect(onPickFolder).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(pick.disabled).toBe(false));
    expect(text('[data-create-folder]')).toBe('/home/someone/projects/alpha');
    // A folder with a trailing slash is named by its last segment.
    pick.click();
    await vi.waitFor(() => expect(text('[data-create-folder-name]')).toBe('beta'));

    expect($('[data-preset="starter"]')?.getAttribute('aria-checked')).toBe('true');
    minimal.click();
    expect(minimal.getAttribute('aria-checked')).toBe('true');
    expect($('[data-preset="starter"]')?.getAttribute('aria-checked')).toBe('false');
    confirm.click();
    expect(onConfirm).toHaveBeenCalledWith('minimal', '/srv/beta/');

    // While it is being made: the confirm button's spinner and text; nothing can be pressed.
    setSubmitting(true);
    expect(confirm.disabled).toBe(true);
    expect(confirm.textContent).toBe(tr('dashboard.creating'));
    expect(pick.disabled).toBe(true);
    expect($<HTMLButtonElement>('[data-create-cancel]')?.disabled).toBe(true);
    expect(closeButton('create-workspace').disabled).toBe(true);
    setSubmitting(false);

    $<HTMLButtonElement>('[data-create-cancel]')?.click();
    expect(onClose).toHaveBeenCalledTimes(1);
    closeButton('create-workspace').click();
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  test('adding a remote server: its texts, confirm only with an address, blanks sent as null; cancel and close close it', async () => {
    setLanguage(lang);
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    const [open, setOpen] = createSignal(true);
    dispose = render(
      () => (
        <LanguageProvider>
          <AddRemoteWorkspaceDialog open={open()} onClose={onClose} onConfirm={onConfirm} submitting={false} />
        </LanguageProvider>
      ),
      document.body,
    );
    const d = dialog('add-remote');
    expect(d.querySelector('h2')?.textContent).toBe(tr('dashboard.create_remote_workspace_title'));
    for (const key of [
      'dashboard.create_remote_workspace_subtitle',
      'dashboard.remote_workspace_title',
      'dashboard.remote_workspace_hint',
      'dashboard.remote_base_url_label',
      'dashboard.remote_directory_label',
      'dashboard.remote_directory_hint',
      'dashboard.remote_display_name_label',
    ]) {
      expect(d.textContent, key).toContain(tr(key));
    }
    if (lang === 'en') {
      expect(d.querySelector('h2')?.textContent).toBe('Add Remote Workspace');
      expect(d.textContent).toContain('Workspace directory (optional)');
      expect(d.textContent).toContain('Leave blank to use the server default.');
    }
    // The address field shows an example address of a server.
    expect($<HTMLInputElement>('[data-remote-url]')?.placeholder).toMatch(/^ws:\/\/[a-z0-9.-]+:4096\/acp$/);
    expect($<HTMLInputElement>('[data-remote-directory]')?.placeholder).toBe('/home/team/project');
    expect($<HTMLInputElement>('[data-remote-name]')?.placeholder).toBe(tr('dashboard.remote_display_name_placeholder'));

    const confirm = $<HTMLButtonElement>('[data-remote-confirm]') as HTMLButtonElement;
    expect(confirm.textContent).toBe(tr('dashboard.create_remote_workspace_confirm'));
    expect(confirm.disabled).toBe(true);
    expect(confirm.title).toBe(tr('dashboard.remote_base_url_required'));
    type('[data-remote-url]', '   ');
    expect(confirm.disabled).toBe(true);
    type('[data-remote-url]', ' ws://127.0.0.1:4096/acp ');
    type('[data-remote-directory]', '  ');
    type('[data-remote-name]', '  ');
    expect(confirm.disabled).toBe(false);
    expect(confirm.title).toBe('');
    confirm.click();
    expect(onConfirm).toHaveBeenLastCalledWith({ baseUrl: 'ws://127.0.0.1:4096/acp', directory: null, displayName: null });
    type('[data-remote-directory]', ' /srv/team ');
    type('[data-remote-name]', ' Team ');
    confirm.click();
    expect(onConfirm).toHaveBeenLastCalledWith({ baseUrl: 'ws://127.0.0.1:4096/acp', directory: '/srv/team', displayName: 'Team' });

    $<HTMLButtonElement>('[data-remote-cancel]')?.click();
    expect(onClose).toHaveBeenCalledTimes(1);
    closeButton('add-remote').click();
    expect(onClose).toHaveBeenCalledTimes(2);
    // Opened again, it starts empty.
    setOpen(false);
    setOpen(true);
    await vi.waitFor(() => expect($<HTMLInputElement>('[data-remote-url]')?.value).toBe(''));
    expect($<HTMLInputElement>('[data-remote-name]')?.value).toBe('');
  });
});
